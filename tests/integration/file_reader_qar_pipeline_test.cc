// The read pipeline of chunkserver file readers: stripes that arrived are handed over together, the
// next chunk's stream is opened while the current chunk is still being read ahead, and neither may
// change a byte a read returns, also when the file changes, a server is lost or many threads read.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"

namespace qar::file_reader_test {
namespace {

class FileReaderQarPipelineTest : public FileReaderFixture {
 protected:
  // Starts the world with chunkservers whose held-back blocks wait on the returned manual clock, and
  // a hard read time-out long enough that a read waits for them rather than giving up.
  ManualClock& startWorldWithServerClock() {
    ManualClock& serverClock = newClock();
    chunkserverClock_ = &serverClock;
    startWorld(0, [](Configuration& configuration) {
      configuration.csHardReadTimeout = std::chrono::milliseconds(60'000);
    });
    return serverClock;
  }
};

// Drives read-ahead steps (as a prefetch worker does) until `done` or no step is left; false when the
// step limit came first.
bool prefetchUntil(FileReaderQar& reader, const std::function<bool()>& done) {
  for (int step = 0; step < 200; ++step) {
    if (done()) return true;
    if (!reader.doPrefetch(std::chrono::seconds(5))) return done();
  }
  return done();
}

// Clears the faults of every chunkserver of the world when asked and when it goes, however a test
// or a case ends.
struct FaultsCleared {
  TestWorld& world;
  void clear() {
    for (size_t server = 0; server < world.chunkserverCount(); ++server) world.chunkserver(server).clearFaults();
  }
  ~FaultsCleared() { clear(); }
};

TEST_F(FileReaderQarPipelineTest, AHandOverTakesTheStripeWaitedForAndOnlyArrivedOnesInOrder) {
  startWorld();
  std::vector<uint8_t> bytes = ChunkContents::generateBytes(static_cast<uint32_t>(kChunkSize), 77);
  const uint32_t inode = world_->createFile("batch", bytes, {TestWorld::standardCopies({0})});
  QarReadChunkResponse reply = master_->readChunk(inode, 0);
  // How many stripes arrived behind the first is up to the network; the order, the bound, the bytes
  // and what stays requested are not.
  for (uint32_t maxBlocks : {64u, 3u, 1u}) {
    SCOPED_TRACE("at most " + std::to_string(maxBlocks) + " blocks");
    FileReaderQar::Stream stream(0, ChunkInfo{reply.chunkId, reply.chunkVersion, reply.locations},
                                 stripeReaderOptions(configuration()), readResources_.get(), realClock());
    stream.prepareForReadingBlock(6, 14, 4);  // stripes 6 to 13
    stream.flushPendingRequests(Timeout(milliseconds(5000)));
    uint32_t next = 6;
    while (next < 14) {
      FileReaderQar::Stripes stripes = stream.readArrivedStripes(Timeout(milliseconds(5000)), maxBlocks);
      ASSERT_GE(stripes.size(), 1u);
      ASSERT_LE(stripes.size(), maxBlocks);
      for (Stripe& stripe : stripes) {
        ASSERT_EQ(stripe.size(), 1u);
        const DataCacheBlock& block = stripe[0];
        ASSERT_EQ(block.blockIndex, next);
        ASSERT_EQ(block.sizeInBlock, kBlock);
        EXPECT_EQ(std::memcmp(block.data(), bytes.data() + next * kBlock, kBlock), 0) << "block " << next;
        ++next;
      }
      EXPECT_EQ(stream.getRequestedBlockRange(), std::make_pair(next, 14u));
    }
    EXPECT_FALSE(stream.hasBlocksRequested());
    stream.endSession();
  }
}

TEST_F(FileReaderQarPipelineTest, AReadOfAnotherChunkCompletesWhileReadAheadWaitsForASlowStream) {
  // The chunkservers hold back one block of chunk 0 until the test moves their clock: the read-ahead
  // step that asks for it waits on chunk 0's stream for as long as the test wants.
  ManualClock& serverClock = startWorldWithServerClock();
  struct SlowCase {
    Layout layout;
    uint32_t slowPartBlock;  // the part block holding chunk block 12
  };
  for (SlowCase c : {SlowCase{Layout::kStandard, 12}, SlowCase{Layout::kStripe42, 3}}) {
    SCOPED_TRACE(layoutName(c.layout));
    const uint32_t inode = createFile("slow-" + layoutName(c.layout), 3 * kChunkSize, c.layout);
    const uint64_t slowChunk = master_->readChunk(inode, 0).chunkId;
    // Every holder of a part of chunk 0, the standby ones too, holds back that block each time it is
    // asked for, until the faults are cleared and the clock moves.
    const std::chrono::hours hold(1);
    for (size_t server = 0; server < world_->chunkserverCount(); ++server) {
      world_->chunkserver(server).addFault(
          testbed::ChunkFault::slow(hold),
          [&](const testbed::RequestView& view) { return view.chunkId == slowChunk && view.block == c.slowPartBlock; },
          testbed::FaultScript::kForever);
    }
    auto reader = makeReader(inode);
    ASSERT_TRUE(read(*reader, 0, 12 * kBlock, 0).bytes == expected(inode, 0, 12 * kBlock));
    reader->requestPrefetch(12 * kBlock, kMiB);
    std::atomic<bool> stepDone{false};
    bool stepResult = false;
    std::string stepFailure;
    std::thread step([&] {
      try {
        stepResult = reader->doPrefetch(std::chrono::seconds(60));
      } catch (const Exception& e) {
        stepFailure = e.what();
      }
      stepDone = true;
    });
    // The step sent its request for the held-back block: it now waits on chunk 0's stream.
    const bool askedFor = serverClock.waitForBlockedUntil(serverClock.now() + hold, 1);
    EXPECT_TRUE(askedFor) << "the held-back block was never asked for";
    if (askedFor) {
      // A read of chunk 1 needs a master query and a stream of its own, neither of which waits for chunk 0.
      try {
        Read got = read(*reader, kChunkSize + kBlock, 3 * kBlock, 0, realClock(), milliseconds(10'000));
        EXPECT_TRUE(got.bytes == expected(inode, kChunkSize + kBlock, 3 * kBlock));
      } catch (const Exception& e) {
        ADD_FAILURE() << "the read of chunk 1 waited for chunk 0's stream: " << e.what();
      }
      EXPECT_FALSE(stepDone) << "the read-ahead step ended before the held-back block was let go";
    }
    // Let the step go and join it on every way on: a thread left joinable would abort the binary.
    for (size_t server = 0; server < world_->chunkserverCount(); ++server) world_->chunkserver(server).clearFaults();
    serverClock.advance(2 * hold);
    step.join();
    if (!askedFor) return;
    EXPECT_EQ(stepFailure, "");
    EXPECT_TRUE(stepResult);
    // What the step fetched is exact, and so is the rest of the file.
    EXPECT_TRUE(read(*reader, 12 * kBlock, 3 * kChunkSize, 0).bytes ==
                expected(inode, 12 * kBlock, 3 * kChunkSize));
    reader->stopPrefetch();
  }
}

TEST_F(FileReaderQarPipelineTest, TheNextChunksStreamIsOpenedAheadAndTheBoundaryCostsNoQuery) {
  startWorld();
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    SCOPED_TRACE(layoutName(layout));
    const uint32_t inode = createFile("ahead-" + layoutName(layout), 3 * kChunkSize, layout);
    // A manual clock: nothing held expires while the test runs, however slowly.
    ManualClock& clock = newClock();
    auto reader = makeReader(inode, 1, clock);
    // A sequential reader near the end of chunk 0: its read-ahead range reaches into chunk 1.
    ASSERT_TRUE(read(*reader, 0, 12 * kBlock, kMiB, clock).bytes == expected(inode, 0, 12 * kBlock));
    const size_t queriesBefore = readChunkQueries();
    const uint64_t streamsBefore = counter("FileReaderQar.streams.created");
    // The read-ahead steps alone ask the master for chunk 1 and open its stream.
    ASSERT_TRUE(prefetchUntil(*reader, [&] { return readChunkQueries() > queriesBefore; }));
    EXPECT_EQ(counter("FileReaderQar.streams.created"), streamsBefore + 1);
    EXPECT_GT(reader->getInfo().requestedBlocks + reader->getInfo().readyBlocks, 4u);
    prefetchUntil(*reader, [] { return false; });
    EXPECT_EQ(readChunkQueries() - queriesBefore, 1u);
    const uint64_t missesBefore = counter("FileReaderQar.blocks.prefetch-miss");
    const uint64_t hitsBefore = counter("FileReaderQar.blocks.prefetch-hit");
    Read got = read(*reader, 12 * kBlock, kChunkSize, 0, clock);
    EXPECT_TRUE(got.bytes == expected(inode, 12 * kBlock, kChunkSize));
    // The read across the boundary found all of its 16 blocks held and asked the master nothing.
    EXPECT_EQ(readChunkQueries() - queriesBefore, 1u);
    EXPECT_EQ(counter("FileReaderQar.blocks.prefetch-miss"), missesBefore);
    EXPECT_EQ(counter("FileReaderQar.blocks.prefetch-hit"), hitsBefore + 16);
  }
}

TEST_F(FileReaderQarPipelineTest, ReadAheadOpensStreamsSeveralChunksAheadWithinTheStreamLimitAndSkipsNoBlock) {
  startWorld();
  // The range of a read ending at block 12 of chunk 0 with 3 MiB of read-ahead: blocks 12 to 15 of
  // chunk 0, chunks 1 and 2 whole, blocks 0 to 11 of chunk 3.
  constexpr uint64_t kRangeBlocks = 3 * kMiB / kBlock;
  // A window of 0 keeps one stripe request in flight per stream: every hand-over takes all that its
  // stream asked for, so that the stream of a chunk the range still reaches is idle whenever the next
  // chunk's opens, which a wider window leaves to how fast the blocks come.
  struct StreamsCase {
    uint32_t limit;
    std::optional<uint32_t> window;
  };
  int n = 0;
  for (StreamsCase c : {StreamsCase{5, std::nullopt}, StreamsCase{2, std::nullopt}, StreamsCase{5, 0u},
                        StreamsCase{2, 0u}}) {
    const uint32_t limit = c.limit;
    for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
      SCOPED_TRACE(layoutName(layout) + ", at most " + std::to_string(limit) + " streams" +
                   (c.window ? ", window " + std::to_string(*c.window) : ""));
      const uint32_t inode = createFile("deep-ahead" + std::to_string(++n), 5 * kChunkSize, layout);
      ManualClock& clock = newClock();
      auto reader = makeReader(inode, 1, clock, [c](FileReaderQar::Options& options) {
        options.maxStreamsPerDescriptor = c.limit;
        if (c.window) options.readWindow.minimum = options.readWindow.maximum = *c.window;
      });
      ASSERT_TRUE(read(*reader, 0, 12 * kBlock, 3 * kMiB, clock).bytes == expected(inode, 0, 12 * kBlock));
      ASSERT_EQ(reader->getInfo().prefetchSize, 3 * kMiB);
      const size_t queriesBefore = readChunkQueries();
      const uint64_t streamsBefore = counter("FileReaderQar.streams.created");
      int steps = 0;
      while (steps < 400 && reader->doPrefetch(std::chrono::seconds(5))) {
        ++steps;
        ASSERT_LE(reader->getInfo().streams, limit) << "after step " << steps;
      }
      ASSERT_LT(steps, 400);
      // Every block of the range was requested and is held, none past it; each chunk's locations were
      // asked for once and each chunk's stream opened once.
      const FileReaderInfo info = reader->getInfo();
      EXPECT_EQ(info.readyBlocks, kRangeBlocks);
      EXPECT_EQ(info.requestedBlocks, 0u);
      EXPECT_EQ(readChunkQueries() - queriesBefore, 3u);
      EXPECT_EQ(counter("FileReaderQar.streams.created") - streamsBefore, 3u);
      const uint64_t missesBefore = counter("FileReaderQar.blocks.prefetch-miss");
      const uint64_t hitsBefore = counter("FileReaderQar.blocks.prefetch-hit");
      Read got = read(*reader, 12 * kBlock, 3 * kMiB, 0, clock);
      EXPECT_TRUE(got.bytes == expected(inode, 12 * kBlock, 3 * kMiB));
      EXPECT_EQ(counter("FileReaderQar.blocks.prefetch-miss"), missesBefore);
      EXPECT_EQ(counter("FileReaderQar.blocks.prefetch-hit"), hitsBefore + kRangeBlocks);
    }
  }
}

// A read of block 0 of one chunk that every chunkserver holds back (on the servers' manual clock)
// until end() or the end of the object: the read keeps its chunk's stream busy meanwhile. However a
// test ends, the block is let go and the reader's clock moved past the read's deadline before the
// read is waited for, so that a failed assertion never leaves the binary waiting on clocks nobody
// moves any more.
class HeldBackRead {
 public:
  static constexpr std::chrono::hours kHold{1};

