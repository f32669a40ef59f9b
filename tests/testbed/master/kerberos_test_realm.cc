/*
 * Reads a test realm's settings from the environment and points this process's Kerberos libraries
 * at it, with or without a ticket. Both operations first drop the old cache file and set the two
 * Kerberos variables; obtaining a ticket then runs kinit, which inherits them.
 */
#include "testbed/master/kerberos_test_realm.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace qar::testbed {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = ::getenv(name);
  // A variable set to nothing counts as absent.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void pointAt(const std::string& config, const std::string& cacheFile) {
  ::unlink(cacheFile.c_str());
  ::setenv("KRB5_CONFIG", config.c_str(), 1);
  ::setenv("KRB5CCNAME", ("FILE:" + cacheFile).c_str(), 1);
}

// Makes one shell word of the text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') {
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

}  // namespace

std::optional<KerberosTestRealm> KerberosTestRealm::fromEnvironment() {
  KerberosTestRealm realm;
  auto config = variable("QAR_TEST_KRB5_CONFIG");
  auto user = variable("QAR_TEST_KRB5_USER");
  auto password = variable("QAR_TEST_KRB5_USER_PASSWORD");
  auto host = variable("QAR_TEST_KRB5_SERVICE_HOST");
  auto keytab = variable("QAR_TEST_KRB5_KEYTAB");
  auto otherKeytab = variable("QAR_TEST_KRB5_OTHER_KEYTAB");
  // All six are needed; one missing variable makes the whole realm absent.
  if (!config || !user || !password || !host || !keytab || !otherKeytab) return std::nullopt;
  return KerberosTestRealm{*config, *user, *password, *host, *keytab, *otherKeytab};
}

std::string KerberosTestRealm::missingText() {
  return "the test KDC is not running: QAR_TEST_KRB5_* are not set (start it with "
         "scripts/test-servers/start-kdc.sh <dir> and source <dir>/kdc.env, or run "
         "scripts/run-tests.sh)";
}

void KerberosTestRealm::obtainTicket(const std::string& cacheFile) const {
  pointAt(config, cacheFile);
  // The password goes in through the pipe and so stays out of the command line.
  std::string command = "kinit " + quoted(user) + " >/dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("cannot run kinit");
  ::fputs((password + "\n").c_str(), pipe);
  // Waits for kinit to end, so the cache is ready on return. A kinit that cannot be found also
  // shows up here, as the shell's non-zero exit.
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("kinit " + user + " failed with status " + std::to_string(status));
  }
}

void KerberosTestRealm::useEmptyCache(const std::string& cacheFile) const {
  pointAt(config, cacheFile);
}

}  // namespace qar::testbed
