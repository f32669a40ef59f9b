// Test-side access to the test KDC: fails with a clear message under CI when it is missing, skips
// with the same message elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>

#include "testbed/master/kerberos_test_realm.h"

namespace qar {

using namespace testbed;

inline bool runningUnderCi() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Declares `realm` (a KerberosTestRealm) or ends the test.
#define QAR_REQUIRE_KERBEROS_REALM(realm)                                               \
  std::optional<KerberosTestRealm> realm##Found = KerberosTestRealm::fromEnvironment(); \
  if (!realm##Found) {                                                                  \
    if (runningUnderCi()) {                                                             \
      FAIL() << KerberosTestRealm::missingText();                                       \
    }                                                                                   \
    GTEST_SKIP() << KerberosTestRealm::missingText();                                   \
  }                                                                                     \
  const KerberosTestRealm& realm = *realm##Found

}  // namespace qar
