// The master queries a chunkserver file reader's read-ahead makes for the chunks ahead, and the
// streams it opens there: they run while the reader is free, and with prefetch workers to spare on
// another worker than the one reading the current chunk, so that neither reads, invalidations nor
// the current chunk's requests wait for them; an answer an invalidation overtook is never used, and a
// failed query or a lost server costs nothing but a query more later.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"
#include "testbed/engine/fault_script.h"

namespace qar::file_reader_test {
namespace {

using FileReaderQarLocationsAheadTest = FileReaderFixture;

// Drives read-ahead steps (as a prefetch worker does) until no step is left, at most 200.
void prefetchAll(FileReaderQar& reader) {
  for (int step = 0; step < 200 && reader.doPrefetch(std::chrono::seconds(5)); ++step) {
  }
}

// The chunk indexes of the master's readChunk queries of one file, as the master received them.
// Its rule comes before the ones a test adds later (which a query then still meets); it and they go
// with it.
class ChunkQueries {
 public:
  ChunkQueries(TestWorld& world, uint32_t inode) : world_(world) {
    world.master()->script().addWhen(
        op::kReadChunk,
        [this, inode](const RequestView& request) {
          if (request.inode == inode && request.chunkIndex.has_value()) {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.insert(*request.chunkIndex);
            condition_.notify_all();
          }
          return false;
        },
        ScriptAction::normal(), FaultScript::kForever);
  }
  ~ChunkQueries() { world_.master()->script().clear(op::kReadChunk); }
  ChunkQueries(const ChunkQueries&) = delete;
  ChunkQueries& operator=(const ChunkQueries&) = delete;
  // Each chunk once per query.
  std::multiset<uint32_t> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.clear();
  }
  bool waitFor(uint32_t chunkIndex, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, limit, [&] { return asked_.count(chunkIndex) != 0; });
  }

 private:
  TestWorld& world_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::multiset<uint32_t> asked_;
};

// The chunk ids of the read requests the chunkservers received, as they received them; its rules go
// with it.
class ChunkserverReads {
 public:
  explicit ChunkserverReads(TestWorld& world) : world_(world) {
    for (size_t server = 0; server < world.chunkserverCount(); ++server) {
      world.chunkserver(server).requestScript().addWhen(
          1200,
          [this](const RequestView& request) {
            if (request.chunkId.has_value()) {
              std::lock_guard<std::mutex> lock(mutex_);
              asked_.insert(*request.chunkId);
              condition_.notify_all();
            }
            return false;
          },
          ScriptAction::normal(), FaultScript::kForever);
    }
  }
  ~ChunkserverReads() {
    for (size_t server = 0; server < world_.chunkserverCount(); ++server) {
      world_.chunkserver(server).requestScript().clear(1200);
    }
  }
  ChunkserverReads(const ChunkserverReads&) = delete;
  ChunkserverReads& operator=(const ChunkserverReads&) = delete;
  bool waitFor(uint64_t chunkId, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, limit, [&] { return asked_.count(chunkId) != 0; });
  }

 private:
  TestWorld& world_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::multiset<uint64_t> asked_;
};

