/*
 * Checks two parts of MasterProxy that need no connection: the socket names it generates and the
 * order in which a ProxyContext runs its cleanup routines.
 */
#include "proxy/master_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace qar {

namespace {

TEST(MasterProxyTest, SocketNames) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string dir;
    uint64_t random;
    std::string name;
  };
  // A trailing slash in the directory makes no difference, an empty directory adds none, and the
  // number is padded to 16 lower-case hex digits.
  for (const Case& c : {Case{"/tmp/qp", 1, "/tmp/qp/qar-client-" + pid + "-0000000000000001.sock"},
                        Case{"/tmp/qp/", 1, "/tmp/qp/qar-client-" + pid + "-0000000000000001.sock"},
                        Case{"", 0xFEDCBA9876543210, "qar-client-" + pid + "-fedcba9876543210.sock"},
                        Case{"d", ~uint64_t{0}, "d/qar-client-" + pid + "-ffffffffffffffff.sock"}}) {
    EXPECT_EQ(MasterProxy::generateSocketName(c.dir, c.random), c.name);
  }
  // Drawn from the system: 16 digits, and two names differ.
  const std::string drawn = MasterProxy::generateSocketName("/x");
  EXPECT_TRUE(std::regex_match(drawn, std::regex("/x/qar-client-" + pid + "-[0-9a-f]{16}\\.sock"))) << drawn;
  EXPECT_NE(drawn, MasterProxy::generateSocketName("/x"));
}

TEST(MasterProxyTest, CleanupRunsTheLastAddedFirstAndGoesOnAfterAFailure) {
  MasterProxy::ProxyContext context;
  std::vector<int> ran;
  context.addCleanupRoutine([&] { ran.push_back(1); });
  context.addCleanupRoutine([&] { throw Exception("close failed"); });
  context.addCleanupRoutine(nullptr);
  context.addCleanupRoutine([&] { ran.push_back(3); });
  context.cleanup();
  // Taken backwards, 3 runs, the null routine does no harm, the exception is swallowed and 1 still
  // runs.
  EXPECT_EQ(ran, (std::vector<int>{3, 1}));
}

}  // namespace

}  // namespace qar
