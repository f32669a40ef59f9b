// Failovers of the active master while a client writes through a mount: a cluster of three masters,
// each a process of its own (`--processes --masters 3`) or all in the cluster's process sharing one
// namespace (`--masters 3`), the active one stopped through the control channel while writes,
// truncations and creations are on their way. The master that takes over knows the write
// locks, open files and sessions the stopped one had, so no call fails and every byte the client
// was told is safe (fsync) is there afterwards, through the same mount and through a fresh one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "integration/mount_harness.h"
#include "testbed/chunkserver/chunk_store.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

std::string failed(const char* call, size_t round) {
  return std::string(call) + " (round " + std::to_string(round) + "): " + std::strerror(errno);
}

// Runs `round` (0, 1, 2, ...) again and again on a thread of its own until stopped or a round
// fails; counts the rounds done, so that a test can wait for progress after a fault.
class Loop {
 public:
  // A round answers "" when all went well, else what failed.
  explicit Loop(std::function<std::string(size_t)> round) : round_(std::move(round)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `more` rounds beyond those done now have passed (true), a round failed or the
  // deadline came.
  bool waitForRounds(size_t more, SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t target = done_ + more;
    return changed_.wait_until(lock, deadline, [&] { return done_ >= target || !failure_.empty(); }) &&
           failure_.empty();
  }
  size_t done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  std::string failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    for (size_t round = 0; !stop_; ++round) {
      std::string failure = round_(round);
      std::lock_guard<std::mutex> lock(mutex_);
      changed_.notify_all();
      if (!failure.empty()) {
        failure_ = std::move(failure);
        return;
      }
      ++done_;
    }
  }

  std::function<std::string(size_t)> round_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t done_ = 0;
  std::string failure_;
  std::thread thread_;
};

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Record i: its number, then bytes that differ from record to record, so that a record lost,
// repeated or shifted shows.
constexpr size_t kRecordBytes = 20011;  // odd: records straddle blocks and chunks
std::vector<uint8_t> record(size_t i) {
  std::vector<uint8_t> bytes = testbed::ChunkContents::generateBytes(kRecordBytes, static_cast<uint32_t>(i + 100));
  for (size_t b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  return bytes;
}

// The cluster's arguments.
class FailoverTest : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    QAR_REQUIRE_FUSE();
    cluster_ = std::make_unique<ClusterProcess>(QAR_TESTBED_BINARY, GetParam(), in(90s));
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    client_ = std::make_unique<ClientMount>(cluster_->endpoint(), ClientMount::Options{.watchdog = 300s});
    ASSERT_TRUE(client_->mount()) << client_->log();
  }

  // Stops the active master `times` times (bringing the stopped one back as a shadow each time), each
  // while every loop is under way, and waits for every loop to get on after each failover.
  void failOver(size_t times, std::vector<Loop*> loops) {
    for (size_t failover = 0; failover < times; ++failover) {
      SCOPED_TRACE("failover " + std::to_string(failover));
      for (Loop* loop : loops) ASSERT_TRUE(loop->waitForRounds(3, in(60s))) << loop->failure();
      const std::string answer = cluster_->control({"stop-master"});
      ASSERT_EQ(answer.rfind("ok master ", 0), 0u) << answer;
      for (Loop* loop : loops) ASSERT_TRUE(loop->waitForRounds(3, in(90s))) << loop->failure();
      ASSERT_EQ(cluster_->control({"restart-master"}), "ok master restarted");
    }
  }

  std::unique_ptr<ClusterProcess> cluster_;
  std::unique_ptr<ClientMount> client_;
};

// A writer appends records, each made safe with fsync at once, while the masters fail over three
// times (so every master of the three has been stopped while a write was in flight): no call fails,
// and every record acknowledged is in the file, in order, read through this mount and a fresh one.
TEST_P(FailoverTest, AWriterThatSyncsEveryRecordLosesNothing) {
  const std::string path = client_->path("/plain/records.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::atomic<size_t> acknowledged{0};
  Loop writer([&](size_t i) -> std::string {
    const std::vector<uint8_t> bytes = record(i);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return failed("write", i);
    if (::fsync(fd) != 0) return failed("fsync", i);
    acknowledged = i + 1;
    return "";
  });
  ASSERT_NO_FATAL_FAILURE(failOver(3, {&writer}));
  writer.stop();
  EXPECT_EQ(writer.failure(), "");
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);

  const size_t records = acknowledged;
  ASSERT_GT(records, 0u);
  ClientMount fresh(cluster_->endpoint(), {});
  ASSERT_TRUE(fresh.mount()) << fresh.log();
  for (const std::string& readPath : {path, fresh.path("/plain/records.bin")}) {
    SCOPED_TRACE(readPath);
    const std::vector<uint8_t> read = bytesOf(readWholeFile(readPath));
    ASSERT_EQ(read.size(), records * kRecordBytes);
    for (size_t i = 0; i < records; ++i) {
      const std::vector<uint8_t> expected = record(i);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), read.begin() + static_cast<ptrdiff_t>(i * kRecordBytes)))
          << "record " << i << " of " << records;
    }
  }
}

