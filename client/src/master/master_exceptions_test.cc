/*
 * Checks that master exceptions caught through a base class keep their status and text.
 */
#include "master/master_exceptions.h"

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(MasterExceptionsTest, SubclassesAreCaughtAsTheirBases) {
  try {
    throw MasterConnectionTemporaryIssue("later");
  } catch (const Exception& e) {
    // Without an explicit status, the exception reports kIoError.
    EXPECT_EQ(e.status(), kIoError);
  }
  try {
    throw MasterConnectionTemporaryIssue("no master yet", kTimeout);
  } catch (const MasterConnectionException& e) {
    // The status name follows the message.
    EXPECT_STREQ(e.what(), "no master yet (Timeout)");
    EXPECT_EQ(e.status(), kTimeout);
  }
}

}  // namespace

}  // namespace qar