  HeldBackRead(TestWorld& world, uint64_t chunkId, ManualClock& serverClock, ManualClock& readerClock,
               std::function<std::vector<uint8_t>()> read)
      : faults_{world}, serverClock_(serverClock), readerClock_(readerClock) {
    for (size_t server = 0; server < world.chunkserverCount(); ++server) {
      world.chunkserver(server).addFault(
          testbed::ChunkFault::slow(kHold),
          [chunkId](const testbed::RequestView& view) { return view.chunkId == chunkId && view.block == 0; },
          testbed::FaultScript::kForever);
    }
    read_ = std::async(std::launch::async, std::move(read));
  }
  ~HeldBackRead() {
    letGo();
    readerClock_.advance(std::chrono::seconds(10));
  }
  HeldBackRead(const HeldBackRead&) = delete;
  HeldBackRead& operator=(const HeldBackRead&) = delete;

  // Whether the held-back block was asked for (with the suite's patience): the read's stream is busy.
  bool held() { return serverClock_.waitForBlockedUntil(serverClock_.now() + kHold, 1); }
  bool ended() { return read_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Lets the block go; the read's bytes, or nothing if the read did not end within 10 s.
  std::optional<std::vector<uint8_t>> end() {
    letGo();
    if (read_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return read_.get();
  }

 private:
  void letGo() {
    faults_.clear();
    serverClock_.advance(2 * kHold);
  }

  FaultsCleared faults_;
  ManualClock& serverClock_;
  ManualClock& readerClock_;
  // Last: its destructor waits for the read only once the destructor above has let the block go.
  std::future<std::vector<uint8_t>> read_;
};

// A concurrent read holds the stream of the file's last chunk, busy while its block is held back at
// the chunkservers, and a sequential read leaves its own stream idle with the read-ahead range still
// in its chunk: with a limit of two streams there is no room for the next chunk's stream ahead. It is
// held back while the read-ahead is in the read's chunk; once the read-ahead leaves that chunk, the
// idle stream, no longer reached, goes, though the busy one is farther, and the next chunk's stream
// opens within the limit. The busy one is left to its read, which ends with exact bytes once its
// block comes.
TEST_F(FileReaderQarPipelineTest, AStreamOpenedAheadMakesAnIdleStreamGoAndLeavesTheBusyOneWithinTheLimit) {
  ManualClock& serverClock = startWorldWithServerClock();
  constexpr uint32_t kLimit = 2;
  constexpr uint32_t kBusyChunk = 5;
  const uint32_t inode = createFile("limit-busy", 6 * kChunkSize, Layout::kStandard);
  ManualClock& clock = newClock();
  // A window of 0 keeps one stripe request in flight per stream: the step's hand-over takes all that
  // the read's stream asked for, so that the stream is idle when the next chunk's opens.
  std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock, [](FileReaderQar::Options& options) {
    options.maxStreamsPerDescriptor = kLimit;
    options.readWindow.minimum = options.readWindow.maximum = 0;
  });
  HeldBackRead busy(*world_, master_->readChunk(inode, kBusyChunk).chunkId, serverClock, clock,
                    [reader, &clock] { return read(*reader, kBusyChunk * kChunkSize, kBlock, 0, clock).bytes; });
  const bool asked = busy.held();
  EXPECT_TRUE(asked) << "the held-back block was never asked for";
  if (asked) {
    EXPECT_TRUE(read(*reader, 0, 12 * kBlock, 3 * kMiB, clock).bytes == expected(inode, 0, 12 * kBlock));
    EXPECT_EQ(reader->getInfo().streams, 2u) << "the busy stream and the read's own";
    const uint64_t created = counter("FileReaderQar.streams.created");
    // The steps that read ahead in the read's chunk keep its stream; the one that leaves the chunk
    // opens the next chunk's.
    for (int step = 0; step < 16 && counter("FileReaderQar.streams.created") == created; ++step) {
      ASSERT_TRUE(reader->doPrefetch(std::chrono::seconds(5))) << "step " << step;
      ASSERT_LE(reader->getInfo().streams, kLimit) << "after step " << step;
    }
    // One stream was built (the next chunk's) and the count stayed at the limit: the busy stream
    // cannot have gone, so the read's idle one did.
    EXPECT_EQ(counter("FileReaderQar.streams.created"), created + 1);
    EXPECT_EQ(reader->getInfo().streams, kLimit);
    EXPECT_FALSE(busy.ended()) << "the busy read ended before its block was let go";
  }
  reader->stopPrefetch();
  std::optional<std::vector<uint8_t>> busyBytes = busy.end();
  ASSERT_TRUE(busyBytes.has_value()) << "the busy read never ended";
  EXPECT_TRUE(*busyBytes == expected(inode, kBusyChunk * kChunkSize, kBlock));
  EXPECT_TRUE(read(*reader, 12 * kBlock, 3 * kMiB, 0, clock).bytes == expected(inode, 12 * kBlock, 3 * kMiB));
}

// Past the limit of one stream, two idle streams that the read-ahead range still reaches: one of the
// chunk a read-ahead step serves, behind the next chunk, and one of a chunk ahead of it. The step's
// stream ahead for the next chunk may take only the place of one further ahead, and that would not
// make room, since the one behind stays: the stream ahead is refused, and a refused stream ahead
// drops no stream, so that the step opens no stream and both stay. The streams pass the limit while a
// read of the chunk ahead holds its stream busy, so that the read of the first chunk finds no idle
// stream to make room with. The window is 0, so that every stream is idle after a hand-over.
TEST_F(FileReaderQarPipelineTest, AStreamAheadWithoutRoomDropsNoStreamFurtherAhead) {
  ManualClock& serverClock = startWorldWithServerClock();
  constexpr uint32_t kAheadChunk = 2;
  const uint32_t inode = createFile("no-room-ahead", 4 * kChunkSize, Layout::kStandard);
  ManualClock& clock = newClock();
  std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock, [](FileReaderQar::Options& options) {
    options.maxStreamsPerDescriptor = 1;
    options.readWindow.minimum = options.readWindow.maximum = 0;
  });
  // Lives to the end: its destructor moves the reader's clock, which would expire the idle streams.
  HeldBackRead ahead(*world_, master_->readChunk(inode, kAheadChunk).chunkId, serverClock, clock,
                     [reader, &clock] { return read(*reader, kAheadChunk * kChunkSize, kBlock, 0, clock).bytes; });
  ASSERT_TRUE(ahead.held()) << "the held-back block was never asked for";
  // Blocks 0 to 10 and the first byte of block 11, which stays held.
  ASSERT_TRUE(read(*reader, 0, 11 * kBlock + 1, 0, clock).bytes == expected(inode, 0, 11 * kBlock + 1));
  ASSERT_EQ(reader->getInfo().streams, 2u) << "the busy stream and the read's own";
  std::optional<std::vector<uint8_t>> aheadBytes = ahead.end();
  ASSERT_TRUE(aheadBytes.has_value()) << "the read ahead never ended";
  EXPECT_TRUE(*aheadBytes == expected(inode, kAheadChunk * kChunkSize, kBlock));
  // From held block 11, which starts the read-ahead range at block 12 and reaches both streams' chunks.
  ASSERT_TRUE(read(*reader, 11 * kBlock, kBlock, 3 * kMiB, clock).bytes == expected(inode, 11 * kBlock, kBlock));
  ASSERT_EQ(reader->getInfo().streams, 2u);
  ASSERT_EQ(reader->getInfo().requestedBlocks, 0u) << "both streams idle";

