// Admission of writes, hold-back of partial blocks, chunk writers that finish, mtime modes, flushes
// before reads and the lengths writes imply, the recent-writes cache, shutdown, and a soak.
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "integration/write_cache_fixture.h"
#include "integration/write_cache_test_peer.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/engine/fault_script.h"
#include "write/write_exceptions.h"

namespace qar {
namespace write_cache_test {
namespace {

// The message of what `f` throws, or "" when it returns.
template <class F>
std::string outcome(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class WriteCacheAdmissionTest : public WriteCacheFixture {
 protected:
  static WriteCache::Options withoutWorkers() {
    WriteCache::Options o = options();
    o.writebackThreads = 0;
    return o;
  }
  std::string tryWrite(InodeWriteState* state, uint64_t offset, uint64_t size, const Timeout& timeout) {
    std::vector<uint8_t> bytes = pattern(state->inode(), offset, size);
    return outcome([&] { cache_->write(state, offset, size, bytes.data(), timeout); });
  }
  // The lock (1434) and unlock (1436) requests of one inode in `log`, in the order the master received
  // them.
  std::vector<uint32_t> lockSequenceIn(const std::vector<testbed::LoggedPacket>& log, uint32_t inode) {
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    for (const testbed::LoggedPacket& p : log) {
      if (p.packet.type == 1434 && readU32(p.packet, 0) == inode) seen.emplace_back(p.sequence, 1434);
      if (p.packet.type == 1436 && readU32(p.packet, 12) == inode) seen.emplace_back(p.sequence, 1436);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<uint32_t> out;
    for (const auto& s : seen) out.push_back(s.second);
    return out;
  }
  std::vector<uint32_t> lockSequence(uint32_t inode) { return lockSequenceIn(master_->log().all(), inode); }
  // Waits until the master has received `n` lock and unlock requests of the inode.
  bool lockSequenceReaches(uint32_t inode, size_t n) {
    return master_->log().waitFor(
        [&](const std::vector<testbed::LoggedPacket>& log) { return lockSequenceIn(log, inode).size() == n; },
        test_deadline::kPatience);
  }
  // The u32 at `offset` of the fields after the message id.
  uint32_t readU32(const testbed::TestbedPacket& packet, size_t offset) {
    std::vector<uint8_t> fields = fieldsAfterId(packet);
    uint32_t v = 0;
    for (size_t i = offset; i < offset + 4 && i < fields.size(); ++i) v = v << 8 | fields[i];
    return v;
  }
  // The mode bytes of one inode's lock and unlock requests, in order of arrival per type.
  std::vector<uint8_t> modesOf(uint32_t type, uint32_t inode) {
    std::vector<uint8_t> modes;
    for (const testbed::LoggedPacket& p : master_->log().ofType(type)) {
      if (readU32(p.packet, type == 1434 ? 0 : 12) == inode) modes.push_back(fieldsAfterId(p.packet).back());
    }
    return modes;
  }

  // Moves the manual clock on, one idle wait of the writeback worker of `o` at a time, until
  // `condition` holds; false after a thousand steps, or when the worker does not come back to its idle
  // wait. Before each step the worker has finished its pass at the current time (it is blocked until
  // exactly now + its idle wait), so the clock never runs ahead of it and never moves while a request
  // of the pass is on its way.
  template <class Condition>
  bool advanceUntil(const WriteCache::Options& o, Condition condition) {
    for (int step = 0; step < 1000; ++step) {
      if (condition()) return true;
      if (!clock_.waitForBlockedUntil(clock_.now() + o.idleWait(), 1)) return false;
      clock_.advance(o.idleWait());
    }
    return condition();
  }

  ManualClock clock_;
};

TEST_F(WriteCacheAdmissionTest, AFullPoolHoldsEveryInodeUntilABufferComesBack) {
  WriteCache::Options o = withoutWorkers();
  o.writeBuffersMaxSize = 16 * kBlock;
  WriteCache& cache = makeCache(o);
  BlockBufferPool& pool = resources_.writeBuffers;
  std::vector<BlockBuffer> filling;
  for (int i = 0; i < 16; ++i) filling.push_back(pool.acquireBlockBuffer());
  InodeWriteState* a = cache.createHandle(createFile("a"), "/a");
  InodeWriteState* b = cache.createHandle(createFile("b"), "/b");
  EXPECT_EQ(tryWrite(a, 100, 100, Timeout(20ms)), "/a couldn't be written within 5 s")
      << "the request-timeout is printed, whatever the caller's time-out";
  EXPECT_EQ(WriteCacheTestPeer(cache).writersWaiting(a->inode()), 0);
  EXPECT_EQ(tryWrite(a, 0, 0, Timeout(0ms)), "") << "size 0 returns at once";
  auto waiting = std::async(std::launch::async, [&] { return tryWrite(b, 100, 100, Timeout(10s)); });
  ASSERT_TRUE(WriteCacheTestPeer(cache).waitForWritersWaiting(b->inode(), 1, test_deadline::kPatience));
  pool.releaseBlockBuffer(std::move(filling.back()));
  filling.pop_back();
  ASSERT_TRUE(test_deadline::isReadyInTime(waiting));
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(WriteCacheTestPeer(cache).writersWaiting(b->inode()), 0);
  EXPECT_EQ(cache.getFileLengthLowerBounds(), (WriteCache::FileLengthLowerBounds{{b->inode(), 200}}));
  for (BlockBuffer& buffer : filling) pool.releaseBlockBuffer(std::move(buffer));
}

TEST_F(WriteCacheAdmissionTest, OneMebibyteGoesInUnderASmallSoftLimit) {
  WriteCache::Options o = withoutWorkers();
  o.writeBuffersInodeSizeSoftLimit = kBlock;
  WriteCache& cache = makeCache(o);
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  EXPECT_EQ(tryWrite(state, 0, 1 << 20, Timeout(0ms)), "") << "twice the write is more than it buffers";
  EXPECT_EQ(tryWrite(state, 1 << 20, 4096, Timeout(0ms)), "/f couldn't be written within 5 s");
  EXPECT_EQ(cache.getFileLengthLowerBounds(), (WriteCache::FileLengthLowerBounds{{inode, 1 << 20}}));
  EXPECT_TRUE(cache.hasDataForInode(inode));
}

TEST_F(WriteCacheAdmissionTest, WithoutWorkersAFlushTimesOutAndDestructionGivesTheBuffersBack) {
  WriteCache::Options o = withoutWorkers();
  o.requestTimeout = 50ms;
  WriteCache& cache = makeCache(o);
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, 300'000);
  EXPECT_EQ(outcome([&] { cache.flush(inode, WriteCache::SyncMode::kSync); }), "/f couldn't be flushed within 50 ms");
  EXPECT_TRUE(cache.flush(inode, WriteCache::SyncMode::kAsync)) << "still pending";
  EXPECT_GT(resources_.writeBuffers.blocksInUse(), 0u);
  cache_.reset();  // with blocks still buffered
  EXPECT_EQ(resources_.writeBuffers.blocksInUse(), 0u);
  EXPECT_EQ(count(1434), 0u);
}

TEST_F(WriteCacheAdmissionTest, APartialBlockWaitsWhileItsFileIsOpen) {
  WriteCache::Options o = options();
  o.writebackThreads = 1;
  // The connections time themselves on the manual clock too; a time-out and its retry would add a
  // lock. This test is about hold-back, not time-outs.
  o.chunkWriter.stripeWriter.connectTimeout = std::chrono::hours(24);
  o.chunkWriter.stripeWriter.receiveTimeout = std::chrono::hours(24);
  WriteCache& cache = makeCache(o, clock_);
  const uint32_t held = createFile("held");
  const uint32_t released = createFile("released");
  InodeWriteState* h = cache.createHandle(held, "/held");
  InodeWriteState* r = cache.createHandle(released, "/released");
  const Clock::TimePoint written = clock_.now();
  write(h, 0, 100, clock_);
  ASSERT_TRUE(clock_.waitForPending(1));
  clock_.advance(10ms);
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_EQ(count(1434), 0u) << "held back for max-chunk-lock-time / 6";
  write(r, 0, 100, clock_);
  cache.releaseHandle(r);
  ASSERT_TRUE(lockSequenceReaches(released, 2))
      << "goes at once when the last handle goes";
  EXPECT_EQ(lockSequence(held), std::vector<uint32_t>{});
  ASSERT_TRUE(advanceUntil(o, [&] { return lockSequence(held).size() == 1; }));
  EXPECT_GE(clock_.now() - written, 20ms);
  // An idle writer finishes after max/4 (30 ms) even with the file open.
  const Clock::TimePoint locked = clock_.now();
  ASSERT_TRUE(advanceUntil(o, [&] { return lockSequence(held).size() == 2; }));
  EXPECT_GE(clock_.now() - locked, 30ms);
  EXPECT_EQ(lockSequence(held), (std::vector<uint32_t>{1434, 1436}));
  EXPECT_EQ(stored(held, 100), pattern(held, 0, 100));
  EXPECT_TRUE(WriteCacheTestPeer(cache).waitForFileLengthLowerBounds({}, test_deadline::kPatience)) << "gone after the unlocks";

  // A block of another chunk makes the writer finish before that chunk is locked.
  write(h, 200, 100, clock_);
  ASSERT_TRUE(advanceUntil(o, [&] { return lockSequence(held).size() == 3; }));
  write(h, kChunkSize, kBlock, clock_);
  ASSERT_TRUE(lockSequenceReaches(held, 5));
  EXPECT_EQ(lockSequence(held), (std::vector<uint32_t>{1434, 1436, 1434, 1436, 1434}));
  cache.releaseHandle(h);
  EXPECT_FALSE(cache.flush(held, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(held, kChunkSize + kBlock).back(), pattern(held, kChunkSize + kBlock - 1, 1)[0]);
}

TEST_F(WriteCacheAdmissionTest, AStalledWritebackLetsWritersBufferMore) {
  WriteCache::Options o = options();
  o.writebackThreads = 1;
  o.writeBuffersInodeSizeSoftLimit = kBlock;
  o.csWriteStallThreshold = 50ms;
  o.chunkWriter.stripeWriter.receiveTimeout = 400ms;
  WriteCache& cache = makeCache(o);
  const uint32_t inode = createFile("f");
  // The first block's status never comes: the attempt hangs until the receive time-out.
  server(0).writes().addFault(
      WriteFault::noStatus(), [](const testbed::RequestView& v) { return v.messageId.value_or(0) != 0; }, 1);
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, kBlock);
  ASSERT_TRUE(server(0).writes().waitForWrites(1, 5000ms));
  // One block in flight is all a 4 KiB writer may have beside it under a 64 KiB limit, until the
  // pass has made no progress for the stall threshold.
  EXPECT_EQ(tryWrite(state, kBlock, 4096, Timeout(5s)), "");
  EXPECT_EQ(server(0).writes().writes().size(), 1u) << "admitted while the first attempt still hung";
  // The receive time-out fails the attempt; the retry stores everything.
  cache.releaseHandle(state);
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(server(0).writes().writes().size(), 3u) << "the block again, then the second";
  EXPECT_EQ(stored(inode, kBlock + 4096), pattern(inode, 0, kBlock + 4096));
  EXPECT_EQ(log_->countStartingWith("[WARNING] Attempt to write file /f failed and will be retried: "), 1u);
}

TEST_F(WriteCacheAdmissionTest, MtimeIsKeptAfterItWasSetUntilTheNextWrite) {
  WriteCache::Options o = options();
  o.writebackThreads = 1;
  WriteCache& cache = makeCache(o, clock_);
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, 100, clock_);
  EXPECT_FALSE(cache.isMtimeGivenSinceLastWrite(inode));
  cache.disableMtimeUpdatesOnWriteback(inode);
  cache.markMtimeGiven(inode);
  EXPECT_TRUE(cache.isMtimeGivenSinceLastWrite(inode));
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_TRUE(cache.isMtimeGivenSinceLastWrite(inode)) << "the time stands until the next write";
  EXPECT_EQ(modesOf(1434, inode), std::vector<uint8_t>{1});
  EXPECT_EQ(modesOf(1436, inode), std::vector<uint8_t>{1});
  write(state, 100, 100, clock_);
  EXPECT_FALSE(cache.isMtimeGivenSinceLastWrite(inode));
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(modesOf(1434, inode), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(modesOf(1436, inode), (std::vector<uint8_t>{1, 0}));
  // A freeze at the current time keeps the writeback off the mtime but gives no time of its own.
  write(state, 200, 100, clock_);
  cache.disableMtimeUpdatesOnWriteback(inode);
  EXPECT_FALSE(cache.isMtimeGivenSinceLastWrite(inode));
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(modesOf(1434, inode), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(modesOf(1436, inode), (std::vector<uint8_t>{1, 0, 1}));
  // A write between the freeze and its mark (a stat or a utimens racing a writer): that write's
  // time is still to be set, so the time is not marked as given.
  cache.disableMtimeUpdatesOnWriteback(inode);
  write(state, 300, 100, clock_);
  cache.markMtimeGiven(inode);
  EXPECT_FALSE(cache.isMtimeGivenSinceLastWrite(inode));
  EXPECT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));
  EXPECT_EQ(modesOf(1434, inode), (std::vector<uint8_t>{1, 0, 1, 0}));
  cache.releaseHandle(state);
  EXPECT_FALSE(cache.isMtimeGivenSinceLastWrite(0xEEEE)) << "no state";
}

TEST_F(WriteCacheAdmissionTest, AReadNearBufferedDataFlushesFirst) {
  WriteCache& cache = makeCache();
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  std::atomic<unsigned long long>& forced =
      UsageStats::getInstance().registerCounter(WriteCache::kFlushesForcedByReadCounter);
  const unsigned long long before = forced.load();
  write(state, 0, 100);
  EXPECT_EQ(cache.getFileLengthLowerBounds(), (WriteCache::FileLengthLowerBounds{{inode, 100}}));
  cache.flushIfNeededBeforeReading(inode, 0, 100);  // the known length is 0
  EXPECT_EQ(forced.load(), before + 1);
  EXPECT_EQ(stored(inode, 100), pattern(inode, 0, 100)) << "stored before the read goes on";
  EXPECT_TRUE(cache.getFileLengthLowerBounds().empty());
  cache.flushIfNeededBeforeReading(12345, 0, 100);  // no state
  EXPECT_EQ(forced.load(), before + 1);
  cache.releaseHandle(state);
}

TEST_F(WriteCacheAdmissionTest, AReadMeetingABlockInFlightFlushesFirst) {
  WriteCache::Options o = options();
  o.writebackThreads = 1;
  o.chunkWriter.stripeWriter.receiveTimeout = 500ms;
  WriteCache& cache = makeCache(o);
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  std::atomic<unsigned long long>& forced =
      UsageStats::getInstance().registerCounter(WriteCache::kFlushesForcedByReadCounter);
  write(state, 0, 3 * kChunkSize);
  ASSERT_FALSE(cache.flush(inode, WriteCache::SyncMode::kSync));  // the known length is now 3 MiB
  // The next block of chunk 2 stays in flight: its status never comes, the retry stores it.
  server(0).writes().addFault(
      WriteFault::noStatus(), [](const testbed::RequestView& v) { return v.messageId.value_or(0) != 0; }, 1);
  const uint64_t before = server(0).writes().writes().size();
  std::vector<uint8_t> changed(kBlock, 0x5c);
  cache.write(state, 2 * kChunkSize, kBlock, changed.data(), Timeout(5s));
  ASSERT_TRUE(server(0).writes().waitForWrites(before + 1, 5000ms));
  const unsigned long long start = forced.load();
  cache.flushIfNeededBeforeReading(inode, 0, 10);  // chunks 0 and 1: block 0 of chunk 2 is not met
  EXPECT_EQ(forced.load(), start);
  // Widened, this read ends in chunk 2 but before the known end: only the block in flight is met.
  cache.flushIfNeededBeforeReading(inode, kChunkSize, 10);
  EXPECT_EQ(forced.load(), start + 1) << "a block the chunk writer still writes is met";
  EXPECT_EQ(stored(inode, 3 * kChunkSize).at(2 * kChunkSize + 1), 0x5c) << "stored before the read goes on";
  cache.releaseHandle(state);
}

TEST_F(WriteCacheAdmissionTest, RecentWritesAreServedOnceReadsAskForThem) {
  WriteCache::Options o = withoutWorkers();
  WriteCache& cache = makeCache(o);
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  std::vector<uint8_t> buffer(100);
  EXPECT_FALSE(cache.tryReadFromWriteBuffers(inode, 0, 100, buffer.data())) << "size 0: off";
  cache_.reset();
  o.recentWritesCacheSize = 1 << 20;
  WriteCache& withRecent = makeCache(o);
  state = withRecent.createHandle(inode, "/f");
  EXPECT_FALSE(withRecent.tryReadFromWriteBuffers(inode, 0, 100, buffer.data())) << "built now: knows nothing yet";
  write(state, 0, 1000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(withRecent.tryReadFromWriteBuffers(inode, 0, 100, buffer.data()));
  write(state, 1000, 1000);
  EXPECT_TRUE(withRecent.tryReadFromWriteBuffers(inode, 1000, 100, buffer.data()));
  EXPECT_EQ(buffer, pattern(inode, 1000, 100));
  EXPECT_FALSE(withRecent.tryReadFromWriteBuffers(inode, 999, 100, buffer.data()));
}

TEST_F(WriteCacheAdmissionTest, ShutdownWritesEverythingOut) {
  WriteCache& cache = makeCache();
  const uint32_t inode = createFile("f");
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, 300'000);  // its partial last block stays buffered while the file is open
  EXPECT_EQ(outcome([&] { cache.createHandle(inode, "/f"); }), "");
  cache_.reset();
  EXPECT_EQ(stored(inode, 300'000), pattern(inode, 0, 300'000));
  EXPECT_EQ(lengthAtMaster(inode), 300'000u);
}

TEST_F(WriteCacheAdmissionTest, ShutdownRefusesNewWorkWhileItWaitsForFailingData) {
  WriteCache::Options o = options();
  o.writeRetryTimeout = 100ms;
  WriteCache& cache = makeCache(o, clock_);
  const uint32_t inode = createFile("f");
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  InodeWriteState* state = cache.createHandle(inode, "/f");
  write(state, 0, kBlock, clock_);
  auto shutdown = std::async(std::launch::async, [&] { cache.shutdown(); });
  // The first retry comes at once, so both warnings may be logged before the shutdown thread has run;
  // wait until shutdown has begun: a handle taken before then is given back at once.
  ASSERT_TRUE(WriteCacheTestPeer(cache).waitForShutdown(test_deadline::kPatience));
  EXPECT_FALSE(outcome([&] { cache.releaseHandle(cache.createHandle(inode, "/f")); }).empty());
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Attempt to write file /f failed and will be retried: ", 2));
  EXPECT_EQ(tryWrite(state, 0, 0, Timeout(0ms)), "");
  EXPECT_EQ(tryWrite(state, 0, 1, Timeout(1s)), "can't write new data during shutdown");
  EXPECT_EQ(outcome([&] { cache.createHandle(inode, "/g"); }), "can't create a write handle for /g during shutdown");
  EXPECT_EQ(outcome([&] { cache.releaseHandle(state); }), "can't release handles during shutdown");
  EXPECT_EQ(shutdown.wait_for(0ms), std::future_status::timeout) << "the data is still retried";
  // Both workers back in their idle wait first: a worker that began that wait after the advance
  // would wait for a time the manual clock never reaches again, and the shutdown with it.
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + o.idleWait(), o.writebackThreads));
  clock_.advance(1s);
  ASSERT_TRUE(test_deadline::isReadyInTime(shutdown));
  EXPECT_EQ(log_->count("[ERROR] Data was permanently lost when writing file /f: IO error"), 1u);
  cache_.reset();  // shut down already: destroying the facade asks nothing more of it
}

TEST_F(WriteCacheAdmissionTest, SoakEveryByteRightOrReportedLost) {
  WriteCache::Options o = options();
  o.writebackThreads = 3;
  o.writeBuffersInodeSizeSoftLimit = 256 * 1024;
  WriteCache& cache = makeCache(o);
  constexpr int kInodes = 16;
  constexpr int kThreads = 8;
  constexpr uint64_t kLength = 600'000;
  std::vector<uint32_t> inodes;
  std::vector<InodeWriteState*> states;
  for (int i = 0; i < kInodes; ++i) {
    inodes.push_back(createFile("f" + std::to_string(i)));
    states.push_back(cache.createHandle(inodes.back(), "/f" + std::to_string(i)));
  }
  // The chunkserver fails a while, then recovers.
  server(0).writes().addFault(WriteFault::error(5), nullptr, 40);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(77 + t);
      for (int round = 0; round < 40; ++round) {
        const int i = (t + round * kThreads) % kInodes;
        // Thread t owns every kThreads-th 8 KiB piece of each file.
        const uint64_t piece = (random() % (kLength / 8192 / kThreads)) * kThreads + t;
        std::vector<uint8_t> bytes = pattern(inodes[i], piece * 8192, 8192);
        try {
          cache.write(states[i], piece * 8192, 8192, bytes.data(), Timeout(10s));
        } catch (const WriteCacheException&) {
          // A loss refuses writes until the flush below reports it.
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int lost = 0;
  for (int i = 0; i < kInodes; ++i) {
    const std::string error = outcome([&] { cache.flush(inodes[i], WriteCache::SyncMode::kSync); });
    if (!error.empty()) {
      EXPECT_EQ(error, "some data was lost for /f" + std::to_string(i) + " (IO error)");
      ++lost;
      continue;
    }
    // Every piece a thread wrote is stored as written; pieces nobody wrote are zeros.
    const std::vector<uint8_t> bytes = stored(inodes[i], kLength);
    const std::vector<uint8_t> expected = pattern(inodes[i], 0, kLength);
    for (uint64_t p = 0; p < kLength / 8192; ++p) {
      const bool written = bytes[p * 8192] != 0 || bytes[p * 8192 + 1] != 0;
      if (!written) continue;
      EXPECT_TRUE(std::equal(bytes.begin() + p * 8192, bytes.begin() + (p + 1) * 8192, expected.begin() + p * 8192))
          << "inode " << inodes[i] << " piece " << p;
    }
    cache.releaseHandle(states[i]);
  }
  EXPECT_LT(lost, kInodes) << "the chunkserver recovered";
}

}  // namespace
}  // namespace write_cache_test
}  // namespace qar
