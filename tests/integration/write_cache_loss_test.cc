// Failed writebacks: retries, losses and who hears of them, chunk locks without holders, workers that
// meet unexpected exceptions, and master statuses that refuse or postpone a write.
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/write_cache_fixture.h"
#include "integration/write_cache_test_peer.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/log_rate_limiter.h"
#include "testbed/engine/fault_script.h"

namespace qar {
namespace write_cache_test {
namespace {

constexpr const char* kAttemptFailed = "[WARNING] Attempt to write file /f failed and will be retried: ";
constexpr const char* kLost = "[ERROR] Data was permanently lost when writing file /f: IO error";

class WriteCacheLossTest : public WriteCacheFixture {
 protected:
  // One worker on the manual clock, losses 100 ms after the first failure.
  static WriteCache::Options manualOptions() {
    WriteCache::Options o = options();
    o.writeBuffersInodeSizeSoftLimit = kBlock;
    o.writebackThreads = 1;
    o.writeRetryTimeout = 100ms;
    return o;
  }
  WriteCache& makeManualCache() { return makeCache(manualOptions(), clock_); }
  // After two failed passes (the second of which starts the 1 s pause), moves past the pause and the
  // retry deadline so that the third failure loses the data.
  ::testing::AssertionResult failUntilLost(const std::string& failurePrefix) {
    return failedPassesLoseTheData(clock_, manualOptions(), failurePrefix, kLost);
  }

  ManualClock clock_;
};

TEST_F(WriteCacheLossTest, OnlyTheApplicationsSyncPointsConsumeALoss) {
  WriteCache& cache = makeManualCache();
  const uint32_t inode = createFile("f");
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, 2 * kBlock, clock_);
  // A writer that waits for admission meanwhile (a soft limit of 64 KiB: twice its write is held).
  auto waiter = std::async(std::launch::async, [&] {
    return writeCacheError([&] {
      std::vector<uint8_t> bytes = pattern(inode, 2 * kBlock, kBlock);
      cache.write(state, 2 * kBlock, kBlock, bytes.data(), Timeout(5s, clock_));
    });
  });
  ASSERT_TRUE(WriteCacheTestPeer(cache).waitForWritersWaiting(inode, 1, test_deadline::kPatience));
  ASSERT_TRUE(failUntilLost(kAttemptFailed));

  ASSERT_TRUE(test_deadline::isReadyInTime(waiter));
  EXPECT_EQ(waiter.get(), "some data was previously lost for /f (IO error)");
  EXPECT_EQ(WriteCacheTestPeer(cache).writersWaiting(inode), 0) << "the waiter thrown out left the count";
  EXPECT_EQ(count(1436), 1u) << "the chunk is unlocked once";
  EXPECT_EQ(writeCacheError([&] {
              const uint8_t one = 1;
              cache.write(state, 0, 1, &one, Timeout(5s, clock_));
            }),
            "some data was previously lost for /f (IO error)");
  EXPECT_EQ(writeCacheError([&] { cache.flushIfNeededBeforeReading(inode, 0, 10); }),
            "some data was lost for /f (IO error)");
  EXPECT_EQ(writeCacheError([&] { cache.flush(inode, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep); }),
            "some data was lost for /f (IO error)");
  EXPECT_EQ(writeCacheError([&] { cache.wantTruncate(inode, 0); }), "some data was lost for /f (IO error)");
  EXPECT_EQ(writeCacheError([&] { cache.flush(inode, WriteCache::SyncMode::kSync); }),
            "some data was lost for /f (IO error)");
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  server(0).writes().clearFaults();
  std::vector<uint8_t> bytes = pattern(inode, 0, 10);
  cache.write(state, 0, 10, bytes.data(), Timeout(5s, clock_));  // admitted again
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(inode, 10), bytes);
  cache.releaseHandle(state);
}

// A file closed before its writeback failed for good: the state goes once idle, and the loss with it
// would go unheard; it is kept for the next writer's synchronous flush under the same path, which
// hears of it once, while new writes are admitted and stored meanwhile.
TEST_F(WriteCacheLossTest, ALossAfterTheLastCloseGoesToTheNextSyncPointOnce) {
  WriteCache& cache = makeManualCache();
  const uint32_t inode = createFile("f");
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  InodeWriteState* closed = cache.createHandle(inode, "/f");
  write(closed, 0, kBlock, clock_);
  // The close of a mount without flush-on-close.
  EXPECT_TRUE(cache.flush(inode, WriteCache::SyncMode::kAsync));
  cache.releaseHandle(closed);
  ASSERT_TRUE(failUntilLost(kAttemptFailed));
  ASSERT_TRUE(WriteCacheTestPeer(cache).waitForWritersWaiting(inode, -1, test_deadline::kPatience))
      << "the idle state stays";

  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep));
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kAsync));
  server(0).writes().clearFaults();
  InodeWriteState* reopened = cache.createHandle(inode, "/f");
  const std::vector<uint8_t> bytes = pattern(inode, 0, 10);
  cache.write(reopened, 0, 10, bytes.data(), Timeout(5s, clock_));
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(inode, 10), bytes) << "the new data waits for nothing the old loss did";
  EXPECT_NO_THROW(cache.reportKeptLoss(inode, "/g")) << "another file may have the number by now";
  EXPECT_EQ(writeCacheError([&] { cache.reportKeptLoss(inode, "/f"); }), "some data was lost for /f (IO error)");
  EXPECT_NO_THROW(cache.reportKeptLoss(inode, "/f")) << "reported once";
  cache.releaseHandle(reopened);
}