  const uint64_t created = counter("FileReaderQar.streams.created");
  // Takes block 12 from the first chunk's stream, then finds no room for chunk 1's stream.
  ASSERT_TRUE(reader->doPrefetch(std::chrono::seconds(5)));
  EXPECT_EQ(reader->getInfo().readyBlocks, 1u);
  EXPECT_EQ(counter("FileReaderQar.streams.created"), created);
  EXPECT_EQ(reader->getInfo().streams, 2u) << "the stream ahead went though no stream was opened";
  reader->stopPrefetch();
  EXPECT_TRUE(read(*reader, 12 * kBlock, 3 * kMiB, 0, clock).bytes == expected(inode, 12 * kBlock, 3 * kMiB));
}

// A read that misses a block of the read-ahead range has only got there before the read-ahead: while it
// waits for the block on its chunk's stream, a read-ahead step still hands over what another stream
// of the range has requested, rather than find the read-ahead stopped and leave its worker to sleep
// until the read ends. The read here waits for block 0 of chunk 1, held back at the chunkservers, with
// chunk 0's stream still in flight for the read-ahead behind it. An empty range holds no block, even
// where it lies inside the block missed: a read that ended there without read-ahead and continues
// into a block no longer held stops the read-ahead, as a step would not read ahead into it either.
TEST_F(FileReaderQarPipelineTest, ReadAheadGoesOnWhileAReadWaitsForABlockOfItsRange) {
  ManualClock& serverClock = startWorldWithServerClock();
  constexpr uint32_t kWaitedChunk = 1;
  struct Case {
    std::string name;
    // The range is left empty at waitedAt, inside the waited block, rather than over it.
    bool emptyRange;
    uint64_t waitedAt;  // from the start of the waited chunk
    uint64_t waitedSize;
  };
  const std::vector<Case> cases = {
      {"a range over the block", false, 0, kBlock},
      {"an empty range inside the block", true, 100, 100},
  };
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t inode = createFile("ahead-beside-a-read-" + std::to_string(++fileNumber), 3 * kChunkSize,
                                      Layout::kStandard);
    ManualClock& clock = newClock();
    // A fixed window of 4 leaves requests of chunk 0 in flight after a read of its first 4 blocks.
    std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock, [](FileReaderQar::Options& options) {
      options.readWindow.minimum = options.readWindow.maximum = 4;
    });
    ASSERT_TRUE(read(*reader, 0, 4 * kBlock, 3 * kMiB, clock).bytes == expected(inode, 0, 4 * kBlock));
    const uint64_t waitedOffset = kWaitedChunk * kChunkSize + c.waitedAt;
    if (c.emptyRange) {
      // Ends without read-ahead where the waited read starts; the block it ended in goes again.
      const uint64_t before = kWaitedChunk * kChunkSize;
      ASSERT_TRUE(read(*reader, before, c.waitedAt, 0, clock).bytes == expected(inode, before, c.waitedAt));
      reader->invalidateRange(before, 1);
      ASSERT_EQ(reader->getInfo().prefetchOffset, waitedOffset);
      ASSERT_EQ(reader->getInfo().prefetchSize, 0u);
    }
    ASSERT_GT(reader->getInfo().requestedBlocks, 0u);
    ASSERT_EQ(reader->getInfo().readyBlocks, 0u);
    // Its block is asked for only by its own stripe read, so that it is held back while that read
    // keeps chunk 1's stream busy.
    HeldBackRead waiting(*world_, master_->readChunk(inode, kWaitedChunk).chunkId, serverClock, clock,
                         [reader, &clock, waitedOffset, size = c.waitedSize] {
                           return read(*reader, waitedOffset, size, 0, clock).bytes;
                         });
    ASSERT_TRUE(waiting.held()) << "the held-back block was never asked for";
    const uint64_t prefetched = counter("FileReaderQar.stripes.prefetched.total");
    if (c.emptyRange) {
      EXPECT_FALSE(reader->doPrefetch(std::chrono::seconds(5))) << "the read-ahead went on for an empty range";
      EXPECT_EQ(counter("FileReaderQar.stripes.prefetched.total"), prefetched);
      EXPECT_EQ(reader->getInfo().readyBlocks, 0u) << "a block of chunk 0 was handed over";
    } else {
      EXPECT_TRUE(reader->doPrefetch(std::chrono::seconds(5))) << "the read-ahead stopped for a read of its range";
      EXPECT_EQ(counter("FileReaderQar.stripes.prefetched.total"), prefetched + 1);
      EXPECT_GT(reader->getInfo().readyBlocks, 0u) << "no block of chunk 0 was handed over";
    }
    EXPECT_FALSE(waiting.ended()) << "the waiting read ended before its block was let go";
    std::optional<std::vector<uint8_t>> waited = waiting.end();
    ASSERT_TRUE(waited.has_value()) << "the waiting read never ended";
    EXPECT_TRUE(*waited == expected(inode, waitedOffset, c.waitedSize));
    reader->stopPrefetch();
    EXPECT_TRUE(read(*reader, 4 * kBlock, 12 * kBlock, 0, clock).bytes == expected(inode, 4 * kBlock, 12 * kBlock));
  }
}

// A sequential reader goes through five chunks, with read-ahead, within a limit of streams that leaves
// no room for a stream opened ahead beside the one it reads in (a limit of one, or two with a read of
// another chunk holding that chunk's stream busy throughout). A stream dropped while the read-ahead
// still needs it is built again at once, at the cost of a chunkserver connection: every chunk's stream
// is built once, and the count never passes the limit, between reads and read-ahead steps alike. The
// window is 0, so that the stream read in is idle after every hand-over: with requests still in flight
// no stream is idle, and a stream ahead then opens past the limit, as it always has.
TEST_F(FileReaderQarPipelineTest, ASequentialReaderWithoutRoomForAStreamAheadBuildsEachChunksStreamOnce) {
  ManualClock& serverClock = startWorldWithServerClock();
  constexpr uint32_t kReadChunks = 5;
  constexpr uint32_t kBusyChunk = kReadChunks;
  struct RoomCase {
    Layout layout;
    uint32_t limit;
    bool busyRead;
  };
  int n = 0;
  for (RoomCase c : {RoomCase{Layout::kStandard, 2, true}, RoomCase{Layout::kStripe42, 2, true},
                     RoomCase{Layout::kStandard, 1, false}, RoomCase{Layout::kStripe42, 1, false}}) {
    SCOPED_TRACE(layoutName(c.layout) + ", at most " + std::to_string(c.limit) + " streams" +
                 (c.busyRead ? ", a busy read" : ""));
    // The busy read's chunk follows those read; without it the file ends where the reads do.
    const uint32_t inode = createFile("room" + std::to_string(++n), (kReadChunks + (c.busyRead ? 1 : 0)) * kChunkSize,
                                      c.layout);
    ManualClock& clock = newClock();
    std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock, [c](FileReaderQar::Options& options) {
      options.maxStreamsPerDescriptor = c.limit;
      options.readWindow.minimum = options.readWindow.maximum = 0;
    });
    std::optional<HeldBackRead> busy;
    if (c.busyRead) {
      busy.emplace(*world_, master_->readChunk(inode, kBusyChunk).chunkId, serverClock, clock,
                   [reader, &clock] { return read(*reader, kBusyChunk * kChunkSize, kBlock, 0, clock).bytes; });
      ASSERT_TRUE(busy->held()) << "the held-back block was never asked for";
    }
    const uint64_t created = counter("FileReaderQar.streams.created");
    size_t mostStreams = 0;
    for (uint64_t offset = 0; offset < kReadChunks * kChunkSize; offset += 4 * kBlock) {
      ASSERT_TRUE(read(*reader, offset, 4 * kBlock, kMiB, clock).bytes == expected(inode, offset, 4 * kBlock))
          << "at " << offset;
      mostStreams = std::max(mostStreams, reader->getInfo().streams);
      for (int step = 0; step < 64 && reader->doPrefetch(std::chrono::seconds(5)); ++step) {
        mostStreams = std::max(mostStreams, reader->getInfo().streams);
      }
    }
    EXPECT_EQ(counter("FileReaderQar.streams.created") - created, kReadChunks);
    EXPECT_LE(mostStreams, c.limit);
    if (busy) {
      EXPECT_FALSE(busy->ended()) << "the busy read ended before its block was let go";
      reader->stopPrefetch();
      std::optional<std::vector<uint8_t>> busyBytes = busy->end();
      ASSERT_TRUE(busyBytes.has_value()) << "the busy read never ended";
      EXPECT_TRUE(*busyBytes == expected(inode, kBusyChunk * kChunkSize, kBlock));
    }
  }
}

