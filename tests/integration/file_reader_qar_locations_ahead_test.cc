// The master queries a chunkserver file reader's read-ahead makes for the chunks after the next one:
// they run while the reader is free, so that neither reads nor invalidations wait for them, an answer
// an invalidation overtook is never used, and a failed one costs nothing but a query more later.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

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
    // time out), but within the master client's time-out (5 s): an answer that never came could not
    // be used, and the check of stale bytes below could not fail.
    world_->master()->script().addWhen(
        op::kReadChunk, [a](const RequestView& r) { return r.inode == a && r.chunkIndex == 2u; },
        ScriptAction::delayed(milliseconds(3500)));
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

}  // namespace
}  // namespace qar::file_reader_test