TEST_F(WriteCacheLossTest, NoLocationsFailTheAttemptUntilTheDataIsLost) {
  WriteCache& cache = makeManualCache();
  const uint32_t inode = createFile("f");
  ns().withholdWriteLocations(-1);
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, kBlock, clock_);
  ASSERT_TRUE(failUntilLost(std::string(kAttemptFailed) + "no locations for chunk 1000"));
  EXPECT_EQ(writeCacheError([&] { cache.flush(inode, WriteCache::SyncMode::kSync); }),
            "some data was lost for /f (IO error)");
  cache.releaseHandle(state);
  ASSERT_TRUE(test_deadline::finishesInTime([&] { cache_.reset(); }, 10s)) << "shutdown did not return";
  EXPECT_EQ(count(1434), 3u) << "a lock per attempt, and no more";
  EXPECT_EQ(log_->countStartingWith(kAttemptFailed), 3u);
}

// With no servers to write to (no locations for the chunk), or with the master postponing every
// write (a recoverable status), every file being written fails a pass at once and then one a second:
// each file warns once per interval on the cache's clock, its next line with the count held back.
TEST_F(WriteCacheLossTest, FailedPassesWarnOncePerIntervalForEachFile) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::function<void()> heal;
    // The warning of a file's failed pass.
    std::function<std::string(const std::string& path, uint32_t inode)> line;
    // How the note of the lines held back calls them: their causes' texts may differ.
    std::string held;
  };
  const std::vector<Case> cases = {
      {"no locations", [&] { ns().withholdWriteLocations(-1); }, [&] { ns().withholdWriteLocations(0); },
       [&](const std::string& path, uint32_t inode) {
         return "[WARNING] Attempt to write file " + path + " failed and will be retried: no locations for chunk " +
                std::to_string(chunkIdOf(inode, 0));
       },
       "similar"},
      {"postponed by the master",
       [&] { master_->script().add(1434, testbed::ScriptAction::withStatus(49), testbed::FaultScript::kForever); },
       [&] { master_->script().clear(1434); },
       [](const std::string& path, uint32_t) {
         return "[WARNING] Writing file " + path +
                " temporarily not possible and will be retried (Operation temporarily not possible)";
       },
       "identical"},
  };
  WriteCache::Options o = manualOptions();
  o.writeRetryTimeout = 1h;  // nothing is lost meanwhile
  o.retryWarningInterval = LogRateLimiter::kDefaultInterval;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    master_->log().clear();
    WriteCache& cache = makeCache(o, clock_);
    c.fail();
    std::vector<std::string> paths;
    std::vector<uint32_t> inodes;
    std::vector<InodeWriteState*> states;
    for (const std::string name : {"a", "b", "c"}) {
      paths.push_back("/" + c.name.substr(0, 2) + name);
      inodes.push_back(createFile(paths.back().substr(1)));
      states.push_back(cache.createHandle(inodes.back(), paths.back()));
      write(states.back(), 0, kBlock, clock_);
    }
    // A chunk lock per pass; the worker waits idle on the clock once the pass's lines are written.
    const auto passesEnd = [&](size_t locks) {
      return master_->log().waitForCount(1434, locks, 10s) &&
             clock_.waitForBlockedUntil(clock_.now() + o.idleWait(), 1);
    };
    ASSERT_TRUE(passesEnd(2 * paths.size()));
    const int seconds = std::chrono::duration_cast<std::chrono::seconds>(LogRateLimiter::kDefaultInterval).count();
    for (int second = 1; second < seconds; ++second) {
      ASSERT_TRUE(endRetryPause(clock_, o));
      ASSERT_TRUE(passesEnd((2 + second) * paths.size())) << second;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(log_->countStartingWith(c.line(paths[i], inodes[i])), 1u) << paths[i];
    }
    ASSERT_TRUE(endRetryPause(clock_, o));
    ASSERT_TRUE(passesEnd((2 + seconds) * paths.size()));
    const std::string held = " (" + std::to_string(seconds) + " " + c.held + " messages suppressed)";
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(log_->count(c.line(paths[i], inodes[i])), 1u) << paths[i];
      EXPECT_EQ(log_->count(c.line(paths[i], inodes[i]) + held), 1u) << paths[i];
    }
    c.heal();
    ASSERT_TRUE(endRetryPause(clock_, o));
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_FALSE(cache.flush(inodes[i], WriteCache::SyncMode::kSync));
      EXPECT_EQ(stored(inodes[i], kBlock), pattern(inodes[i], 0, kBlock));
      cache.releaseHandle(states[i]);
    }
    cache_.reset();
  }
}

