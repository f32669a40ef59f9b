// The Kerberos side of a test master: accepts the client's GSSAPI token with the service key of a
// keytab, as a real master does.
#ifndef QAR_TESTS_TESTBED_MASTER_GSS_ACCEPTOR_H_
#define QAR_TESTS_TESTBED_MASTER_GSS_ACCEPTOR_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/master/login_security.h"

namespace qar::testbed {

// Accepts one-token logins with the keys of `keytabPath` (read for each login, never through the
// process-wide keytab setting, so several acceptors with different keys may live side by side).
// Any thread; accept throws std::runtime_error with GSSAPI's texts when the token is refused.
class GssAcceptor : public KerberosAcceptor {
 public:
  explicit GssAcceptor(std::string keytabPath);

  std::vector<uint8_t> accept(const std::vector<uint8_t>& clientToken) override;

  // The client principals accepted so far, such as "tester@QAR.TEST", in order.
  std::vector<std::string> acceptedPrincipals() const;

 private:
  std::string keytabPath_;
  mutable std::mutex mutex_;
  std::vector<std::string> accepted_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_GSS_ACCEPTOR_H_