TEST_F(FileReaderQarLocationsAheadTest, ReadAheadLocatesTheChunksItsRangeReachesAndTheReadThereAsksNothing) {
  startWorld();
  struct RangeCase {
    std::string name;
    uint64_t readAhead;
    std::set<uint32_t> located;  // by the read-ahead steps, after the read of chunk 0
  };
  const std::vector<RangeCase> cases = {
      {"a range into chunk 3", 3 * kMiB, {1, 2, 3}},
      {"a range into chunk 1 only", kMiB, {1}},
  };
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(layoutName(layout) + ": " + c.name);
      const uint32_t inode = createFile("located-" + layoutName(layout) + std::to_string(c.readAhead), 6 * kChunkSize, layout);
      ChunkQueries queries(*world_, inode);
      // A manual clock: no answer kept expires while the test runs, however slowly.
      ManualClock& clock = newClock();
      auto reader = makeReader(inode, 1, clock);
      ASSERT_TRUE(read(*reader, 0, 12 * kBlock, c.readAhead, clock).bytes == expected(inode, 0, 12 * kBlock));
      queries.forget();
      prefetchAll(*reader);
      const std::multiset<uint32_t> asked = queries.asked();
      EXPECT_EQ(std::set<uint32_t>(asked.begin(), asked.end()), c.located);
      EXPECT_EQ(asked.size(), c.located.size()) << "a chunk was asked for twice";
      // The read across every located chunk asks the master nothing more.
      const uint64_t end = (*c.located.rbegin() + 1) * kChunkSize;
      queries.forget();
      const size_t before = readChunkQueries();
      Read got = read(*reader, 12 * kBlock, end - 12 * kBlock, 0, clock);
      EXPECT_TRUE(got.bytes == expected(inode, 12 * kBlock, end - 12 * kBlock));
      EXPECT_EQ(readChunkQueries(), before);
      EXPECT_TRUE(queries.asked().empty());
    }
  }
}