// A 4+2 chunk whose write lock names fewer parts than a stripe has data parts: what those holders
// acknowledge could never be read back, so every attempt fails until the data is lost, with nothing
// sent; one part more (any four rebuild the rest) is a degraded write that is stored.
TEST_F(WriteCacheLossTest, LocationsTooFewToRebuildAStripeFailTheAttemptUntilTheDataIsLost) {
  struct Case {
    std::string name;
    std::vector<size_t> parts;  // indexes into the 4+2 layout: data 0..3, then parity 0..1
    bool stored;
  };
  const Geometry geometry{.data = 4, .parity = 2};
  const std::vector<Case> cases = {{"g", {1, 3, 4, 5}, true}, {"f", {0, 2, 4}, false}};
  WriteCache& cache = makeManualCache();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t inode = createFile(c.name, geometry, 0);
    const std::vector<NodeChunkLocation> all = layout(geometry);
    std::vector<NodeChunkLocation> named;
    for (size_t i : c.parts) named.push_back(all[i]);
    const uint64_t chunkId = nextChunkId_++;
    for (const NodeChunkLocation& l : named) server(serverAt(l.port)).writes().createPart(chunkId, l.part);
    ASSERT_EQ(ns().placeChunk(inode, 0, NodeChunk{chunkId, 1, 0}, named), testbed::ns_status::kOk);
    const size_t initsBefore = server(4).writes().inits().size();
    InodeWriteState* state = cache.createHandle(inode, "/" + c.name);
    write(state, 0, 4 * kBlock, clock_);
    if (c.stored) {
      EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
      EXPECT_GT(server(4).writes().inits().size(), initsBefore) << "parity 0 was not written";
    } else {
      ASSERT_TRUE(failUntilLost(std::string(kAttemptFailed) + "the locations of chunk " + std::to_string(chunkId) +
                                " hold 3 parts of a stripe of 4 data parts: too few to read its data back"));
      EXPECT_EQ(writeCacheError([&] { cache.flush(inode, WriteCache::SyncMode::kSync); }),
                "some data was lost for /f (IO error)");
      EXPECT_EQ(server(4).writes().inits().size(), initsBefore) << "a part was written that cannot be read back";
    }
    cache.releaseHandle(state);
  }
}

TEST_F(WriteCacheLossTest, AWorkerPausesAfterAnUnexpectedExceptionWithoutHoldingTheCache) {
  const uint32_t a = createFile("a");
  const uint32_t b = createFile("b");
  std::atomic<bool> thrown{false};
  WriteCache::Options o = options();
  o.writebackThreads = 1;
  o.beforePass = [&](uint32_t inode) {
    if (inode == a && !thrown.exchange(true)) throw std::runtime_error("hook failure");
  };
  WriteCache& cache = makeCache(o, clock_);
  InodeWriteState* stateA = cache.createHandle(a, "/a");
  InodeWriteState* stateB = cache.createHandle(b, "/b");
  write(stateA, 0, kBlock, clock_);
  ASSERT_TRUE(log_->waitForLine("[ERROR] Unexpected exception in WritebackWorker thread: hook failure"));
  ASSERT_TRUE(clock_.waitForBlocked(1));
  ASSERT_TRUE(test_deadline::finishesInTime([&] { write(stateB, 0, kBlock, clock_); }, 5s))
      << "the write waited for the sleeping worker";
  // The pause lasts one second on the clock: a nanosecond short, the worker still waits.
  clock_.advance(1s - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock_.pending(), 1u);
  clock_.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.flush(a, WriteCache::SyncMode::kSync));
  EXPECT_FALSE(cache.flush(b, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(a, kBlock), pattern(a, 0, kBlock));
  EXPECT_EQ(stored(b, kBlock), pattern(b, 0, kBlock));
  cache.releaseHandle(stateA);
  cache.releaseHandle(stateB);
}

