/*
 * Checks how the Kerberos initiator fails when no credentials can be found. The fixture redirects
 * KRB5CCNAME before each test and restores the old state afterwards, since the environment belongs
 * to the whole process. One test expects start to report the library's texts, the other expects
 * finish to be refused when start has not run.
 */
#include "common/gss_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qar_common/core/exceptions.h"

namespace {

// Points the library at a credentials cache that does not exist, so that no ticket can be found
// whatever the machine holds.
class GssClientWithoutTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("KRB5CCNAME");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    savedCache_ = old ? old : "";
    hadCache_ = old != nullptr;
    ::setenv("KRB5CCNAME", "FILE:/nonexistent/qar-no-such-ccache", 1);
  }
  void TearDown() override {
    if (hadCache_) {
      ::setenv("KRB5CCNAME", savedCache_.c_str(), 1);
    } else {
      ::unsetenv("KRB5CCNAME");
    }
  }

 private:
  std::string savedCache_;
  bool hadCache_ = false;
};

TEST_F(GssClientWithoutTicketTest, StartFailsWithTheLibraryTexts) {
  UnixGssClient client("testmaster");
  try {
    client.start();
    FAIL() << "a context was started without credentials";
  } catch (const GssClientException& e) {
    std::string message = e.what();
    EXPECT_EQ(message.rfind("gss_init_sec_context failed: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("gss_init_sec_context failed: ").size()) << message;
    EXPECT_EQ(e.status(), 22);
  }
}

TEST_F(GssClientWithoutTicketTest, FinishWithoutStartIsRefused) {
  UnixGssClient client("testmaster");
  EXPECT_THROW(client.finish({1, 2, 3}), GssClientException);
}

}  // namespace
