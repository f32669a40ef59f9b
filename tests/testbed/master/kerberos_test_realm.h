// The throw-away Kerberos realm that scripts/test-servers/start-kdc.sh starts, as the tests see
// it through the environment.
#ifndef QAR_TESTS_TESTBED_MASTER_KERBEROS_TEST_REALM_H_
#define QAR_TESTS_TESTBED_MASTER_KERBEROS_TEST_REALM_H_

#include <optional>
#include <string>

namespace qar::testbed {

// Read once from the QAR_TEST_KRB5_* variables. Its operations change this process's Kerberos
// environment (KRB5_CONFIG, KRB5CCNAME), so they belong to a test's main thread.
struct KerberosTestRealm {
  std::string config;  // the realm's krb5.conf
  std::string user;    // tester@QAR.TEST
  std::string password;
  std::string serviceHost;  // the master's service is qar/<serviceHost>
  std::string keytab;       // the master's service key
  std::string otherKeytab;  // the key of another service

  // Empty when the variables are absent (the KDC was not started).
  static std::optional<KerberosTestRealm> fromEnvironment();
  // What a test should print when the realm is missing.
  static std::string missingText();

  // Points this process at the realm and at the private credentials cache `cacheFile` (its
  // previous contents dropped). Throws std::runtime_error when the KDC refuses the login.
  void obtainTicket(const std::string& cacheFile) const;
  // Points this process at the realm and at an empty credentials cache `cacheFile`.
  void useEmptyCache(const std::string& cacheFile) const;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_KERBEROS_TEST_REALM_H_