// A worker pausing after a failure does not hold up the shutdown: once the other worker has emptied
// the cache, the pause ends at once, on a clock that never moves.
TEST_F(WriteCacheLossTest, ShutdownDoesNotWaitForAWorkersPauseAfterAFailure) {
  const uint32_t a = createFile("a");
  std::atomic<bool> thrown{false};
  WriteCache::Options o = options();
  o.writebackThreads = 2;
  o.beforePass = [&](uint32_t inode) {
    if (inode == a && !thrown.exchange(true)) throw std::runtime_error("hook failure");
  };
  WriteCache& cache = makeCache(o, clock_);
  InodeWriteState* state = cache.createHandle(a, "/a");
  write(state, 0, kBlock, clock_);
  ASSERT_TRUE(log_->waitForLine("[ERROR] Unexpected exception in WritebackWorker thread: hook failure"));
  EXPECT_FALSE(cache.flush(a, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(a, kBlock), pattern(a, 0, kBlock));
  cache.releaseHandle(state);
  ASSERT_TRUE(test_deadline::finishesInTime([&] { cache_.reset(); }, 10s)) << "the shutdown waited for the pause";
  EXPECT_EQ(log_->countStartingWith("[ERROR] Unexpected exception in WritebackWorker thread: "), 1u);
}

TEST_F(WriteCacheLossTest, MasterStatusesRefuseOrPostpone) {
  WriteCache& cache = makeCache();
  const uint32_t refused = createFile("f");
  const uint32_t postponed = createFile("g");
  master_->script().addWhen(1434, testbed::onInode(refused), testbed::ScriptAction::withStatus(4));
  master_->script().addWhen(1434, testbed::onInode(postponed), testbed::ScriptAction::withStatus(49));
  InodeWriteState* f = cache.createHandle(refused, "/f");
  InodeWriteState* g = cache.createHandle(postponed, "/g");
  write(f, 0, kBlock);
  write(g, 0, kBlock);
  EXPECT_EQ(writeCacheError([&] { cache.flush(refused, WriteCache::SyncMode::kSync); }),
            "some data was lost for /f (Permission denied)");
  EXPECT_EQ(log_->count("[ERROR] Writing file /f refused by the master server: Permission denied"), 1u);
  EXPECT_EQ(log_->count("[ERROR] Data was permanently lost when writing file /f: Permission denied"), 1u);
  EXPECT_FALSE(cache.flush(postponed, WriteCache::SyncMode::kSync)) << "retried at once, then stored";
  EXPECT_EQ(log_->count("[WARNING] Writing file /g temporarily not possible and will be retried "
                        "(Operation temporarily not possible)"),
            1u);
  EXPECT_EQ(stored(postponed, kBlock), pattern(postponed, 0, kBlock));
  cache.releaseHandle(f);
  cache.releaseHandle(g);
}

TEST_F(WriteCacheLossTest, APostponedLockRaisesTheLimitAndProgressBringsItBack) {
  WriteCache& cache = makeManualCache();
  const uint32_t inode = createFile("f");
  // The first postponement is retried at once; the second leaves the state waiting out the pause.
  master_->script().addWhen(1434, testbed::onInode(inode), testbed::ScriptAction::withStatus(49), 2);
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, kBlock, clock_);
  // The second postponement leaves the worker waiting out the pause on the clock.
  ASSERT_TRUE(master_->log().waitForCount(1434, 2, 10s));
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + manualOptions().idleWait(), 1));
  ASSERT_EQ(WriteCacheTestPeer(cache).sizeLimit(inode), options().writeBuffersMaxSize);
  write(state, kBlock, 2 * kBlock, clock_);
  clock_.advance(1s);
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(inode, 3 * kBlock), pattern(inode, 0, 3 * kBlock));
  const uint64_t afterProgress = WriteCacheTestPeer(cache).sizeLimit(inode);
  EXPECT_GE(afterProgress, kBlock);
  EXPECT_LE(afterProgress, 3 * kBlock) << "progress sets the limit to what was in flight";
  // Every byte written after that takes the limit down towards the soft limit.
  write(state, 3 * kBlock, 3 * kBlock, clock_);
  EXPECT_EQ(WriteCacheTestPeer(cache).sizeLimit(inode), kBlock);
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  cache.releaseHandle(state);
}

}  // namespace
}  // namespace write_cache_test
}  // namespace qar