TEST_F(FileReaderQarPipelineTest, ASequentialReaderWithAWidenedWindowReadsFurtherAheadAndOthersDoNot) {
  startWorld();
  // Holes: reads cost no chunkserver traffic, only the measured bandwidth counts.
  const uint32_t inode = createFile("deep", kChunkSize, Layout::kStandard, {0});
  ASSERT_EQ(world_->files().setLength(inode, 200 * kMiB), 0);
  const uint64_t perSlot = FileReaderQar::kSequentialReadAheadPerWindowSlot;
  struct DepthCase {
    std::string name;
    // Reads after the 16 MiB that widen the window: (offset, size).
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    uint64_t readAhead;  // asked for on every read
    bool deeper;         // the range is the window's depth, not the clamped request
  };
  const std::vector<DepthCase> cases = {
      {"continuing", {{16 * kMiB, kBlock}}, 4096, true},
      {"continuing near the end: cut at the file's end", {{200 * kMiB - 3 * kMiB - kBlock, kBlock}}, 4096, true},
      {"after three jumps in a row", {{100 * kMiB, 4096}, {50 * kMiB, 4096}, {150 * kMiB, 4096}}, 4096, false},
      {"without read-ahead", {{16 * kMiB, kBlock}}, 0, false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock& clock = newClock();
    auto reader = makeReader(inode, 1, clock);
    // 16 MiB within the meter's minimum span: a window above its minimum.
    ASSERT_EQ(read(*reader, 0, 16 * kMiB, 4096, clock).bytes.size(), 16 * kMiB);
    uint64_t end = 16 * kMiB;
    for (auto [offset, size] : c.reads) {
      ASSERT_EQ(read(*reader, offset, size, c.readAhead, clock).bytes.size(), size);
      end = offset + size;
    }
    const FileReaderInfo info = reader->getInfo();
    ASSERT_GT(info.readWindow, 4u);
    EXPECT_EQ(info.prefetchOffset, end);
    const uint64_t clamped = c.readAhead == 0 ? 0 : kMiB;
    const uint64_t want = c.deeper ? std::min(info.readWindow * perSlot, 200 * kMiB - end) : clamped;
    EXPECT_EQ(info.prefetchSize, want);
    // A deeper range is one that the clamped request alone would not give.
    if (c.deeper) {
      EXPECT_GT(want, kMiB);
    }
  }
}

TEST_F(FileReaderQarPipelineTest, AChangedFileIsReadAfreshAfterItsInvalidationEvenWithTheNextChunkPrefetched) {
  startWorld();
  struct ChangeCase {
    std::string name;
    // Changes file `a` at the master as another client would (b: a file of other bytes); returns
    // the bytes file `a` then holds.
    std::function<std::vector<uint8_t>(uint32_t a, uint32_t b)> change;
    std::function<void(FileReaderQar&)> invalidate;
  };
  const std::vector<ChangeCase> cases = {
      {"rewritten (data exchanged)",
       [&](uint32_t a, uint32_t b) {
         EXPECT_EQ(world_->files().exchangeData(a, b), 0);
         return contents(b);
       },
       [](FileReaderQar& reader) { reader.invalidateAll(); }},
      {"truncated into chunk 1",
       [&](uint32_t a, uint32_t) {
         const uint64_t length = kChunkSize + 3 * kBlock + 100;
         EXPECT_EQ(world_->files().setLength(a, length), 0);
         std::vector<uint8_t> bytes = contents(a);
         bytes.resize(length);
         return bytes;
       },
       [](FileReaderQar& reader) { reader.invalidateAll(); }},
  };
  // With 1 MiB of read-ahead blocks of chunk 1 are held; with 3 MiB blocks of chunk 2 as well, whose
  // stream was opened two chunks ahead.
  struct DepthCase {
    uint64_t readAhead;
    uint64_t heldAbove;
  };
  int n = 0;
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    for (const ChangeCase& c : cases) {
      for (DepthCase depth : {DepthCase{kMiB, 4}, DepthCase{3 * kMiB, 4 + kChunkSize / kBlock}}) {
        SCOPED_TRACE(layoutName(layout) + ": " + c.name + ", read-ahead " + std::to_string(depth.readAhead));
        const uint32_t a = createFile("changed-a" + std::to_string(++n), 3 * kChunkSize, layout);
        const uint32_t b = createFile("changed-b" + std::to_string(n), 3 * kChunkSize, layout);
        auto reader = makeReader(a);
        ASSERT_TRUE(read(*reader, 0, 12 * kBlock, depth.readAhead).bytes == expected(a, 0, 12 * kBlock));
        ASSERT_TRUE(prefetchUntil(*reader, [&] { return reader->getInfo().readyBlocks > depth.heldAbove; }));
        const std::vector<uint8_t> now = c.change(a, b);
        c.invalidate(*reader);
        const uint64_t offset = 12 * kBlock;
        const uint64_t size = 2 * kChunkSize;
        Read got = read(*reader, offset, size, kMiB);
        const std::vector<uint8_t> want(now.begin() + std::min<uint64_t>(offset, now.size()),
                                        now.begin() + std::min<uint64_t>(offset + size, now.size()));
        EXPECT_EQ(got.bytes.size(), want.size());
        EXPECT_TRUE(got.bytes == want) << "stale bytes served";
      }
    }
  }
}

