#include "mount/kernel_invalidation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using namespace std::chrono_literals;
using Notification = MetadataNotificationsDispatcher::Notification;

TEST(KernelInvalidationFlagsTest, RendersEventBits) {
  const std::vector<std::pair<uint16_t, std::string>> cases = {
      {0x13, "C|D|MF"},
      {0x81, "C|0x80"},
      {0, "0"},
      {0x43, "C|D|W"},
      {0x80, "0x80"},
      {0x7F, "C|D|P|L|MF|MT|W"},
      {0x4160, "MT|W|0x4100"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(flagsToString(value, kStringifiedMetawatchEventFlags), expected) << value;
  }
}

// A handler over an injected invalidation function that records its calls and answers from a
// table, with the process log and the operation log captured.
class KernelInvalidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLogger_ = std::move(LoggerProvider::internalInstance());
    LoggerProvider::internalInstance() =
        std::make_unique<LevelAwareLogger>(&log_, LogSeverity::kDebug, TimePrecision::kSeconds);
    oplog_.enableInMemoryOplog();
  }
  void TearDown() override { LoggerProvider::internalInstance() = std::move(savedLogger_); }

  KernelCacheInvalidator handler(bool libraryHasIt = true) {
    return KernelCacheInvalidator(
        [this](const std::string& path) {
          calls_.push_back(path);
          clock_.advance(17us);
          auto answer = answers_.find(path);
          return answer == answers_.end() ? 0 : answer->second;
        },
        [this, libraryHasIt] {
          ++probes_;
          return libraryHasIt;
        },
        oplog_, clock_);
  }
  std::vector<std::string> oplogLines() const {
    std::vector<std::string> result;
    std::stringstream text(oplog_.inMemoryTail());
    for (std::string line; std::getline(text, line);) result.push_back(line.substr(line.find(' ', 11) + 1));
    return result;
  }
  size_t warnings() const {
    size_t count = 0;
    std::string text = log_.str();
    for (size_t at = text.find("WARNING"); at != std::string::npos; at = text.find("WARNING", at + 1)) ++count;
    return count;
  }

  ManualClock clock_;
  Oplog<char> oplog_{1 << 16};
  std::stringstream log_;
  std::vector<std::string> calls_;
  std::map<std::string, int> answers_;
  int probes_ = 0;

 private:
  std::unique_ptr<AbstractLevelAwareLogger> savedLogger_;
};

// The changed path first, then its directory; one line each with the time the call took.
TEST_F(KernelInvalidationTest, InvalidatesTheChangedPathBeforeItsDirectory) {
  KernelCacheInvalidator invalidate = handler();
  invalidate(Notification{7, "/d", "/d/f", 0x43, 0});
  EXPECT_EQ(calls_, (std::vector<std::string>{"/d/f", "/d"}));
  EXPECT_EQ(oplogLines(), (std::vector<std::string>{"0 0 0 0 notify(changed_path=/d/f, events=C|D|W)  <17 us>",
                                                    "0 0 0 0 notify(dir_path=/d, events=C|D|W)  <17 us>"}));
  EXPECT_EQ(warnings(), 0u) << log_.str();
}

// -ENOENT (nothing cached) is success; another error gives a WARNING with its text, and the line
// is written all the same.
TEST_F(KernelInvalidationTest, ReportsFailuresButEnoent) {
  answers_ = {{"/gone", -ENOENT}, {"/d", -EACCES}};
  KernelCacheInvalidator invalidate = handler();
  invalidate(Notification{7, "/d", "/gone", 0x02, 0});
  EXPECT_EQ(warnings(), 1u) << log_.str();
  EXPECT_NE(log_.str().find("Failed to invalidate directory path /d: Permission denied"), std::string::npos)
      << log_.str();
  EXPECT_EQ(log_.str().find("/gone"), std::string::npos) << log_.str();
  EXPECT_EQ(oplogLines().size(), 2u);
  answers_ = {{"/x", -EIO}};
  invalidate(Notification{8, "/", "/x", 0x01, 0});
  EXPECT_NE(log_.str().find("Failed to invalidate path /x: Input/output error"), std::string::npos) << log_.str();
  EXPECT_EQ(oplogLines().size(), 4u);
}

// Without the library's call: no WARNING (the start-up line says how the kernel's caches are
// bounded), one DEBUG line naming the FUSE library at the first notification, and nothing reaches the
// kernel or the operation log however many follow.
TEST_F(KernelInvalidationTest, ALibraryWithoutTheCallSaysSoOnceAtDebug) {
  KernelCacheInvalidator invalidate = handler(false);
  EXPECT_EQ(probes_, 0);
  KernelCacheInvalidator copy = invalidate;  // the dispatcher may hold copies
  for (int i = 0; i < 5; ++i) {
    invalidate(Notification{7, "/d", "/d/f", 0x01, 0});
    copy(Notification{7, "/d", "/d/f", 0x01, 0});
  }
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(oplogLines().empty());
  EXPECT_EQ(warnings(), 0u) << log_.str();
  const std::string text =
      "[DEBUG] Metadata change notification arrived, but cannot pass it to the operating system because the FUSE "
      "library does not support fuse_invalidate_path. Further notifications will not be provided.\n";
  const size_t first = log_.str().find(text);
  EXPECT_NE(first, std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find(text, first + 1), std::string::npos) << log_.str();
}

// Without a directory path (an old master): one WARNING naming the version, the changed path still
// invalidated; with no path at all, nothing but that WARNING.
TEST_F(KernelInvalidationTest, NotificationsWithoutADirectoryWarnOnce) {
  KernelCacheInvalidator invalidate = handler();
  invalidate(Notification{1, "", "", 0x01, 0});
  invalidate(Notification{2, "", "/f", 0x01, 0});
  invalidate(Notification{3, "", "/g", 0x08, 0});
  EXPECT_EQ(calls_, (std::vector<std::string>{"/f", "/g"}));
  EXPECT_EQ(warnings(), 1u) << log_.str();
  EXPECT_NE(log_.str().find("(required version is 2.15.4). Notifications will not be provided"), std::string::npos)
      << log_.str();
  EXPECT_EQ(oplogLines(), (std::vector<std::string>{"0 0 0 0 notify(changed_path=/f, events=C)  <17 us>",
                                                    "0 0 0 0 notify(changed_path=/g, events=L)  <17 us>"}));
}

// libfuse 2.9 has no path invalidation: the real probe finds none, and the bound handler says so.
TEST_F(KernelInvalidationTest, TheLinkedFuseLibraryHasNoPathInvalidation) {
  KernelCacheInvalidator invalidate = KernelCacheInvalidator::forFuse(nullptr, oplog_);
  invalidate(Notification{7, "/d", "/d/f", 0x01, 0});
  EXPECT_EQ(warnings(), 0u) << log_.str();
  EXPECT_NE(log_.str().find("does not support fuse_invalidate_path"), std::string::npos) << log_.str();
  EXPECT_TRUE(oplogLines().empty());
}

}  // namespace
}  // namespace qar
