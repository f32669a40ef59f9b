// Callers that look up one name through a mount while the master is paused: the kernel lets their
// lookups in one after another, each once the one before has failed. The first waits its request
// time-out, the second a short try for a new session; the rest fail at once, as the master is still
// lost, instead of each waiting a short try of its own in turn.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/cluster_process.h"
#include "integration/mount_harness.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar::mount_test {
namespace {

// One counter of the client's statistics file, or nothing when it is not listed.
std::optional<uint64_t> statistic(const std::string& statsPath, const std::string& name) {
  static const std::regex line(R"(([ 0-9]{20})  (\S+))");
  std::istringstream text(readWholeFile(statsPath));
  for (std::string row; std::getline(text, row);) {
    std::smatch match;
    if (std::regex_match(row, match, line) && match[2] == name) return std::stoull(match[1]);
  }
  return std::nullopt;
}

TEST(MountSilentMasterLookupsTest, CallersInLineForOneNameFailAtOnceAfterTheFirstTwo) {
  QAR_REQUIRE_FUSE();
  constexpr size_t kCallers = 8;
  const char* const kTimedOut = "MetadataService.lookups.timedOut";
  const char* const kFailedAtOnce = "MetadataService.lookups.failedWithoutSession";
  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes"}, in(std::chrono::seconds(60)));
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ClientMount client(cluster.endpoint(), ClientMount::Options{.arguments = {"--request-timeout", "2s"}});
  ASSERT_TRUE(client.mount()) << client.log();
  const std::string stats = client.path("/.-stats");
  const std::optional<uint64_t> timedOut = statistic(stats, kTimedOut);
  const std::optional<uint64_t> failedAtOnce = statistic(stats, kFailedAtOnce);
  ASSERT_TRUE(timedOut && failedAtOnce);

  // A name this mount never looked up, so that neither the kernel nor the client answers it from a
  // cache: each caller's lookup reaches the client.
  const std::string name = client.path("/never-looked-up");
  ASSERT_EQ(cluster.control({"pause-master"}), "ok master paused");
  std::vector<std::future<int>> callers;
  for (size_t i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&name] {
      struct stat status {};
      return ::stat(name.c_str(), &status) == 0 ? 0 : errno;
    }));
  }
  std::vector<int> errors;
  for (std::future<int>& caller : callers) {
    if (!test_deadline::isReadyInTime(caller)) break;
    errors.push_back(caller.get());
  }
  ASSERT_EQ(cluster.control({"resume-master"}), "ok master resumed");
  ASSERT_EQ(errors.size(), kCallers) << "a caller did not return";
  // Every caller fails alike, with what a call gets once the master has been lost for long.
  for (int error : errors) EXPECT_EQ(error, errors.front()) << std::strerror(error);
  EXPECT_NE(errors.front(), 0);
  // Only the first two lookups waited for the master.
  EXPECT_EQ(statistic(stats, kTimedOut), *timedOut + 2) << client.log();
  EXPECT_EQ(statistic(stats, kFailedAtOnce), *failedAtOnce + kCallers - 2) << client.log();
}

}  // namespace
}  // namespace qar::mount_test