TEST_F(FileReaderQarPipelineTest, AServerLostWhileTheNextChunksStreamOpensFailsOnlyWhatItMust) {
  struct LostCase {
    std::string name;
    std::vector<size_t> lost;  // of chunk 1's copies on servers 3 and 4 (chunk 2's on 3 and 5)
    bool nextChunkReadable;
  };
  const std::vector<LostCase> cases = {
      {"one copy lost: the other serves chunk 1", {3}, true},
      {"both copies lost: chunk 1 fails as any read of it would", {3, 4}, false},
  };
  // With 3 MiB of read-ahead chunk 2's stream is opened two chunks ahead, on a lost server first.
  for (uint64_t readAhead : {kMiB, 3 * kMiB}) {
    for (const LostCase& c : cases) {
      SCOPED_TRACE(c.name + ", read-ahead " + std::to_string(readAhead));
      startWorld();
      std::vector<uint8_t> bytes = ChunkContents::generateBytes(static_cast<uint32_t>(3 * kChunkSize), 91);
      const uint32_t inode = world_->createFile("lost", bytes,
                                                {TestWorld::standardCopies({0}), TestWorld::standardCopies({3, 4}),
                                                 TestWorld::standardCopies({3, 5})});
      auto reader = makeReader(inode);
      ASSERT_TRUE(read(*reader, 0, 12 * kBlock, readAhead).bytes ==
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12 * kBlock));
      for (size_t server : c.lost) world_->chunkserver(server).stop();
      // The step that opens chunk 1 ahead meets the lost server and does not fail for it; later steps
      // that read chunk 1 itself may, which ends the read-ahead as it always has.
      const size_t queriesBefore = readChunkQueries();
      EXPECT_NO_THROW(prefetchUntil(*reader, [&] { return readChunkQueries() > queriesBefore; }));
      try {
        prefetchUntil(*reader, [] { return false; });
      } catch (const Exception&) {
      }
      Read end = read(*reader, 12 * kBlock, 4 * kBlock, 0);
      EXPECT_TRUE(end.bytes == std::vector<uint8_t>(bytes.begin() + 12 * kBlock, bytes.begin() + kChunkSize));
      if (c.nextChunkReadable) {
        Read next = read(*reader, kChunkSize, kChunkSize, 0);
        EXPECT_TRUE(next.bytes == std::vector<uint8_t>(bytes.begin() + kChunkSize, bytes.begin() + 2 * kChunkSize));
      } else {
        EXPECT_THROW(read(*reader, kChunkSize, kChunkSize, 0), Exception);
      }
      Read last = read(*reader, 2 * kChunkSize, kChunkSize, 0);
      EXPECT_TRUE(last.bytes == std::vector<uint8_t>(bytes.begin() + 2 * kChunkSize, bytes.end()));
      reader.reset();
      stopWorld();
    }
  }
}

