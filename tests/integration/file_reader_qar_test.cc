// The chunkserver file reader against the test master and test chunkservers: the edge cases of
// readData, failures and their log lines, read streams as the chunkservers see them, and read-ahead.
// Expiry is driven by a manual clock; sockets stay real.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/scoped_logger.h"
#include "read/read_exceptions.h"
#include "testbed/engine/fault_script.h"

namespace qar::file_reader_test {
namespace {

const std::string kStripesTotal = "FileReaderQar.stripes.total";
const std::string kStreamsCreated = "FileReaderQar.streams.created";
const std::string kStreamsDropped = "FileReaderQar.streams.dropped";

class FileReaderQarTest : public FileReaderFixture {
 protected:
  // A reader of /`name` that the write-back's chunk-version notices reach through `notices`.
  std::shared_ptr<FileReaderQar> readerToldBy(ChunkVersionNotices& notices, const std::string& name, uint32_t inode) {
    ReadResources resources = readResources_.get();
    resources.chunkVersionNotices = &notices;
    return std::make_shared<FileReaderQar>("/" + name, inode, 1, *master_, *service_,
                                           fileReaderQarOptions(configuration()), resources, realClock());
  }
};

// One step of a readData case.
struct Step {
  enum class Kind { kRead,
                    kExpire };
  Kind kind = Kind::kRead;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t readAhead = 0;
  uint64_t expectedSize = 0;
  bool eof = false;
  // Blocks held after the step, per layout (absent: not checked).
  std::map<Layout, uint64_t> held;
};

Step readStep(uint64_t offset, uint64_t size, uint64_t readAhead, uint64_t expectedSize, bool eof,
              std::map<Layout, uint64_t> held = {}) {
  return Step{Step::Kind::kRead, offset, size, readAhead, expectedSize, eof, std::move(held)};
}
// The clock passes the 2 s life of fetched blocks and the maintenance thread cleans up.
Step expireStep(std::map<Layout, uint64_t> held) {
  Step step;
  step.kind = Step::Kind::kExpire;
  step.held = std::move(held);
  return step;
}

struct ReadCase {
  std::string name;
  uint64_t length;
  std::vector<Step> steps;
  std::vector<uint32_t> holes = {};
  uint64_t lengthAtMaster = 0;  // 0: the data's length
  uint8_t mode = 1;
  int64_t queries = -1;  // readChunk queries over the case
  bool noChunkserverTraffic = false;
  int64_t streamsCreated = -1;
  int64_t stripesRead = -1;
  int64_t prefetchSize = -1;  // the read-ahead range after the last read
  int64_t streamsHeld = -1;   // after the last step
  int64_t prefetchQueued = -1;  // readers the case put in the prefetch service's queue
};

// Reads of 4 KiB at the given offsets, none following the one before.
std::vector<Step> scatteredReads(const std::vector<uint64_t>& offsets) {
  std::vector<Step> steps;
  for (uint64_t offset : offsets) steps.push_back(readStep(offset, 4096, 0, 4096, false));
  return steps;
}

TEST_F(FileReaderQarTest, ReadDataEdgeCases) {
  startWorld();
  const uint64_t L = 300'000;  // 4 blocks and 37,856 bytes
  const std::vector<ReadCase> cases = {
      {"at the end: one query", L, {readStep(L, 10, 0, 0, true)}, {}, 0, 1, 1, true},
      {"beyond the end", L, {readStep(L + 100'000, 10, 0, 0, true)}, {}, 0, 1, 1, true},
      {"crossing the end", L, {readStep(L - 1000, 5000, 0, 1000, true)}, {}, 0, 1, 1},
      {"ending at the end", L, {readStep(L - 1000, 1000, 0, 1000, true)}, {}, 0, 1, 1},
      {"size 0 on a fresh reader: no query", L, {readStep(0, 0, 0, 0, true)}, {}, 0, 1, 0, true},
      {"crossing a chunk boundary: two streams", 3 * kChunkSize, {readStep(kChunkSize - 100, 200, 0, 200, false)}, {}, 0, 1, 2, false, 2},
      {"a hole reads as zeros without chunkserver traffic", 3 * kChunkSize, {readStep(kChunkSize + 5000, 70'000, 0, 70'000, false)}, {1}, 0, 1, 1, true, 1},
      {"a block read in two halves is freed after the second", L, {readStep(0, kBlock / 2, 0, kBlock / 2, false, {{Layout::kStandard, 1}, {Layout::kStripe42, 4}}), readStep(kBlock / 2, kBlock / 2, 0, kBlock / 2, false, {{Layout::kStandard, 0}, {Layout::kStripe42, 3}})}, {}, 0, 1, 1, false, 1, 1},
      {"the last partial block is held until it expires", L, {readStep(4 * kBlock, L - 4 * kBlock, 0, L - 4 * kBlock, true, {{Layout::kStandard, 1}}), expireStep({{Layout::kStandard, 0}, {Layout::kStripe42, 0}})}},
      {"read-ahead of 4 KiB becomes 1 MiB", L, {readStep(0, 4096, 4096, 4096, false)}, {}, 200 * kMiB, 1, -1, false, -1, -1, static_cast<int64_t>(kMiB)},
      {"read-ahead of 1 GiB becomes 100 MiB", L, {readStep(0, 4096, uint64_t{1} << 30, 4096, false)}, {}, 200 * kMiB, 1, -1, false, -1, -1, static_cast<int64_t>(100 * kMiB)},
      {"with caching both reads fetch once", L, {readStep(0, 4096, 0, 4096, false), readStep(0, 4096, 0, 4096, false)}, {}, 0, 1, 1, false, -1, 1},
      {"without caching both reads fetch", L, {readStep(0, 4096, 0, 4096, false), readStep(0, 4096, 0, 4096, false)}, {}, 0, 1 | 0x10, 1, false, -1, 2, 0},
      // Until the third jump in a row each new stream ends the idle ones; from then on they are kept.
      // No two reads share a stripe of the 4+2 layout (256 KiB), so every read needs its stream.
      {"random reads over three chunks keep a stream for each", 3 * kChunkSize, scatteredReads({2 * kChunkSize + 5000, 100, kChunkSize + 7000, 2 * kChunkSize + 300'000, 600'000, kChunkSize + 800'000}), {}, 0, 1, 3, false, 5, -1, -1, 3, 0},
      {"random reads over seven chunks keep the five last used", 7 * kChunkSize, scatteredReads({0, 3 * kChunkSize + 9, kChunkSize + 500, 6 * kChunkSize, 2 * kChunkSize + 80'000, 5 * kChunkSize + 1, 4 * kChunkSize + 4097, 700'000, kChunkSize + 900'000}), {}, 0, 1, 7, false, 9, -1, -1, 5, 0},
      {"a sequential reader leaves the chunk behind", 3 * kChunkSize, {readStep(kChunkSize - 4096, 4096, 0, 4096, false), readStep(kChunkSize, 4096, 0, 4096, false)}, {}, 0, 1, 2, false, 2, -1, -1, 1, 0},
      {"a read with a range to read ahead asks for read-ahead", 3 * kChunkSize, {readStep(5000, 4096, kMiB, 4096, false)}, {}, 0, 1, 1, false, 1, -1, -1, -1, 1},
  };
  int fileNumber = 0;
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(layoutName(layout) + ": " + c.name);
      const uint32_t inode = createFile("f" + std::to_string(++fileNumber), c.length, layout, c.holes);
      if (c.lengthAtMaster != 0) {
        ASSERT_EQ(world_->files().setLength(inode, c.lengthAtMaster), 0);
      }
      ManualClock& clock = newClock();
      auto reader = makeReader(inode, c.mode, clock);
      const size_t queriesBefore = readChunkQueries();
      const size_t trafficBefore = chunkserverReads();
      const uint64_t streamsBefore = counter(kStreamsCreated);
      const uint64_t stripesBefore = counter(kStripesTotal);
      const size_t queuedBefore = service_->queuedReaderCount();
      for (const Step& step : c.steps) {
        if (step.kind == Step::Kind::kRead) {
          Read got = read(*reader, step.offset, step.size, step.readAhead, clock);
          EXPECT_EQ(got.bytes.size(), step.expectedSize);
          EXPECT_TRUE(got.bytes == expected(inode, step.offset, step.expectedSize)) << "bytes differ";
          EXPECT_EQ(got.eof, step.eof);
        } else {
          clock.advance(PrefetchedBlock::kLifetime + milliseconds(1));
          reader->releaseExpiredResources();
        }
        auto held = step.held.find(layout);
        if (held != step.held.end()) {
          EXPECT_EQ(reader->getInfo().readyBlocks, held->second);
        }
      }
      if (c.queries >= 0) {
        EXPECT_EQ(readChunkQueries() - queriesBefore, static_cast<size_t>(c.queries));
      }
      if (c.noChunkserverTraffic) {
        EXPECT_EQ(chunkserverReads(), trafficBefore);
      }
      if (c.streamsCreated >= 0) {
        EXPECT_EQ(counter(kStreamsCreated) - streamsBefore, static_cast<uint64_t>(c.streamsCreated));
      }
      if (c.stripesRead >= 0) {
        EXPECT_EQ(counter(kStripesTotal) - stripesBefore, static_cast<uint64_t>(c.stripesRead));
      }
      if (c.prefetchSize >= 0) {
        EXPECT_EQ(reader->getInfo().prefetchSize, static_cast<uint64_t>(c.prefetchSize));
      }
      if (c.streamsHeld >= 0) {
        EXPECT_EQ(reader->getInfo().streams, static_cast<uint64_t>(c.streamsHeld));
      }
      if (c.prefetchQueued >= 0) {
        EXPECT_EQ(service_->queuedReaderCount() - queuedBefore, static_cast<size_t>(c.prefetchQueued));
      }
    }
  }
}

TEST_F(FileReaderQarTest, ReadWindowFollowsTheBandwidthAndFallsBackAfterTheMetersWindow) {
  startWorld();
  // 16 MiB of holes: no chunkserver traffic, only the measured bandwidth.
  const uint32_t inode = createFile("holes", kChunkSize, Layout::kStandard, {0});
  ASSERT_EQ(world_->files().setLength(inode, 64 * kMiB), 0);
  ManualClock& clock = newClock();
  auto reader = makeReader(inode, 1, clock);
  EXPECT_EQ(reader->getInfo().readWindow, 4u);
  // 16 MiB within the meter's 0.5 s minimum span: 32 MiB/s, a window of 8.
  Read got = read(*reader, 0, 16 * kMiB, 0, clock);
  ASSERT_EQ(got.bytes.size(), 16 * kMiB);
  const uint32_t window = reader->getInfo().readWindow;
  EXPECT_GT(window, 4u);
  clock.advance(milliseconds(1000));
  reader->releaseExpiredResources();
  EXPECT_EQ(reader->getInfo().readWindow, window);
  clock.advance(milliseconds(2000));
  reader->releaseExpiredResources();
  EXPECT_EQ(reader->getInfo().readWindow, 4u);
}

// A file whose servers are all silent, with the process log recorded: the logger is replaced
// before any thread of the world logs, and put back after them (TearDown stops the world first).
class FileReaderQarSilentServersTest : public FileReaderQarTest {
 protected:
  uint32_t startSilentWorld() {
    auto logger = std::make_unique<RecordingLogger>();
    lines_ = logger.get();
    scoped_.emplace(std::move(logger));
    startWorld(0, [](Configuration& c) { c.csHardReadTimeout = milliseconds(100); });
    const uint32_t inode = createFile("silent", 300'000, Layout::kStandard);
    setSilent(true);
    return inode;
  }
  void TearDown() override {
    if (world_) setSilent(false);
    FileReaderQarTest::TearDown();
  }
  // The retry warnings of reads of `path`, in order.
  std::vector<std::string> retryWarnings(const std::string& path) const {
    std::vector<std::string> warnings;
    for (const std::string& line : lines_->lines()) {
      if (line.find("WARNING") == 0 && line.find("Could not read data from " + path + " ") != std::string::npos) {
        warnings.push_back(line);
      }
    }
    return warnings;
  }

 private:
  void setSilent(bool silent) {
    for (size_t i = 0; i < 6; ++i) world_->chunkserver(i).setSilent(silent);
  }
  RecordingLogger* lines_ = nullptr;
  std::optional<ScopedLogger> scoped_;
};

TEST_F(FileReaderQarSilentServersTest, SilentServersAreRetriedWithRisingAttemptsUntilTheCallersDeadline) {
  const uint32_t inode = startSilentWorld();
  auto reader = makeReader(inode);
  EXPECT_THROW(read(*reader, 0, 4096, 0, realClock(), milliseconds(600)), Exception);
  const std::vector<std::string> warnings = retryWarnings(reader->path());
  ASSERT_GE(warnings.size(), 2u);
  const std::string prefix = "WARNING Could not read data from " + reader->path() + " at offset 0 (attempt ";
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].rfind(prefix + std::to_string(i + 1) + "; will retry): ", 0), 0u) << warnings[i];
  }
}

// Reads of one file at other offsets share the client's limiter: each attempt's line once per
// interval for the file, not once per offset. The reads run on a manual clock: each attempt asks
// server 0 once, after the line of the attempt before, so the test ends an attempt by moving the
// clock past the hard read time-out once its request has arrived, and the read by moving it past
// the read's deadline once the second attempt's has.
TEST_F(FileReaderQarSilentServersTest, ReadersAtOtherOffsetsShareOneRetryLinePerAttempt) {
  const uint32_t inode = startSilentWorld();
  ManualClock& limiterClock = newClock();  // never moved: the interval never ends
  ManualClock& clock = newClock();
  LogRateLimiter limiter(LogRateLimiter::kDefaultInterval, limiterClock);
  ReadResources resources = readResources_.get();
  resources.retryWarnings = &limiter;
  auto reader = std::make_shared<FileReaderQar>("/silent", inode, 1, *master_, *service_,
                                                fileReaderQarOptions(configuration()), resources, clock);
  TestChunkserver& asked = world_->chunkserver(0);
  for (const uint64_t offset : {uint64_t{0}, uint64_t{200'000}}) {
    SCOPED_TRACE(offset);
    const size_t before = asked.reads().size();
    auto failed =
        std::async(std::launch::async, [&, offset] { read(*reader, offset, 4096, 0, clock, milliseconds(600)); });
    EXPECT_TRUE(asked.waitForReads(before + 1, milliseconds(test_deadline::kPatience)));
    clock.advance(milliseconds(100));
    EXPECT_TRUE(asked.waitForReads(before + 2, milliseconds(test_deadline::kPatience))) << "a second attempt";
    clock.advance(milliseconds(600));
    EXPECT_THROW(failed.get(), Exception);
  }
  const std::vector<std::string> warnings = retryWarnings("/silent");
  std::vector<std::string> first;
  std::copy_if(warnings.begin(), warnings.end(), std::back_inserter(first),
               [](const std::string& line) { return line.find("(attempt 1;") != std::string::npos; });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("WARNING Could not read data from /silent at offset 0 (attempt 1; will retry): ", 0), 0u)
      << first[0];
}

TEST_F(FileReaderQarTest, ServersBackInTimeLogRecoveryAndTheBytesArrive) {
  auto logger = std::make_unique<RecordingLogger>();
  RecordingLogger* lines = logger.get();
  ScopedLogger scoped(std::move(logger));
  startWorld(0, [](Configuration& c) { c.csHardReadTimeout = milliseconds(100); });
  const uint32_t inode = createFile("recovering", 300'000, Layout::kStandard);
  for (size_t i = 0; i < 6; ++i) world_->chunkserver(i).setSilent(true);
  auto reader = makeReader(inode);
  lines->setHook([this](const std::string& line) {
    if (line.find("(attempt 1; will retry)") != std::string::npos) {
      for (size_t i = 0; i < 6; ++i) world_->chunkserver(i).setSilent(false);
    }
  });
  Read got = read(*reader, 70'000, 4096, 0, realClock(), milliseconds(10'000));
  EXPECT_TRUE(got.bytes == expected(inode, 70'000, 4096));
  bool recovered = false;
  for (const std::string& line : lines->lines()) {
    recovered = recovered || line == "INFO Recovered from errors when reading " + reader->path() + " at offset 70000";
  }
  EXPECT_TRUE(recovered);
  lines->setHook({});
  reader.reset();
  stopWorld();
}

TEST_F(FileReaderQarTest, AFailedStripeMakesTheNextReadAskTheMasterForNewLocations) {
  startWorld();
  std::vector<uint8_t> bytes = ChunkContents::generateBytes(200'000, 77);
  const uint32_t inode = world_->createFile("moved", bytes, {TestWorld::standardCopies({0})});
  world_->chunkserver(0).requestScript().add(1200, ScriptAction::error(13), FaultScript::kForever);
  auto reader = makeReader(inode);
  EXPECT_THROW(read(*reader, 0, 4096, 0, realClock(), milliseconds(300)), Exception);

  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(world_->files().readChunk(inode, 0, length, chunk), 0);
  world_->chunkserver(3).store().put(chunk.chunkId, chunk.version, bytes, {ChunkPart()});
  ASSERT_EQ(world_->files().placeChunk(inode, 0, chunk,
                                       {NodeChunkLocation{TestChunkserver::kIp, world_->chunkserver(3).port(), ChunkPart()}}),
            0);
  const size_t queries = readChunkQueries();
  Read got = read(*reader, 100'000, 4096, 0);
  EXPECT_TRUE(got.bytes == std::vector<uint8_t>(bytes.begin() + 100'000, bytes.begin() + 104'096));
  EXPECT_EQ(readChunkQueries(), queries + 1);
  EXPECT_FALSE(world_->chunkserver(3).reads().empty());
}

// While every server of a chunk is down the master names no part of it. That answer is of no use
// once they are back: the next read asks the master again rather than failing on it until it
// would have expired, as a reader of another file, asking afresh, would already read.
TEST_F(FileReaderQarTest, AnAnswerWithoutReadablePartsIsAskedAgainByTheNextRead) {
  startWorld();
  std::vector<uint8_t> bytes = ChunkContents::generateBytes(200'000, 91);
  const uint32_t inode = world_->createFile("servers-down", bytes, {TestWorld::standardCopies({2})});
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(world_->files().readChunk(inode, 0, length, chunk), 0);
  ASSERT_EQ(world_->files().placeChunk(inode, 0, chunk, {}), 0);
  auto reader = makeReader(inode);
  const size_t before = readChunkQueries();
  // Refused at once; the time is only a bound for a loaded machine.
  EXPECT_THROW(read(*reader, 0, 4096, 0, realClock(), milliseconds(5000)), StripeReaderException);
  EXPECT_EQ(readChunkQueries(), before + 1);

  ASSERT_EQ(world_->files().placeChunk(
                inode, 0, chunk, {NodeChunkLocation{TestChunkserver::kIp, world_->chunkserver(2).port(), ChunkPart()}}),
            0);
  Read got = read(*reader, 50'000, 4096, 0, realClock(), milliseconds(5000));
  EXPECT_TRUE(got.bytes == std::vector<uint8_t>(bytes.begin() + 50'000, bytes.begin() + 54'096));
  EXPECT_EQ(readChunkQueries(), before + 2);
}

// This client's write-back takes the chunk's lock, which moves the chunk to a new version on
// another server; the server with the old version keeps it and would serve it. A notice that comes
// while the reader's master query is out (its answer named the old version) has the query asked
// again; one that comes after a read has the next read ask the master instead of reusing what it
// knew, stream included.
TEST_F(FileReaderQarTest, AChunkVersionNoticeMakesTheReaderAskForTheNewVersion) {
  startWorld();
  const std::vector<uint8_t> first = ChunkContents::generateBytes(200'000, 77);
  const uint32_t inode = world_->createFile("moving", first, {TestWorld::standardCopies({0})});
  ChunkVersionNotices notices;
  auto reader = readerToldBy(notices, "moving", inode);
  // The chunk's next version, with other bytes, on server `to` alone; returns [offset, +4096) of it.
  const auto moveVersion = [&](size_t to, uint64_t seed, size_t offset) {
    uint64_t length = 0;
    NodeChunk chunk;
    EXPECT_EQ(world_->files().readChunk(inode, 0, length, chunk), 0);
    ++chunk.version;
    std::vector<uint8_t> bytes = ChunkContents::generateBytes(first.size(), seed);
    world_->chunkserver(to).store().put(chunk.chunkId, chunk.version, bytes, {ChunkPart()});
    EXPECT_EQ(world_->files().placeChunk(
                  inode, 0, chunk, {NodeChunkLocation{TestChunkserver::kIp, world_->chunkserver(to).port(), ChunkPart()}}),
              0);
    notices.versionMoved(inode, {0, chunk.chunkId, chunk.version});
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + 4096);
  };

  // The master's answer, made before the move, waits until the notice has come.
  auto gate = std::make_shared<ReplyGate>();
  world_->master()->script().add(op::kReadChunk, ScriptAction::normal().heldBy(gate));
  const size_t queries = readChunkQueries();
  auto overtaken = std::async(std::launch::async, [&] { return read(*reader, 100'000, 4096, 0); });
  ASSERT_TRUE(world_->master()->log().waitForCount(op::kReadChunk, queries + 1, milliseconds(5000)));
  const std::vector<uint8_t> second = moveVersion(3, 78, 100'000);
  gate->open();
  ASSERT_TRUE(test_deadline::isReadyInTime(overtaken, std::chrono::seconds(10)));
  EXPECT_TRUE(overtaken.get().bytes == second);
  EXPECT_EQ(readChunkQueries(), queries + 2);

  // Elsewhere in the chunk: the blocks read hold bytes no write of this client changed.
  const std::vector<uint8_t> third = moveVersion(4, 79, 150'000);
  EXPECT_TRUE(read(*reader, 150'000, 4096, 0).bytes == third);
  EXPECT_EQ(readChunkQueries(), queries + 3);
  EXPECT_TRUE(world_->chunkserver(0).reads().empty()) << "the first version was read";
  // A reader gone is told nothing more.
  reader.reset();
  moveVersion(5, 80, 0);
}

// The write-back's lock moves the chunk at the master before its notice comes: a query answered
// in between names the new version already, and is not asked again however late the notice.
TEST_F(FileReaderQarTest, AnAnswerAtTheNoticedVersionIsKept) {
  startWorld();
  const std::vector<uint8_t> first = ChunkContents::generateBytes(200'000, 81);
  const uint32_t inode = world_->createFile("moved-first", first, {TestWorld::standardCopies({0})});
  ChunkVersionNotices notices;
  auto reader = readerToldBy(notices, "moved-first", inode);
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(world_->files().readChunk(inode, 0, length, chunk), 0);
  ++chunk.version;
  const std::vector<uint8_t> moved = ChunkContents::generateBytes(first.size(), 82);
  world_->chunkserver(2).store().put(chunk.chunkId, chunk.version, moved, {ChunkPart()});
  ASSERT_EQ(world_->files().placeChunk(
                inode, 0, chunk, {NodeChunkLocation{TestChunkserver::kIp, world_->chunkserver(2).port(), ChunkPart()}}),
            0);

  auto gate = std::make_shared<ReplyGate>();
  world_->master()->script().add(op::kReadChunk, ScriptAction::normal().heldBy(gate));
  const size_t queries = readChunkQueries();
  auto late = std::async(std::launch::async, [&] { return read(*reader, 120'000, 4096, 0); });
  ASSERT_TRUE(world_->master()->log().waitForCount(op::kReadChunk, queries + 1, milliseconds(5000)));
  notices.versionMoved(inode, {0, chunk.chunkId, chunk.version});
  gate->open();
  ASSERT_TRUE(test_deadline::isReadyInTime(late, std::chrono::seconds(10)));
  EXPECT_TRUE(late.get().bytes == std::vector<uint8_t>(moved.begin() + 120'000, moved.begin() + 124'096));
  EXPECT_EQ(readChunkQueries(), queries + 1);
  EXPECT_TRUE(world_->chunkserver(0).reads().empty()) << "the first version was read";
}

TEST_F(FileReaderQarTest, AnInvalidationWaitingForAMasterQueryTimesOut) {
  startWorld();
  const uint32_t inode = createFile("slow-master", 300'000, Layout::kStandard);
  auto reader = makeReader(inode, 1, realClock(), [](FileReaderQar::Options& o) { o.requestTimeout = milliseconds(20); });
  world_->master()->script().add(op::kReadChunk, ScriptAction::delayed(milliseconds(1500)));
  const size_t before = readChunkQueries();
  auto first = std::async(std::launch::async, [&] { reader->sendFirstRequests(std::chrono::seconds(5)); });
  ASSERT_TRUE(world_->master()->log().waitForCount(op::kReadChunk, before + 1, milliseconds(5000)));
  try {
    reader->invalidateAll();
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("timeout while waiting for read/prefetch to complete (", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')') << text;
  }
  first.get();
  EXPECT_EQ(reader->getInfo().fileLength, 300'000u);
}

// Two threads wait for one master query: its end must wake both, for neither sets the reader in use
// afterwards and so would not pass the wake-up on. A waiter left asleep would lie there until its
// (long) deadline.
TEST_F(FileReaderQarTest, TheEndOfAMasterQueryWakesEveryWaiter) {
  startWorld();
  const uint32_t inode = createFile("waiters", 2 * kChunkSize, Layout::kStandard, {0});
  constexpr auto kWait = std::chrono::seconds(60);
  auto reader = makeReader(inode, 1, realClock(), [&](FileReaderQar::Options& o) { o.requestTimeout = kWait; });
  reader->requestPrefetch(0, kMiB);
  world_->master()->script().add(op::kReadChunk, ScriptAction::delayed(milliseconds(500)));
  const size_t before = readChunkQueries();
  auto holder = std::async(std::launch::async, [&] { reader->sendFirstRequests(std::chrono::seconds(5)); });
  ASSERT_TRUE(world_->master()->log().waitForCount(op::kReadChunk, before + 1, milliseconds(5000)));
  // The waiters own the reader too: one that is never woken outlives the test.
  auto invalidation = std::async(std::launch::async, [reader] { reader->invalidateAll(); });
  auto prefetch = std::async(std::launch::async, [reader, kWait] { return reader->doPrefetch(kWait); });
  holder.get();
  ASSERT_TRUE(test_deadline::isReadyInTime(invalidation, std::chrono::seconds(10)));
  ASSERT_TRUE(test_deadline::isReadyInTime(prefetch, std::chrono::seconds(10)));
  EXPECT_NO_THROW(invalidation.get());
  EXPECT_NO_THROW(EXPECT_FALSE(prefetch.get()));
}

TEST_F(FileReaderQarTest, AMasterStatusPassesOutAndNothingIsCached) {
  startWorld();
  const uint32_t inode = createFile("refused", 3 * kChunkSize, Layout::kStandard);
  auto reader = makeReader(inode);
  read(*reader, 0, 100, 0);
  // Chunk 1's query is answered with status 3 ("No such file or directory").
  world_->master()->script().add(op::kReadChunk, ScriptAction::withStatus(3));
  const size_t before = readChunkQueries();
  try {
    read(*reader, kChunkSize + 10, 100, 0);
    ADD_FAILURE() << "no failure";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), 3);
  }
  EXPECT_NE(reader->getInfo().requestedBlocks, FileReaderInfo::kUnknownRequestedBlocks);
  EXPECT_TRUE(read(*reader, kChunkSize + 10, 100, 0).bytes == expected(inode, kChunkSize + 10, 100));
  EXPECT_EQ(readChunkQueries() - before, 2u);
}

TEST_F(FileReaderQarTest, InfoShowsTheReadersState) {
  startWorld();
  const uint64_t L = 5 * kChunkSize / 2;
  const uint32_t inode = createFile("info", L, Layout::kStripe42);
  ManualClock& clock = newClock();
  auto reader = makeReader(inode, 1, clock);
  FileReaderInfo fresh;
  fresh.readWindow = 4;  // the read-window minimum
  EXPECT_EQ(reader->getInfo(), fresh);
  read(*reader, 3 * kBlock + 100, 2 * kBlock, kMiB, clock);
  clock.advance(milliseconds(40));
  FileReaderInfo expectedInfo;
  expectedInfo.kind = FileReaderInfo::kChunkserverReader;
  // 128 KiB within the meter's 0.5 s minimum span.
  expectedInfo.readBandwidth = reader->getInfo().readBandwidth;
  EXPECT_GT(expectedInfo.readBandwidth, 0u);
  expectedInfo.readWindow = 4;
  expectedInfo.fileLength = L;
  expectedInfo.streams = 1;
  // Stripes 0 to 3 were requested (blocks 3 to 16 of the read and its read-ahead, in stripes of 4);
  // stripes 0 and 1 were read: blocks 0 to 7 held but block 4, read entirely.
  expectedInfo.readyBlocks = 7;
  expectedInfo.requestedBlocks = 8;
  expectedInfo.sinceLastCleanup = milliseconds(40);
  expectedInfo.prefetchOffset = 5 * kBlock + 100;
  expectedInfo.prefetchSize = kMiB;
  EXPECT_EQ(reader->getInfo(), expectedInfo);
}

// Which stripes server 0 was asked for (for part 0 of a stripe, part blocks are stripes).
std::set<uint32_t> stripesSeen(TestChunkserver& server, size_t from) {
  std::set<uint32_t> seen;
  std::vector<ChunkReadRecord> records = server.reads();
  for (size_t i = from; i < records.size(); ++i) {
    const ChunkReadRecord& record = records[i];
    for (uint32_t b = record.request.offset / kBlock; b < (record.request.offset + record.request.size) / kBlock; ++b) {
      seen.insert(b);
    }
  }
  return seen;
}

std::set<uint32_t> range(uint32_t begin, uint32_t end) {
  std::set<uint32_t> all;
  for (uint32_t i = begin; i < end; ++i) all.insert(i);
  return all;
}

TEST_F(FileReaderQarTest, StreamsPutTheirRequestsInFlightAsTheWindowSays) {
  startWorld();
  struct Prepare {
    uint32_t block;
    uint32_t blockRangeEnd;
    uint32_t window;
    uint32_t stripesReadBefore = 0;
  };
  struct StreamCase {
    std::string name;
    uint8_t width;  // 1: one standard copy on server 0; 3: a 3 + 0 stripe on servers 0 to 2
    std::vector<Prepare> prepares;
    std::pair<uint32_t, uint32_t> requestedBlocks;
    std::set<uint32_t> stripesSeenByServer0;
  };
  const std::vector<StreamCase> cases = {
      {"first requests: twice the window", 1, {{0, 100, 4}}, {0, 8}, range(0, 8)},
      {"four left in flight: one window more", 1, {{0, 100, 4}, {4, 100, 4, 4}}, {4, 12}, range(0, 12)},
      {"three left in flight: one window more", 1, {{0, 100, 4}, {5, 100, 4, 5}}, {5, 12}, range(0, 12)},
      {"five left in flight: nothing", 1, {{0, 100, 4}, {3, 100, 4, 3}}, {3, 8}, range(0, 8)},
      {"at the range end: nothing", 1, {{0, 8, 4}, {4, 8, 4, 4}}, {4, 8}, range(0, 8)},
      {"width 3 never passes the block range end", 3, {{0, 10, 4}, {3, 10, 4, 1}}, {3, 12}, range(0, 4)},
      {"window 0: one request, never more", 1, {{0, 100, 0}, {0, 100, 0}}, {0, 1}, range(0, 1)},
  };
  int n = 0;
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = ChunkContents::generateBytes(static_cast<uint32_t>(kChunkSize), 1000 + n);
    const uint32_t inode =
        world_->createFile("s" + std::to_string(++n), bytes,
                           {c.width == 1 ? TestWorld::standardCopies({0}) : TestWorld::stripe(3, 0, {0, 1, 2})});
    QarReadChunkResponse reply = master_->readChunk(inode, 0);
    const size_t readsBefore = world_->chunkserver(0).reads().size();
    FileReaderQar::Stream stream(0, ChunkInfo{reply.chunkId, reply.chunkVersion, reply.locations},
                                 stripeReaderOptions(configuration()), readResources_.get(), realClock());
    const uint64_t enqueuedBefore = counter("FileReaderQar.enqueued-requests.total");
    for (const Prepare& p : c.prepares) {
      for (uint32_t i = 0; i < p.stripesReadBefore; ++i) {
        Stripe stripe = stream.readNextStripe(Timeout(milliseconds(5000)));
        ASSERT_EQ(stripe.size(), c.width);
      }
      stream.prepareForReadingBlock(p.block, p.blockRangeEnd, p.window);
    }
    stream.flushPendingRequests(Timeout(milliseconds(5000)));
    EXPECT_EQ(stream.getRequestedBlockRange(), c.requestedBlocks);
    const uint64_t enqueued = counter("FileReaderQar.enqueued-requests.total") - enqueuedBefore;
    ASSERT_TRUE(world_->chunkserver(0).waitForReads(readsBefore + enqueued, milliseconds(5000)));
    EXPECT_EQ(stripesSeen(world_->chunkserver(0), readsBefore), c.stripesSeenByServer0);
    stream.endSession();
  }
}

TEST_F(FileReaderQarTest, StreamsPerChunkAreKeptReplacedAndDropped) {
  startWorld();
  const uint32_t inode = createFile("six-chunks", 6 * kChunkSize, Layout::kStandard);
  {
    SCOPED_TRACE("two interleaved sequential readers keep two streams");
    auto reader = makeReader(inode);
    const uint64_t created = counter(kStreamsCreated);
    for (uint64_t b = 0; b < 3; ++b) {
      for (uint64_t c = 0; c < 2; ++c) {
        const uint64_t offset = c * kChunkSize + b * kBlock;
        EXPECT_TRUE(read(*reader, offset, kBlock, kMiB).bytes == expected(inode, offset, kBlock));
      }
    }
    EXPECT_EQ(reader->getInfo().streams, 2u);
    EXPECT_EQ(counter(kStreamsCreated) - created, 2u);
  }
  {
    SCOPED_TRACE("a chunk away from both with both idle replaces them by one");
    auto reader = makeReader(inode);
    read(*reader, 0, kBlock, kMiB);
    read(*reader, kChunkSize, kBlock, kMiB);
    ASSERT_EQ(reader->getInfo().streams, 2u);
    // The prefetch steps drain the pipelines.
    for (int i = 0; i < 64 && reader->getInfo().requestedBlocks != 0; ++i) reader->doPrefetch(std::chrono::seconds(5));
    ASSERT_EQ(reader->getInfo().requestedBlocks, 0u);
    // Chunk 2 lies in the read-ahead range of chunk 1, whose stream may have been opened ahead: the
    // chunk read here lies beyond it.
    EXPECT_TRUE(read(*reader, 4 * kChunkSize + 10, 100, 0).bytes == expected(inode, 4 * kChunkSize + 10, 100));
    EXPECT_EQ(reader->getInfo().streams, 1u);
  }
  for (uint32_t limit : {0u, 1u}) {
    SCOPED_TRACE("max-streams-per-descriptor " + std::to_string(limit) +
                 ": a busy stream is dropped, the current read's stream kept");
    auto reader = makeReader(inode, 1, realClock(), [&](FileReaderQar::Options& o) { o.maxStreamsPerDescriptor = limit; });
    const uint64_t dropped = counter(kStreamsDropped);
    read(*reader, 0, kBlock, kMiB);
    ASSERT_GT(reader->getInfo().requestedBlocks, 0u);
    for (uint64_t c = 1; c < 3; ++c) {
      EXPECT_TRUE(read(*reader, c * kChunkSize + 3 * kBlock, 2 * kBlock, kMiB).bytes ==
                  expected(inode, c * kChunkSize + 3 * kBlock, 2 * kBlock));
      EXPECT_EQ(reader->getInfo().streams, 1u);
    }
    // Each new chunk's stream pushed out the busy one before it.
    EXPECT_EQ(counter(kStreamsDropped) - dropped, 2u);
  }
}

TEST_F(FileReaderQarTest, HoleStreamsNeverExpire) {
  startWorld();
  const uint32_t inode = createFile("hole", 2 * kChunkSize, Layout::kStandard, {0});
  ManualClock& clock = newClock();
  auto reader = makeReader(inode, 1, clock);
  read(*reader, 0, 4096, 0, clock);
  ASSERT_EQ(reader->getInfo().streams, 1u);
  clock.advance(std::chrono::seconds(30));
  reader->releaseExpiredResources();
  EXPECT_EQ(reader->getInfo().streams, 1u);
}

TEST_F(FileReaderQarTest, PrefetchRequestsOfSizeZeroOrWithoutReadAheadQueueNothing) {
  startWorld();
  const uint32_t inode = createFile("nothing", 300'000, Layout::kStandard);
  for (uint8_t mode : {uint8_t{1}, uint8_t{1 | 0x08}}) {
    auto reader = makeReader(inode, mode);
    reader->requestPrefetch(0, mode == 1 ? 0 : kMiB);
    EXPECT_EQ(service_->queuedReaderCount(), 0u);
    EXPECT_EQ(reader->getInfo().prefetchSize, 0u);
    EXPECT_FALSE(reader->doPrefetch(std::chrono::seconds(1)));
  }
  auto reader = makeReader(inode);
  reader->requestPrefetch(0, 4096);
  EXPECT_EQ(service_->queuedReaderCount(), 1u);
  EXPECT_EQ(reader->getInfo().prefetchSize, kMiB);
}

TEST_F(FileReaderQarTest, PrefetchStepsMoveTheRangeAndCountWhatTheyRead) {
  startWorld();
  const uint64_t L = 4 * kBlock;
  {
    SCOPED_TRACE("a range beyond the end is emptied");
    const uint32_t inode = createFile("beyond", L, Layout::kStandard);
    auto reader = makeReader(inode);
    read(*reader, 0, 100, 0);
    reader->requestPrefetch(L + 100, kMiB);
    EXPECT_FALSE(reader->doPrefetch(std::chrono::seconds(1)));
    EXPECT_EQ(reader->getInfo().prefetchOffset, L);
    EXPECT_EQ(reader->getInfo().prefetchSize, 0u);
  }
  {
    SCOPED_TRACE("a range whose blocks are all held moves its start to its end");
    const uint32_t inode = createFile("held", L, Layout::kStripe42);
    auto reader = makeReader(inode);
    read(*reader, 0, 100, 0);  // the whole first stripe: blocks 0 to 3
    ASSERT_EQ(reader->getInfo().readyBlocks, 4u);
    const uint64_t stripes = counter(kStripesTotal);
    reader->requestPrefetch(kBlock, kMiB);
    EXPECT_FALSE(reader->doPrefetch(std::chrono::seconds(1)));
    EXPECT_EQ(reader->getInfo().prefetchOffset, L);
    EXPECT_EQ(reader->getInfo().prefetchSize, 0u);
    EXPECT_EQ(counter(kStripesTotal), stripes);
  }
  {
    SCOPED_TRACE("a busy stream outside the range is drained");
    const uint32_t inode = createFile("draining", 3 * kChunkSize, Layout::kStandard);
    auto reader = makeReader(inode);
    read(*reader, 0, 100, kMiB);
    ASSERT_GT(reader->getInfo().requestedBlocks, 0u);
    reader->requestPrefetch(2 * kChunkSize, kMiB);
    const uint64_t draining = counter("FileReaderQar.stripes.prefetched.draining");
    EXPECT_TRUE(reader->doPrefetch(std::chrono::seconds(5)));
    EXPECT_EQ(counter("FileReaderQar.stripes.prefetched.draining"), draining + 1);
    EXPECT_EQ(reader->getInfo().prefetchOffset, 2 * kChunkSize);
  }
  {
    SCOPED_TRACE("cold steps bring the range forward until it is held");
    const uint32_t inode = createFile("cold", kChunkSize, Layout::kStripe42);
    auto reader = makeReader(inode);
    reader->requestPrefetch(0, kMiB);
    // A fresh reader knows no length: nothing to prefetch.
    EXPECT_FALSE(reader->doPrefetch(std::chrono::seconds(5)));
    read(*reader, 0, 100, 0);  // the first stripe: blocks 0 to 3
    reader->requestPrefetch(0, kMiB);
    const uint64_t cold = counter("FileReaderQar.stripes.prefetched.cold");
    EXPECT_TRUE(reader->doPrefetch(std::chrono::seconds(5)));
    EXPECT_EQ(counter("FileReaderQar.stripes.prefetched.cold"), cold + 1);
    // One step takes the stripe it waits for and every stripe that arrived behind it: the range starts
    // where the held blocks (0 to 3 from the read, then whole stripes) end.
    EXPECT_GE(reader->getInfo().prefetchOffset, 8 * kBlock);
    EXPECT_EQ(reader->getInfo().prefetchOffset % (4 * kBlock), 0u);
    EXPECT_EQ(reader->getInfo().prefetchOffset, reader->getInfo().readyBlocks * kBlock);
    int steps = 1;
    while (reader->doPrefetch(std::chrono::seconds(5)) && steps < 100) ++steps;
    EXPECT_EQ(reader->getInfo().readyBlocks, 16u);
    Read got = read(*reader, 100, kChunkSize - 100, 0);
    EXPECT_TRUE(got.bytes == expected(inode, 100, kChunkSize - 100));
    EXPECT_EQ(reader->getInfo().readyBlocks, 0u);
  }
}

// Held blocks that follow one another are copied out together, however the read falls on them: partly
// into a block, across a chunk boundary, past the blocks one hold of the mutex takes, or with a block
// in the middle that is no longer held (a block read entirely goes). Every block still counts once, as
// a hit when it was held and as a miss when it had to be fetched, and the bytes are the file's.
TEST_F(FileReaderQarTest, ReadsOfHeldBlocksCopyEachOnceAndCountEachAsHitOrMiss) {
  startWorld();
  const uint32_t inode = createFile("held-runs", 4 * kChunkSize, Layout::kStandard);
  ManualClock& clock = newClock();
  auto reader = makeReader(inode, 1, clock);
  ASSERT_TRUE(read(*reader, 0, kBlock, 3 * kMiB, clock).bytes == expected(inode, 0, kBlock));
  for (int step = 0; step < 400 && reader->doPrefetch(std::chrono::seconds(5)); ++step) {
  }
  // Blocks 1 to 15 of chunk 0, chunks 1 and 2, block 0 of chunk 3.
  ASSERT_EQ(reader->getInfo().readyBlocks, 3 * kMiB / kBlock);
  struct HeldRead {
    std::string name;
    uint64_t offset;
    uint64_t size;
    uint64_t hits;
    uint64_t misses;
  };
  // In order, on one reader: each read leaves what the next one finds.
  const std::vector<HeldRead> reads = {
      {"into block 1, all of block 2, into block 3", kBlock + 10, 2 * kBlock, 3, 0},
      {"from block 14 across the boundary into block 1 of chunk 1", 15 * kBlock - 7, 3 * kBlock, 4, 0},
      {"block 2 again, read entirely before", 2 * kBlock, kBlock, 0, 1},
      {"ten blocks of chunk 1", kChunkSize + 2 * kBlock, 10 * kBlock, 10, 0},
      {"blocks 1 to 3, block 2 read entirely before", kBlock, 3 * kBlock, 2, 1},
      {"the rest of chunk 1 and all of chunk 2", kChunkSize + 12 * kBlock, kChunkSize + 4 * kBlock, 20, 0},
  };
  for (const HeldRead& r : reads) {
    SCOPED_TRACE(r.name);
    const uint64_t hits = counter("FileReaderQar.blocks.prefetch-hit");
    const uint64_t misses = counter("FileReaderQar.blocks.prefetch-miss");
    EXPECT_TRUE(read(*reader, r.offset, r.size, 0, clock).bytes == expected(inode, r.offset, r.size));
    EXPECT_EQ(counter("FileReaderQar.blocks.prefetch-hit") - hits, r.hits);
    EXPECT_EQ(counter("FileReaderQar.blocks.prefetch-miss") - misses, r.misses);
  }
}

TEST_F(FileReaderQarTest, FirstRequestsGoOutOnlyForAFileWithData) {
  startWorld();
  struct FirstCase {
    std::string name;
    uint64_t length;
    std::vector<uint32_t> holes;
    bool traffic;
  };
  for (const FirstCase& c : std::vector<FirstCase>{{"an empty file", 0, {}, false},
                                                   {"a first chunk that does not exist", 2 * kChunkSize, {0}, false},
                                                   {"a file with data", 2 * kChunkSize, {}, true}}) {
    SCOPED_TRACE(c.name);
    const uint32_t inode = createFile("first-" + std::to_string(c.length) + std::to_string(c.holes.size()),
                                      c.length, Layout::kStandard, c.holes);
    if (c.length == 0) {
      ASSERT_EQ(world_->files().setLength(inode, 0), 0);
    }
    auto reader = makeReader(inode);
    const size_t traffic = chunkserverReads();
    reader->sendFirstRequests(std::chrono::seconds(5));
    EXPECT_EQ(reader->getInfo().fileLength, c.length);
    EXPECT_EQ(reader->getInfo().streams, c.traffic ? 1u : 0u);
    if (c.traffic) {
      EXPECT_EQ(reader->getInfo().requestedBlocks, 8u);  // twice the minimum window
      // The requests went out before sendFirstRequests returned: the servers see them.
      bool seen = false;
      for (int i = 0; i < 100 && !seen; ++i) {
        seen = world_->chunkserver(0).waitForReads(1, milliseconds(25)) || world_->chunkserver(1).waitForReads(1, milliseconds(25));
      }
      EXPECT_TRUE(seen);
    } else {
      EXPECT_EQ(chunkserverReads(), traffic);
    }
  }
}

TEST_F(FileReaderQarTest, InvalidationsForgetWhatAChangeMadeStale) {
  startWorld();
  const uint32_t inode = createFile("written", 3 * kChunkSize, Layout::kStandard, {1});
  struct InvalidationCase {
    std::string name;
    uint64_t offset;
    uint64_t size;
    uint64_t nextRead;  // read after the invalidation
    size_t queries;     // readChunk queries of that read
  };
  const std::vector<InvalidationCase> cases = {
      {"nothing invalidated: the hole's information is cached", 0, 0, kChunkSize + 10, 0},
      {"offset 2^60 is ignored", uint64_t{1} << 60, kChunkSize * 3, kChunkSize + 10, 0},
      {"size 0 inside the hole forgets its information", kChunkSize + 100, 0, kChunkSize + 10, 1},
      {"a write into the hole asks the master again", kChunkSize + 100, 100, kChunkSize + 10, 1},
      {"a write into an existing chunk asks the master again: it moved the chunk's version", 100, 100, 10, 1},
      {"a range to the end of the file forgets the hole", 100, ~uint64_t{0} - 100, kChunkSize + 10, 1},
  };
  for (const InvalidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = makeReader(inode);
    read(*reader, kChunkSize + 10, 100, 0);  // the hole's stream and information
    read(*reader, 10, 100, 0);               // chunk 0: the idle hole stream goes
    reader->invalidateRange(c.offset, c.size);
    const size_t before = readChunkQueries();
    EXPECT_TRUE(read(*reader, c.nextRead, 100, 0).bytes == expected(inode, c.nextRead, 100));
    EXPECT_EQ(readChunkQueries() - before, c.queries);
  }
  {
    SCOPED_TRACE("invalidateAll forgets the length: the next read asks the master");
    auto reader = makeReader(inode);
    read(*reader, 0, 100, 0);
    reader->invalidateAll();
    EXPECT_EQ(reader->getInfo().fileLength, 0u);
    EXPECT_EQ(reader->getInfo().readyBlocks, 0u);
    const size_t before = readChunkQueries();
    EXPECT_TRUE(read(*reader, 0, 100, 0).bytes == expected(inode, 0, 100));
    EXPECT_EQ(readChunkQueries() - before, 1u);  // the length, whose answer holds the chunk
  }
}

TEST_F(FileReaderQarTest, CleanupOfAReaderInUseIsSkippedWithoutWaiting) {
  startWorld();
  const uint32_t inode = createFile("busy", 300'000, Layout::kStripe42);
  ManualClock& clock = newClock();
  auto reader = makeReader(inode, 1, clock);
  read(*reader, 0, 100, 0, clock);
  ASSERT_EQ(reader->getInfo().readyBlocks, 4u);
  clock.advance(std::chrono::seconds(3));
  // The next length query waits at the master: the reader is in use meanwhile.
  world_->master()->script().add(op::kReadChunk, ScriptAction::delayed(milliseconds(1000)));
  const size_t before = readChunkQueries();
  // A read past the known length asks the master for the length.
  auto busy = std::async(std::launch::async, [&] { return read(*reader, 300'000, 10, 0, clock); });
  ASSERT_TRUE(world_->master()->log().waitForCount(op::kReadChunk, before + 1, milliseconds(5000)));
  reader->releaseExpiredResources();
  const FileReaderInfo info = reader->getInfo();
  EXPECT_EQ(info.requestedBlocks, FileReaderInfo::kUnknownRequestedBlocks);
  EXPECT_EQ(info.readyBlocks, 4u);
  EXPECT_TRUE(busy.get().eof);
  // That read's own cleanup released the expired blocks.
  EXPECT_EQ(reader->getInfo().readyBlocks, 0u);
}

// A manual clock that holds one chosen thread inside now() until released: a reader reads its clock
// under its own mutex, so the held thread keeps that mutex taken for as long as the test likes.
class HoldingClock : public Clock {
 public:
  explicit HoldingClock(ManualClock& base) : base_(base) {}

  TimePoint now() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == heldThread_ && !released_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, test_deadline::kPatience, [&] { return released_; });
    }
    return base_.now();
  }
  void sleepFor(std::chrono::nanoseconds duration) override { base_.sleepFor(duration); }
  void advance(std::chrono::nanoseconds duration) { base_.advance(duration); }
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const Predicate& predicate) override {
    return base_.waitUntil(condition, lock, deadline, predicate);
  }

  // The calling thread stops at its next reading of the clock.
  void holdThisThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    heldThread_ = std::this_thread::get_id();
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_deadline::kPatience, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  ManualClock& base_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread::id heldThread_;
  mutable bool entered_ = false;
  bool released_ = false;
};

TEST_F(FileReaderQarTest, CleanupWithTheReaderMutexTakenIsSkippedWithoutWaiting) {
  startWorld();
  const uint32_t inode = createFile("locked", 300'000, Layout::kStripe42);
  HoldingClock clock(newClock());
  // Without read-ahead the reader is not queued at the prefetch service and dies before its clock.
  auto reader = makeReader(inode, FileReader::kNoReadAheadMode, clock);
  read(*reader, 0, 100, 0, clock);
  ASSERT_EQ(reader->getInfo().readyBlocks, 4u);
  clock.advance(std::chrono::seconds(3));

  // getInfo reads the clock with the reader mutex taken, and stays there.
  FileReaderInfo heldInfo;
  std::thread holder([&] {
    clock.holdThisThread();
    heldInfo = reader->getInfo();
  });
  ASSERT_TRUE(clock.waitUntilHeld());
  auto cleanup = std::async(std::launch::async, [&] { reader->releaseExpiredResources(); });
  const bool returned = cleanup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  clock.release();
  holder.join();
  cleanup.get();
  EXPECT_TRUE(returned) << "the maintenance thread waited for the reader mutex";
  EXPECT_EQ(heldInfo.readyBlocks, 4u);
  EXPECT_EQ(reader->getInfo().readyBlocks, 4u);
  // The cleanup was due: with the mutex free it drops the expired blocks.
  reader->releaseExpiredResources();
  EXPECT_EQ(reader->getInfo().readyBlocks, 0u);
}

}  // namespace
}  // namespace qar::file_reader_test