// Truncations (shrinking into the middle of a chunk, which locks that chunk for the new end) and
// creations go on through failovers at the same time: each truncation is seen at once and the
// bytes below it stay, every created file exists with its bytes.
TEST_P(FailoverTest, TruncationsAndCreationsGoOnThroughAFailover) {
  const std::vector<uint8_t> original = testbed::ChunkContents::generateBytes(3 << 20, 7);
  const std::string truncated = client_->path("/plain/truncated.bin");
  const int fd = ::open(truncated.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);

  // Each round cuts the file at a point inside one of its three chunks, checks the length, writes
  // the cut bytes back and syncs them: the file is whole again after every round.
  Loop truncations([&](size_t i) -> std::string {
    const off_t cut = static_cast<off_t>(((i % 3) << 20) + 4097 * (1 + i % 200));
    if (::ftruncate(fd, cut) != 0) return failed("ftruncate", i);
    struct stat after {};
    if (::fstat(fd, &after) != 0) return failed("fstat", i);
    if (after.st_size != cut) return "round " + std::to_string(i) + ": length " + std::to_string(after.st_size);
    const size_t rest = original.size() - static_cast<size_t>(cut);
    if (::pwrite(fd, original.data() + cut, rest, cut) != static_cast<ssize_t>(rest)) return failed("pwrite", i);
    if (::fsync(fd) != 0) return failed("fsync", i);
    return "";
  });
  const auto createdName = [&](size_t i) { return client_->path("/plain/created-" + std::to_string(i)); };
  const auto createdText = [](size_t i) { return "file " + std::to_string(i) + " made through the failovers"; };
  Loop creations([&](size_t i) -> std::string {
    const int created = ::open(createdName(i).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (created < 0) return failed("create", i);
    const std::string text = createdText(i);
    std::string failure;
    if (::write(created, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failure = failed("write", i);
    if (failure.empty() && ::fsync(created) != 0) failure = failed("fsync", i);
    if (::close(created) != 0 && failure.empty()) failure = failed("close", i);
    return failure;
  });
  ASSERT_NO_FATAL_FAILURE(failOver(2, {&truncations, &creations}));
  truncations.stop();
  creations.stop();
  EXPECT_EQ(truncations.failure(), "");
  EXPECT_EQ(creations.failure(), "");
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);

  const size_t made = creations.done();
  ASSERT_GT(made, 0u);
  ClientMount fresh(cluster_->endpoint(), {});
  ASSERT_TRUE(fresh.mount()) << fresh.log();
  for (const ClientMount* mount : {client_.get(), &fresh}) {
    SCOPED_TRACE(mount->mountPoint());
    const std::vector<uint8_t> read = bytesOf(readWholeFile(mount->path("/plain/truncated.bin")));
    EXPECT_TRUE(read == original) << read.size() << " bytes, or other bytes than the file's " << original.size();
    for (size_t i = 0; i < made; ++i) {
      EXPECT_EQ(readWholeFile(mount->path("/plain/created-" + std::to_string(i))), createdText(i)) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Masters, FailoverTest,
                         ::testing::Values(std::vector<std::string>{"--processes", "--masters", "3"},
                                           std::vector<std::string>{"--masters", "3"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return std::string(info.param[0] == "--processes" ? "Processes" : "OneProcess");
                         });

// The clusters of two masters the tests below run on, named by where the masters run.
const auto kTwoMasters = ::testing::Values(std::vector<std::string>{"--processes", "--masters", "2"},
                                           std::vector<std::string>{"--masters", "2"});
std::string topologyName(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
  return info.param[0] == "--processes" ? "Processes" : "OneProcess";
}

// Two mounts of a cluster of two masters (processes of their own, or both in the cluster's), both
// registered with the shadow as well as with the active master.
class ShadowLinkedMountsTest : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void mountBoth(const std::vector<std::string>& moreArguments = {}) {
    QAR_REQUIRE_FUSE();
    cluster_ = std::make_unique<ClusterProcess>(QAR_TESTBED_BINARY, GetParam(), in(90s));
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    // Far below the 8 minutes by default: a waiter that is never told fails with ETIMEDOUT.
    std::vector<std::string> arguments = {"--file-lock-timeout=30s", "--metawatch-show-path=yes",
                                          "--min-log-severity=debug"};
    arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
    for (auto* mount : {&holder_, &waiter_}) {
      *mount = std::make_unique<ClientMount>(cluster_->endpoint(),
                                             ClientMount::Options{.arguments = arguments, .watchdog = 300s});
      ASSERT_TRUE((*mount)->mount()) << (*mount)->log();
    }
    for (auto* mount : {&holder_, &waiter_}) {
      ASSERT_TRUE((*mount)->waitForLog("Successfully registered with the shadow metadata server", in(60s)))
          << (*mount)->log();
    }
  }

  // The active master stops and the shadow takes over; the stopped one comes back as a shadow.
  void failOver() {
    const std::string answer = cluster_->control({"stop-master"});
    ASSERT_EQ(answer.rfind("ok master ", 0), 0u) << answer;
    // Both mounts are served by the promoted master once a call goes through on each.
    for (auto* mount : {&holder_, &waiter_}) {
      struct stat status {};
      ASSERT_EQ(::stat((*mount)->path("/plain").c_str(), &status), 0) << std::strerror(errno);
    }
    ASSERT_EQ(cluster_->control({"restart-master"}), "ok master restarted");
  }

  std::unique_ptr<ClusterProcess> cluster_;
  std::unique_ptr<ClientMount> holder_;
  std::unique_ptr<ClientMount> waiter_;
};

// After the failover the mounts speak to the promoted master over the links they made to it as a
// shadow: what the master pushes must come over those links too, or a lock waiter is never told of
// a release and a name made elsewhere stays unseen.
class PromotedShadowNoticeTest : public ShadowLinkedMountsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(mountBoth());
    ASSERT_NO_FATAL_FAILURE(failOver());
  }
};

// Returns once the mount tells that its flock request waits for the holder (the master refused it
// as held elsewhere); it must not have been granted meanwhile.
void waitUntilPending(const ClientMount& mount, std::future<int>& granted) {
  ASSERT_TRUE(mount.waitForLog("waits for its turn", in(20s))) << readWholeFile(mount.path("/.-locks"));
  ASSERT_NE(granted.wait_for(0s), std::future_status::ready) << "granted while the lock was held";
}

// flock(LOCK_EX) of `fd` on a thread of its own: 0, or the errno it failed with.
std::future<int> lockExclusively(int fd) {
  return std::async(std::launch::async, [fd] { return ::flock(fd, LOCK_EX) == 0 ? 0 : errno; });
}

// How many times `name` is listed in the mount's "/plain".
size_t timesListed(const ClientMount& mount, const std::string& name) {
  size_t listed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(mount.path("/plain"))) {
    listed += entry.path().filename() == name ? 1 : 0;
  }
  return listed;
}

// Makes the empty file "/plain/<name>" through the mount.
void createEmpty(const ClientMount& mount, const std::string& name) {
  const int made = ::open(mount.path("/plain/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(made, 0) << std::strerror(errno);
  ASSERT_EQ(::close(made), 0) << std::strerror(errno);
}

TEST_P(PromotedShadowNoticeTest, AFlockWaiterIsGrantedWhenTheHolderReleases) {
  const HeldDescriptor holding(holder_->path("/plain/locked"), O_RDWR | O_CREAT, 0644);
  const int held = holding.fd();
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  const HeldDescriptor waitingDescriptor(waiter_->path("/plain/locked"), O_RDWR);
  const int waiting = waitingDescriptor.fd();
  ASSERT_GE(waiting, 0) << std::strerror(errno);
  auto granted = lockExclusively(waiting);
  ASSERT_NO_FATAL_FAILURE(waitUntilPending(*waiter_, granted));
  ASSERT_EQ(::flock(held, LOCK_UN), 0) << std::strerror(errno);
  // Told of the release, the waiter has the lock at once; untold, it fails at its 30 s time-out.
  ASSERT_EQ(granted.wait_for(25s), std::future_status::ready) << readWholeFile(waiter_->path("/.-locks"));
  const int error = granted.get();
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_NE(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST_P(PromotedShadowNoticeTest, ANameMadeOnOneMountIsNoticedOnTheOther) {
  // A listing taken before the name exists would answer it absent, were no notice to come.
  ASSERT_TRUE(std::filesystem::is_directory(waiter_->path("/plain")));
  ASSERT_EQ(timesListed(*waiter_, "made-elsewhere"), 0u);
  struct stat status {};
  ASSERT_NE(::stat(waiter_->path("/plain/made-elsewhere").c_str(), &status), 0);
  ASSERT_NO_FATAL_FAILURE(createEmpty(*holder_, "made-elsewhere"));
  ASSERT_TRUE(waiter_->waitForLog("Received external change notification for /plain/made-elsewhere", in(20s)))
      << waiter_->log();
  ASSERT_EQ(::stat(waiter_->path("/plain/made-elsewhere").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(status.st_mode)) << std::oct << status.st_mode;
}

// The active master stops before it sends its last pushes: the release a flock waiter waits for and
// the creation of a name the other mount has cached as absent are never told. The mounts learn of
// the new master over the links they made to it as a shadow (no reclaim), and must make up for
// what the old one did not send: the waiter asks again and gets the lock long before its 30 s
// time-out, and the name is looked up afresh.
class LostNoticeFailoverTest : public ShadowLinkedMountsTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(mountBoth()); }
};

TEST_P(LostNoticeFailoverTest, AFlockWaiterIsGrantedThoughTheReleaseWasNeverTold) {
  const HeldDescriptor holding(holder_->path("/plain/locked"), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(holding.fd(), 0) << std::strerror(errno);
  ASSERT_EQ(::flock(holding.fd(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  const HeldDescriptor waiting(waiter_->path("/plain/locked"), O_RDWR);
  ASSERT_GE(waiting.fd(), 0) << std::strerror(errno);
  auto granted = lockExclusively(waiting.fd());
  ASSERT_NO_FATAL_FAILURE(waitUntilPending(*waiter_, granted));
  ASSERT_EQ(cluster_->control({"lose-notices"}), "ok master loses its notices");
  ASSERT_EQ(::flock(holding.fd(), LOCK_UN), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(failOver());
  // Untold and not asking again, it fails with ETIMEDOUT 30 s after it began.
  ASSERT_EQ(granted.wait_for(25s), std::future_status::ready) << readWholeFile(waiter_->path("/.-locks"));
  const int error = granted.get();
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_NE(::flock(holding.fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST_P(LostNoticeFailoverTest, ANameMadeAsTheMasterStoppedIsFoundAfterwards) {
  // Listed and looked up as absent: both answers stay in the caches until a notice drops them.
  ASSERT_EQ(timesListed(*waiter_, "made-unseen"), 0u);
  struct stat status {};
  ASSERT_NE(::stat(waiter_->path("/plain/made-unseen").c_str(), &status), 0);
  ASSERT_EQ(cluster_->control({"lose-notices"}), "ok master loses its notices");
  ASSERT_NO_FATAL_FAILURE(createEmpty(*holder_, "made-unseen"));
  ASSERT_NO_FATAL_FAILURE(failOver());
  ASSERT_TRUE(waiter_->waitForLog("Dropped the cached metadata that notices keep fresh", in(20s))) << waiter_->log();
  EXPECT_EQ(waiter_->log().find("Received external change notification for /plain/made-unseen"), std::string::npos)
      << "the notice was not lost";
  ASSERT_EQ(::stat(waiter_->path("/plain/made-unseen").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(status.st_mode)) << std::oct << status.st_mode;
  EXPECT_EQ(timesListed(*waiter_, "made-unseen"), 1u);
}

// How many times the mount's log holds `text`.
size_t timesLogged(const ClientMount& mount, const std::string& text) {
  const std::string log = mount.log();
  size_t times = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++times;
  return times;
}

// The master forgets the mounts' sessions, as a master does with those of clients it lost for
// longer than it keeps them: each mount's reclaim is refused and it registers a new session, where
// nothing of what the old session's subscriptions would have told comes any more. The master stays
// the same; to the mounts it is as new as one that took over.
class ForgottenSessionTest : public ShadowLinkedMountsTest {
 protected:
  // The kernel keeps nothing, so that every look reaches the client's own caches; a mode set goes
  // to the master.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(mountBoth({"--allow-changing-permissions=yes", "-o", "attr_timeout=0,entry_timeout=0"}));
  }

  // Returns once both mounts have registered their new sessions.
  void forgetSessions() {
    ASSERT_EQ(cluster_->control({"forget-sessions"}), "ok master forgot every session");
    for (auto* mount : {&holder_, &waiter_}) {
      ASSERT_TRUE(holdsBefore((*mount)->logPath(), IN_MODIFY, in(60s), [&] {
        return timesLogged(**mount, "Successfully registered new session") >= 2;
      })) << (*mount)->log();
    }
  }
};

// Another mount changes a file's mode, removes a name and makes one while the master loses its
// notices; then the sessions are forgotten. The new session must not answer from what the old one's
// notices kept fresh: the client's caches would otherwise hold the old mode and the removed name
// until they expire.
TEST_P(ForgottenSessionTest, WhatChangedAsTheSessionWasLostIsSeenInTheNewOne) {
  const std::string dropped = "Dropped the cached metadata that notices keep fresh";
  ASSERT_NO_FATAL_FAILURE(createEmpty(*holder_, "changed-unseen"));
  ASSERT_NO_FATAL_FAILURE(createEmpty(*holder_, "removed-unseen"));
  // Told of both names before looking, so that no notice of theirs drops the caches afterwards.
  const std::string noticed = "Received external change notification";
  for (const char* name : {"changed-unseen", "removed-unseen"}) {
    ASSERT_TRUE(waiter_->waitForLog(noticed + " for /plain/" + name, in(20s))) << waiter_->log();
  }
  // Looked up, listed and looked up as absent: the answers stay in the caches until a notice drops them.
  struct stat status {};
  ASSERT_EQ(::stat(waiter_->path("/plain/changed-unseen").c_str(), &status), 0) << std::strerror(errno);
  ASSERT_NE(status.st_mode & 07777, 0600u) << std::oct << status.st_mode;
  ASSERT_EQ(::stat(waiter_->path("/plain/removed-unseen").c_str(), &status), 0) << std::strerror(errno);
  ASSERT_EQ(timesListed(*waiter_, "made-unseen"), 0u);
  ASSERT_NE(::stat(waiter_->path("/plain/made-unseen").c_str(), &status), 0);
  ASSERT_EQ(cluster_->control({"lose-notices"}), "ok master loses its notices");
  const size_t noticesBefore = timesLogged(*waiter_, noticed);
  ASSERT_EQ(::chmod(holder_->path("/plain/changed-unseen").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(holder_->path("/plain/changed-unseen").c_str(), &status), 0) << std::strerror(errno);
  ASSERT_EQ(status.st_mode & 07777, 0600u) << std::oct << status.st_mode;
  ASSERT_EQ(::unlink(holder_->path("/plain/removed-unseen").c_str()), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(createEmpty(*holder_, "made-unseen"));
  EXPECT_EQ(waiter_->log().find(dropped), std::string::npos) << "dropped before any session was lost";
  ASSERT_NO_FATAL_FAILURE(forgetSessions());
  EXPECT_TRUE(waiter_->waitForLog(dropped, in(20s))) << waiter_->log();
  EXPECT_EQ(timesLogged(*waiter_, noticed), noticesBefore) << "a notice was not lost";
  ASSERT_EQ(::stat(waiter_->path("/plain/changed-unseen").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << std::oct << status.st_mode;
  EXPECT_NE(::stat(waiter_->path("/plain/removed-unseen").c_str(), &status), 0) << "the removed name is still found";
  EXPECT_EQ(::stat(waiter_->path("/plain/made-unseen").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_EQ(timesListed(*waiter_, "made-unseen"), 1u);
  EXPECT_EQ(timesListed(*waiter_, "removed-unseen"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Masters, LostNoticeFailoverTest, kTwoMasters, topologyName);

INSTANTIATE_TEST_SUITE_P(Masters, ForgottenSessionTest, kTwoMasters, topologyName);

INSTANTIATE_TEST_SUITE_P(Masters, PromotedShadowNoticeTest, kTwoMasters, topologyName);

}  // namespace
}  // namespace qar::mount_test