// The real clock, counting the threads that have begun to wait on it. A reader waits on its clock only
// for another user of it (a master query in progress or a busy stream), and begins that wait with its
// mutex held: a thread counted here is among the waiters before anyone can change what it waits for.
// The real clock wakes a waiter only when notified or at its deadline, so that a wake-up lost shows as
// a wait that runs into its time-out.
class WaitCountingClock : public Clock {
 public:
  TimePoint now() const override { return realClock().now(); }
  void sleepFor(std::chrono::nanoseconds duration) override { realClock().sleepFor(duration); }
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const Predicate& predicate) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++waits_;
      changed_.notify_all();
    }
    return realClock().waitUntil(condition, lock, deadline, predicate);
  }
  bool waitForWaits(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_deadline::kPatience, [&] { return waits_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t waits_ = 0;
};

// A read that needs a block another read's stream has requested waits for that stream; when the block
// the stream is held up on comes, or breaks, the waiting read must be woken and end with the block or
// with the failure, well before its own time-out, which it would otherwise sleep into.
TEST_F(FileReaderQarPipelineTest, AReadWaitingForABlockOfAnotherReadsStreamIsWokenWithItOrItsFailure) {
  ManualClock& serverClock = startWorldWithServerClock();
  struct WakeCase {
    std::string name;
    bool blockFails;
  };
  for (const WakeCase& c : {WakeCase{"the block arrives", false}, WakeCase{"the block fails", true}}) {
    SCOPED_TRACE(c.name);
    const uint32_t inode = createFile("waiting-" + std::to_string(c.blockFails), kChunkSize, Layout::kStandard);
    const uint64_t chunkId = master_->readChunk(inode, 0).chunkId;
    // Whatever ends this case, no fault is left for the next one.
    FaultsCleared faultsCleared{*world_};
    // Block 0, the first of the chunk, is held back once, by whichever server is asked first, until
    // the test moves the servers' clock: nothing of the chunk has come before it, so its coming or
    // breaking is the only thing that can end the wait of the second read. To fail, it breaks off
    // mid-way then, and every time after, on every server.
    const std::chrono::hours hold(1);
    const auto onBlock0 = [chunkId](const testbed::RequestView& view) {
      return view.chunkId == chunkId && view.block == 0;
    };
    auto heldBack = std::make_shared<std::atomic<bool>>(false);
    const auto onBlock0Once = [onBlock0, heldBack](const testbed::RequestView& view) {
      return onBlock0(view) && !heldBack->exchange(true);
    };
    for (size_t server = 0; server < world_->chunkserverCount(); ++server) {
      testbed::TestChunkserver& chunkserver = world_->chunkserver(server);
      if (c.blockFails) {
        chunkserver.addFault(testbed::ChunkFault::slowThenCloseMidBlock(hold), onBlock0Once, 1);
        chunkserver.addFault(testbed::ChunkFault::closeMidBlock(), onBlock0, testbed::FaultScript::kForever);
      } else {
        chunkserver.addFault(testbed::ChunkFault::slow(hold), onBlock0Once, 1);
      }
    }
    // Kept by the fixture: a reader queued at the prefetch service may outlive this case.
    WaitCountingClock& clock = newClock<WaitCountingClock>();
    std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock);
    // The first read's stream requests blocks 0 to 3 and waits for block 0.
    auto first = std::async(std::launch::async,
                            [reader, &clock] { return read(*reader, 0, 4 * kBlock, 0, clock, milliseconds(8'000)); });
    const bool asked = serverClock.waitForBlockedUntil(serverClock.now() + hold, 1);
    EXPECT_TRUE(asked) << "the held-back block was never asked for";
    std::future<Read> second;
    if (asked) {
      // The second read's block is in the busy stream's chunk: it waits for that stream.
      second = std::async(std::launch::async,
                          [reader, &clock] { return read(*reader, 0, kBlock, 0, clock, milliseconds(8'000)); });
      EXPECT_TRUE(clock.waitForWaits(1)) << "the second read did not wait for the first one's stream";
    }
    serverClock.advance(2 * hold);
    if (!asked) {
      first.wait();
      return;
    }
    // Both reads end by their own deadline, so that the futures are always ready to be got.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(6)), std::future_status::ready) << "the waiting read was not woken";
    try {
      Read got = second.get();
      EXPECT_FALSE(c.blockFails) << "block 0 came although every server breaks it off";
      EXPECT_TRUE(got.bytes == expected(inode, 0, kBlock));
    } catch (const TimeoutException& e) {
      ADD_FAILURE() << "the waiting read slept into its time-out: " << e.what();
    } catch (const Exception& e) {
      EXPECT_TRUE(c.blockFails) << e.what();
    }
    try {
      Read got = first.get();
      EXPECT_FALSE(c.blockFails) << "block 0 came although every server breaks it off";
      EXPECT_TRUE(got.bytes == expected(inode, 0, 4 * kBlock));
    } catch (const Exception& e) {
      EXPECT_TRUE(c.blockFails) << e.what();
    }
    reader->stopPrefetch();
  }
}

TEST_F(FileReaderQarPipelineTest, ManyThreadsReadingOneFileAtRandomOffsetsGetExactBytes) {
  constexpr int kThreads = 8;
  constexpr int kReadsPerThread = 60;
  startWorld(3);
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    SCOPED_TRACE(layoutName(layout));
    const uint64_t length = 4 * kChunkSize - 12'345;
    const uint32_t inode = createFile("random-" + layoutName(layout), length, layout);
    // One descriptor shared by every thread, its readData calls one at a time as under the data
    // service's inode lock; one shared descriptor read by all at once, as the data service lets FUSE
    // requests of one descriptor of this reader run; and one descriptor per thread, read freely.
    auto shared = makeReader(inode);
    auto concurrent = makeReader(inode);
    std::mutex inodeLock;
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto own = makeReader(inode);
        std::mt19937_64 random(1000 + t);
        for (int i = 0; i < kReadsPerThread; ++i) {
          const uint64_t offset = random() % length;
          const uint64_t size = 1 + random() % (3 * kBlock);
          // Some reads come with read-ahead, so that steps opening the next chunk race with reads.
          const uint64_t readAhead = random() % 2 == 0 ? 0 : kMiB;
          const uint64_t use = random() % 3;
          Read got;
          try {
            if (use == 0) {
              std::lock_guard<std::mutex> lock(inodeLock);
              got = read(*shared, offset, size, readAhead, realClock(), milliseconds(20'000));
            } else if (use == 1) {
              got = read(*concurrent, offset, size, readAhead, realClock(), milliseconds(20'000));
            } else {
              got = read(*own, offset, size, readAhead, realClock(), milliseconds(20'000));
            }
          } catch (const Exception& e) {
            std::lock_guard<std::mutex> lock(failuresMutex);
            failures.push_back(e.what());
            continue;
          }
          if (got.bytes != expected(inode, offset, size)) {
            std::lock_guard<std::mutex> lock(failuresMutex);
            failures.push_back("wrong bytes at " + std::to_string(offset) + " size " + std::to_string(size));
          }
        }
        own->stopPrefetch();
      });
    }
    for (std::thread& thread : threads) thread.join();
    shared->stopPrefetch();
    concurrent->stopPrefetch();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  }
}

TEST_F(FileReaderQarPipelineTest, ConcurrentSequentialReadsOfOneDescriptorGetExactBytes) {
  // As the kernel's read-ahead sends them: consecutive pieces of one descriptor taken by several
  // threads at once, so that reads of one chunk wait for each other's stream while the workers read
  // ahead into the next chunks.
  constexpr int kThreads = 4;
  constexpr uint64_t kPiece = 128 * 1024 + 4096;
  startWorld(3);
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    SCOPED_TRACE(layoutName(layout));
    const uint32_t inode = createFile("pieces-" + layoutName(layout), 6 * kChunkSize - 777, layout);
    const uint64_t length = contents(inode).size();
    auto reader = makeReader(inode);
    std::atomic<uint64_t> next{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t offset = next.fetch_add(kPiece); offset < length; offset = next.fetch_add(kPiece)) {
          try {
            Read got = read(*reader, offset, kPiece, 2 * kMiB, realClock(), milliseconds(20'000));
            if (got.bytes != expected(inode, offset, kPiece)) {
              failures[t] = "wrong bytes at " + std::to_string(offset);
              return;
            }
          } catch (const Exception& e) {
            failures[t] = std::string("at ") + std::to_string(offset) + ": " + e.what();
            return;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    reader->stopPrefetch();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  }
}

TEST_F(FileReaderQarPipelineTest, FourReadersOnFourQuartersOfAFileOfSmallChunksGetExactBytes) {
  constexpr int kReaders = 4;
  constexpr uint64_t kChunksPerQuarter = 3;
  // Workers drive every reader's read-ahead while the readers read: streams ahead open, are served and
  // are dropped beside the reads of four descriptors of one file.
  startWorld(3);
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    SCOPED_TRACE(layoutName(layout));
    const uint64_t quarter = kChunksPerQuarter * kChunkSize;
    const uint32_t inode = createFile("quarters-" + layoutName(layout), kReaders * quarter - 5'000, layout);
    const uint64_t length = contents(inode).size();
    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        auto reader = makeReader(inode);
        // Reads of 200 KiB: not a multiple of the block, so that reads end inside blocks and chunks.
        constexpr uint64_t kReadSize = 200 * 1024;
        const uint64_t end = std::min<uint64_t>(length, (r + 1) * quarter);
        for (uint64_t offset = r * quarter; offset < end; offset += kReadSize) {
          const uint64_t size = std::min(kReadSize, end - offset);
          try {
            Read got = read(*reader, offset, size, 3 * kMiB, realClock(), milliseconds(20'000));
            if (got.bytes != expected(inode, offset, size)) {
              failures[r] = "wrong bytes at " + std::to_string(offset);
              break;
            }
          } catch (const Exception& e) {
            failures[r] = std::string("at ") + std::to_string(offset) + ": " + e.what();
            break;
          }
        }
        reader->stopPrefetch();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(failures[r], "") << "reader " << r;
  }
}

}  // namespace
}  // namespace qar::file_reader_test