TEST_F(FileReaderQarLocationsAheadTest, AQueryAheadHoldsUpNoInvalidationAndItsOvertakenAnswerIsNeverUsed) {
  startWorld();
  // One layout: where a chunk lies is asked for alike for every layout.
  {
    const Layout layout = Layout::kStandard;
    const uint32_t a = createFile("overtaken-a", 4 * kChunkSize, layout);
    const uint32_t b = createFile("overtaken-b", 4 * kChunkSize, layout);
    // An invalidation that waited for a master query at all would time out.
    auto reader = makeReader(a, 1, realClock(), [](FileReaderQar::Options& o) { o.requestTimeout = milliseconds(20); });
    ASSERT_TRUE(read(*reader, 0, 12 * kBlock, 3 * kMiB).bytes == expected(a, 0, 12 * kBlock));
    ChunkQueries queries(*world_, a);
    // Chunk 2 is the first chunk located ahead (chunk 1 is opened, under the reader's in-use mark);
    // its answer comes long after the change below, however slowly a loaded machine runs the test
    // (the answer coming first would let a later step hold the reader in use, and the invalidation
    // time out).
    world_->master()->script().addWhen(
        op::kReadChunk, [a](const RequestView& r) { return r.inode == a && r.chunkIndex == 2u; },
        ScriptAction::delayed(milliseconds(10000)));
    auto prefetch = std::async(std::launch::async, [&] { prefetchAll(*reader); });
    ASSERT_TRUE(queries.waitFor(2, milliseconds(10000)));
    // Another client exchanges the file's data; its change notice invalidates the reader meanwhile.
    ASSERT_EQ(world_->files().exchangeData(a, b), 0);
    EXPECT_NO_THROW(reader->invalidateAll());
    // A read that needs the master and the chunkservers is not held up either.
    EXPECT_TRUE(read(*reader, 0, 2 * kBlock, 0).bytes == expected(b, 0, 2 * kBlock));
    EXPECT_EQ(prefetch.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the query ahead was answered before the invalidation: the test proved nothing";
    ASSERT_TRUE(test_deadline::isReadyInTime(prefetch, std::chrono::seconds(60)));
    prefetch.get();
    // The answer about chunk 2 named the chunk the file had before the exchange.
    Read got = read(*reader, 2 * kChunkSize, kChunkSize, 0);
    EXPECT_TRUE(got.bytes == expected(b, 2 * kChunkSize, kChunkSize)) << "stale bytes served";
  }
}

TEST_F(FileReaderQarLocationsAheadTest, AFailedQueryAheadEndsNothingAndTheReadThereAsksAgain) {
  startWorld();
  const uint32_t inode = createFile("failed-ahead", 4 * kChunkSize, Layout::kStandard);
  ManualClock& clock = newClock();
  auto reader = makeReader(inode, 1, clock);
  ASSERT_TRUE(read(*reader, 0, 12 * kBlock, 3 * kMiB, clock).bytes == expected(inode, 0, 12 * kBlock));
  ChunkQueries queries(*world_, inode);
  // Chunk 2's first query is answered with status 3 ("No such file or directory").
  world_->master()->script().addWhen(
      op::kReadChunk, [inode](const RequestView& r) { return r.inode == inode && r.chunkIndex == 2u; },
      ScriptAction::withStatus(3));
  EXPECT_NO_THROW(prefetchAll(*reader));
  Read got = read(*reader, 12 * kBlock, 3 * kChunkSize, 0, clock);
  EXPECT_TRUE(got.bytes == expected(inode, 12 * kBlock, 3 * kChunkSize));
  // The failed query and one more, by a later step or by the read: nothing was kept of the failure.
  EXPECT_EQ(queries.asked().count(2), 2u);
}

TEST_F(FileReaderQarLocationsAheadTest, AnotherWorkerOpensTheNextChunkWhileTheStepWaitsOnTheCurrentOne) {
  // The chunkservers hold back one block of chunk 0 until the test moves their clock: the read-ahead
  // step that asks for it waits on chunk 0's stream for as long as the test wants.
  ManualClock& serverClock = newClock();
  chunkserverClock_ = &serverClock;
  startWorld(3, [](Configuration& configuration) {
    configuration.csHardReadTimeout = std::chrono::milliseconds(60'000);
  });
  struct SlowCase {
    Layout layout;
    uint32_t slowPartBlock;  // the part block holding chunk block 12
  };
  for (SlowCase c : {SlowCase{Layout::kStandard, 12}, SlowCase{Layout::kStripe42, 3}}) {
    SCOPED_TRACE(layoutName(c.layout));
    const uint32_t inode = createFile("aside-" + layoutName(c.layout), 3 * kChunkSize, c.layout);
    const uint64_t slowChunk = master_->readChunk(inode, 0).chunkId;
    const uint64_t nextChunk = master_->readChunk(inode, 1).chunkId;
    const std::chrono::hours hold(1);
    holdBackBlock(slowChunk, c.slowPartBlock, hold);
    ChunkserverReads reads(*world_);
    auto reader = makeReader(inode);
    // The read needs blocks 0 to 11 only; its read-ahead, driven by the workers, asks for block 12.
    ASSERT_TRUE(read(*reader, 0, 12 * kBlock, kMiB).bytes == expected(inode, 0, 12 * kBlock));
    const bool held = serverClock.waitForBlockedUntil(serverClock.now() + hold, 1);
    EXPECT_TRUE(held) << "the held-back block was never asked for";
    // Chunk 1 is located and its first requests sent while chunk 0's block is still held back.
    EXPECT_TRUE(reads.waitFor(nextChunk, milliseconds(20'000)))
        << "chunk 1 was not requested while the step waited on chunk 0";
    letHeldBlocksGo(serverClock, hold);
    Read rest = read(*reader, 12 * kBlock, 3 * kChunkSize, kMiB, realClock(), milliseconds(20'000));
    EXPECT_TRUE(rest.bytes == expected(inode, 12 * kBlock, 3 * kChunkSize));
    reader->stopPrefetch();
  }
}

TEST_F(FileReaderQarLocationsAheadTest, AQueryAheadOnAnotherWorkerHoldsUpNeitherInvalidationsNorReads) {
  startWorld(3);
  const uint32_t a = createFile("aside-overtaken-a", 4 * kChunkSize, Layout::kStandard);
  const uint32_t b = createFile("aside-overtaken-b", 4 * kChunkSize, Layout::kStandard);
  // Invalidations may wait for streams (the chunkservers answer at once) but would time out waiting
  // for the held master answer.
  auto reader = makeReader(a, 1, realClock(), [](FileReaderQar::Options& o) { o.requestTimeout = milliseconds(3000); });
  ChunkQueries queries(*world_, a);
  world_->master()->script().addWhen(
      op::kReadChunk, [a](const RequestView& r) { return r.inode == a && r.chunkIndex == 1u; },
      ScriptAction::delayed(milliseconds(6000)));
  ASSERT_TRUE(read(*reader, 0, 12 * kBlock, 3 * kMiB).bytes == expected(a, 0, 12 * kBlock));
  ASSERT_TRUE(queries.waitFor(1, milliseconds(5000))) << "chunk 1 was not located ahead";
  ASSERT_EQ(world_->files().exchangeData(a, b), 0);
  EXPECT_NO_THROW(reader->invalidateAll());
  // Chunk 1's read asks the master itself rather than wait for the answer held back.
  Read got = read(*reader, 0, 2 * kChunkSize, 0);
  EXPECT_TRUE(got.bytes == expected(b, 0, 2 * kChunkSize)) << "stale bytes served";
  EXPECT_EQ(queries.asked().count(1), 2u);
  reader->stopPrefetch();
}

TEST_F(FileReaderQarLocationsAheadTest, AFailedQueryOrALostServerAheadOnAnotherWorkerFailsOnlyWhatItMust) {
  struct AheadCase {
    std::string name;
    std::vector<size_t> lost;  // of chunk 1's copies on servers 3 and 4 (chunk 2's on 3 and 5)
    bool failFirstQuery;       // chunk 1's first master query answered with a status
    bool nextChunkReadable;
  };
  const std::vector<AheadCase> cases = {
      {"the query ahead failed", {}, true, true},
      {"one copy lost: the other serves chunk 1", {3}, false, true},
      {"both copies lost: chunk 1 fails as any read of it would", {3, 4}, false, false},
  };
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    startWorld(3);
    std::vector<uint8_t> bytes = ChunkContents::generateBytes(static_cast<uint32_t>(3 * kChunkSize), 93);
    const uint32_t inode = world_->createFile("aside-lost", bytes,
                                              {TestWorld::standardCopies({0}), TestWorld::standardCopies({3, 4}),
                                               TestWorld::standardCopies({3, 5})});
    auto span = [&](uint64_t offset, uint64_t size) {
      return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
    };
    {
      ChunkQueries queries(*world_, inode);
      if (c.failFirstQuery) {
        world_->master()->script().addWhen(
            op::kReadChunk, [inode](const RequestView& r) { return r.inode == inode && r.chunkIndex == 1u; },
            ScriptAction::withStatus(3));
      }
      for (size_t server : c.lost) world_->chunkserver(server).stop();
      auto reader = makeReader(inode);
      ASSERT_TRUE(read(*reader, 0, 12 * kBlock, 3 * kMiB).bytes == span(0, 12 * kBlock));
      // The workers meet the failure ahead, before any read needs chunk 1.
      ASSERT_TRUE(queries.waitFor(1, milliseconds(10'000)));
      EXPECT_TRUE(read(*reader, 12 * kBlock, 4 * kBlock, kMiB).bytes == span(12 * kBlock, 4 * kBlock));
      if (c.nextChunkReadable) {
        Read next = read(*reader, kChunkSize, kChunkSize, kMiB, realClock(), milliseconds(20'000));
        EXPECT_TRUE(next.bytes == span(kChunkSize, kChunkSize));
      } else {
        EXPECT_THROW(read(*reader, kChunkSize, kChunkSize, 0), Exception);
      }
      Read last = read(*reader, 2 * kChunkSize, kChunkSize, 0, realClock(), milliseconds(20'000));
      EXPECT_TRUE(last.bytes == span(2 * kChunkSize, kChunkSize));
      if (c.failFirstQuery) EXPECT_GE(queries.asked().count(1), 2u) << "the failed answer was kept";
      reader->stopPrefetch();
    }
    stopWorld();
  }
}

}  // namespace
}  // namespace qar::file_reader_test
