// The benchmark service and its control file against a test master and test chunkservers: result
// lines, the stripes each benchmark moves, the chunk locks it takes and gives back, cancel, reset and
// shutdown, and chunk locks naming two stripe widths or none.
#include "data/benchmark_service.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/benchmark_special_file.h"
#include "data/data_environment.h"
#include "integration/write_cache_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "testbed/chunkserver/chunk_faults.h"
#include "testbed/chunkserver/chunk_store.h"

namespace qar {
namespace {

using namespace write_cache_test;

constexpr uint64_t kBlocksPerChunk = kChunkSize / kBlock;  // 16

// A benchmark whose data phase the manual clock does not see: elapsed 0, so speed 0.000.
std::string succeeded(const std::string& name, const std::string& path, const std::string& size) {
  return name + " succeeded: path=" + path + ", size=" + size + ", time_elapsed=0 us, avg_speed=0.000 MiB/s";
}

class BenchmarkServiceTest : public WriteCacheFixture {
 protected:
  void TearDown() override {
    file_.reset();
    service_.reset();
    WriteCacheFixture::TearDown();
  }

  BenchmarkService& makeService() {
    BenchmarkService::Options o;
    o.clock = &clock_;
    o.stripeReader = StripeReader::Options();
    o.stripeReader.connectTimeout = 1s;
    // No racing of slow parts: the tests count the blocks each part was asked for.
    o.stripeReader.readTimeout = 5s;
    o.stripeReader.hardReadTimeout = 10s;
    o.stripeWriter = StripeWriter::Options();
    o.stripeWriter.connectTimeout = 1s;
    o.stripeWriter.receiveTimeout = 5s;
    service_ = std::make_unique<BenchmarkService>(*client_, environment_, o);
    file_ = std::make_unique<BenchmarkSpecialFile>(*service_);
    return *service_;
  }

  // Commands are taken from root only (and the client's own user).
  void command(const std::string& text, const Caller& writer = Caller{}) {
    std::unique_ptr<SpecialFile::Descriptor> descriptor = file_->open();
    EXPECT_EQ(descriptor->pwrite(writer, text.data(), 0, text.size()), text.size()) << text;
  }
  // What the command's write throws ("" and a failure when nothing).
  std::string refusal(const std::string& text) {
    std::unique_ptr<SpecialFile::Descriptor> descriptor = file_->open();
    try {
      descriptor->pwrite(Caller{}, text.data(), 0, text.size());
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "'" << text << "' was taken";
    return "";
  }
  // The file's text as a new reader sees it.
  std::string text() {
    std::unique_ptr<SpecialFile::Descriptor> descriptor = file_->open();
    std::string buffer(1 << 16, '\0');
    buffer.resize(descriptor->pread(buffer.data(), 0, buffer.size()));
    return buffer;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  ::testing::AssertionResult waitForLines(size_t n) {
    if (file_->waitForResults(n, test_deadline::kPatience) && lines().size() >= n) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "lines so far:\n"
                                         << text();
  }

  // Blocks of `part` of chunk `chunkId` that server `i` was asked to read.
  uint64_t blocksRead(size_t i, uint64_t chunkId, ChunkPart part) {
    uint64_t bytes = 0;
    for (const testbed::ChunkReadRecord& read : server(i).reads()) {
      if (read.request.chunkId == chunkId && read.request.part == part) bytes += read.request.size;
    }
    return bytes / kBlock;
  }

  // Blocks of a part written by server `i`, and whether each holds 65,536 bytes of 'x'.
  std::vector<uint32_t> blocksWritten(size_t i, uint64_t chunkId, ChunkPart part) {
    std::vector<uint32_t> blocks;
    for (uint32_t b = 0; b < kBlocksPerChunk; ++b) {
      if (!server(i).writes().holds(chunkId, part, b)) continue;
      blocks.push_back(b);
      const std::vector<uint8_t> bytes = server(i).writes().block(chunkId, part, b);
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c == 'x'; }))
          << "block " << b << " of part " << part.toString() << " on server " << i;
    }
    return blocks;
  }
  static std::vector<uint32_t> range(uint32_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }

  uint32_t inodeOf(const std::string& name) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().lookup(1, name, false, inode), testbed::ns_status::kOk) << name;
    return inode;
  }

  ManualClock clock_;
  DataEnvironment environment_{resources_.read.connections, &resources_.read.checkReadCrc, realClock()};
  std::unique_ptr<BenchmarkService> service_;
  std::unique_ptr<BenchmarkSpecialFile> file_;
};

TEST_F(BenchmarkServiceTest, ReadingAnEmptyFileReadsNothing) {
  makeService();
  createFile("empty", Geometry{}, 0);
  command("read_stripes /empty\n");
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(text(), succeeded("read_stripes", "/empty", "0 KiB") + "\n");
  EXPECT_TRUE(server(0).reads().empty());
}

struct ReadCase {
  Geometry geometry;
  uint64_t firstChunkStripes;
  uint64_t secondChunkStripes;
};

// A file of one and a half chunks: every stripe of the first chunk, and of the second only the
// stripes that hold its half.
TEST_F(BenchmarkServiceTest, ReadingOneAndAHalfChunksAsksForTheStripesOfTheFile) {
  makeService();
  const std::vector<ReadCase> cases{
      {Geometry{1, 0, 0}, 16, 8},
      {Geometry{2, 1, 1}, 8, 4},
      {Geometry{3, 1, 4}, 6, 3},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const ReadCase& c = cases[n];
    const std::string name = "f" + std::to_string(n);
    const uint32_t inode = createFile(name, c.geometry, 2);
    ASSERT_EQ(ns().setLength(inode, kChunkSize + kChunkSize / 2), testbed::ns_status::kOk);
    command("read_stripes /" + name);
    ASSERT_TRUE(waitForLines(n + 1));
    EXPECT_EQ(lines().back(), succeeded("read_stripes", "/" + name, "1536 KiB"));

    const ChunkPart part =
        c.geometry.data == 1 ? ChunkPart() : ChunkPart::getDataChunkPart(c.geometry.data, /*partIndex=*/0);
    const size_t holder = c.geometry.firstServer;
    EXPECT_EQ(blocksRead(holder, chunkIdOf(inode, 0), part), c.firstChunkStripes) << part.toString();
    EXPECT_EQ(blocksRead(holder, chunkIdOf(inode, 1), part), c.secondChunkStripes) << part.toString();
  }
}

TEST_F(BenchmarkServiceTest, ReadingAPathThatIsNotThereFailsWithTheMastersStatus) {
  makeService();
  command("read_stripes /missing");
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(lines(), std::vector<std::string>{"read_stripes failed: path=/missing, exception=No such file or directory"});
}

TEST_F(BenchmarkServiceTest, WritingOverAnExistingNameFailsAtCreationWithTheStatusText) {
  makeService();
  createFile("taken", Geometry{}, 0);
  command("write_chunk /taken");
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(lines(), std::vector<std::string>{"write_chunk failed: path=/taken, exception=File exists"});
  EXPECT_EQ(count(testbed::op::kWriteChunk), 0u);
}

// 16 blocks of a 1 MiB chunk in stripes of three: six stripes, the last holding one block.
TEST_F(BenchmarkServiceTest, WritingAChunkInStripesOfThree) {
  makeService();
  ns().setChunkLocations(layout(Geometry{3, 1, 0}));
  command("write_chunk /w");
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(lines(), std::vector<std::string>{succeeded("write_chunk", "/w", "1 MiB")});

  const uint32_t inode = inodeOf("w");
  const uint64_t chunkId = chunkIdOf(inode, 0);
  EXPECT_EQ(blocksWritten(0, chunkId, ChunkPart::getDataChunkPart(3, 0)), range(6));
  EXPECT_EQ(blocksWritten(1, chunkId, ChunkPart::getDataChunkPart(3, 1)), range(5));
  EXPECT_EQ(blocksWritten(2, chunkId, ChunkPart::getDataChunkPart(3, 2)), range(5));
  EXPECT_EQ(server(3).writes().writes().size(), 6u) << "one parity block per stripe";
  EXPECT_EQ(lengthAtMaster(inode), kChunkSize);
  EXPECT_EQ(count(testbed::op::kWriteChunkEnd), 1u);
}

// The benchmark runs on the service's thread for no one: its file is the client's own, root's, not
// that of whoever wrote the command.
TEST_F(BenchmarkServiceTest, TheWrittenFileBelongsToTheClientNotToTheCommandsWriter) {
  makeService();
  ns().setChunkLocations(layout(Geometry{3, 1, 0}));
  command("write_chunk /w", Caller{0, 4242, 77});
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(lines(), std::vector<std::string>{succeeded("write_chunk", "/w", "1 MiB")});
  testbed::NodeAttributes attributes;
  ASSERT_EQ(ns().attributes(inodeOf("w"), attributes), testbed::ns_status::kOk);
  EXPECT_EQ(attributes.uid, 0u);
  EXPECT_EQ(attributes.gid, 0u);
}

// A chunk kept both as a standard copy and as a 2+1 stripe: one writer per width, each given the
// whole chunk.
TEST_F(BenchmarkServiceTest, AChunkOfTwoStripeWidthsIsWrittenThroughOneWriterPerWidth) {
  makeService();
  std::vector<NodeChunkLocation> locations = layout(Geometry{2, 1, 1});
  locations.insert(locations.begin() + 1, layout(Geometry{1, 0, 0}).front());
  ns().setChunkLocations(locations);
  command("write_chunk /mixed");
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(lines(), std::vector<std::string>{succeeded("write_chunk", "/mixed", "1 MiB")});

  const uint32_t inode = inodeOf("mixed");
  const uint64_t chunkId = chunkIdOf(inode, 0);
  EXPECT_EQ(blocksWritten(0, chunkId, ChunkPart()), range(16));
  EXPECT_EQ(blocksWritten(1, chunkId, ChunkPart::getDataChunkPart(2, 0)), range(8));
  EXPECT_EQ(blocksWritten(2, chunkId, ChunkPart::getDataChunkPart(2, 1)), range(8));
  EXPECT_EQ(server(3).writes().writes().size(), 8u);
  EXPECT_EQ(lengthAtMaster(inode), kChunkSize);
}

// A lock naming no holder: the lock goes back with length 0, the benchmark fails, the file stays.
TEST_F(BenchmarkServiceTest, AChunkLockWithoutLocationsIsGivenBackAndFails) {
  makeService();
  ns().setChunkLocations(layout(Geometry{}));
  ns().withholdWriteLocations(1);
  command("write_chunk /nowhere");
  ASSERT_TRUE(waitForLines(1));
  const uint32_t inode = inodeOf("nowhere");
  const uint64_t chunkId = chunkIdOf(inode, 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"write_chunk failed: path=/nowhere, exception=no locations for chunk " +
                                              std::to_string(chunkId)});
  EXPECT_EQ(count(testbed::op::kWriteChunkEnd), 1u);
  EXPECT_EQ(lengthAtMaster(inode), 0u);
  // The lock is free again: the next write benchmark into a new file works.
  command("write_chunk /after");
  ASSERT_TRUE(waitForLines(2));
  EXPECT_EQ(lines().back(), succeeded("write_chunk", "/after", "1 MiB"));
}

// A chunkserver refusing the write: the lock goes back with length 0 and the benchmark fails.
TEST_F(BenchmarkServiceTest, AFailedChunkserverWriteGivesTheLockBackEmpty) {
  makeService();
  ns().setChunkLocations(layout(Geometry{1, 0, 0}));
  server(0).writes().addFault(WriteFault::error(static_cast<uint8_t>(QarStatus::kNoSpaceLeft)), nullptr, testbed::FaultScript::kForever);
  command("write_chunk /refused");
  ASSERT_TRUE(waitForLines(1));
  // The message keeps its chain of causes, one per line.
  const std::string got = text();
  EXPECT_EQ(got.rfind("write_chunk failed: path=/refused, exception=", 0), 0u) << got;
  const std::string cause = "\n  caused by: chunkserver reported an error (No space left)\n";
  ASSERT_GE(got.size(), cause.size());
  EXPECT_EQ(got.substr(got.size() - cause.size()), cause) << got;
  EXPECT_EQ(lengthAtMaster(inodeOf("refused")), 0u);
  EXPECT_EQ(count(testbed::op::kWriteChunkEnd), 1u);
}

struct RefusalCase {
  const char* command;
  const char* message;
};

TEST_F(BenchmarkServiceTest, CommandsThatAreRefused) {
  makeService();
  const std::vector<RefusalCase> cases{
      {"read_stripes", "failed to write to benchmark control file\n  caused by: no filename given"},
      {"read_stripes   \t\n", "failed to write to benchmark control file\n  caused by: no filename given"},
      {"write_chunk ", "failed to write to benchmark control file\n  caused by: no filename given"},
      {"READ_STRIPES /a", "special file: could not parse 'READ_STRIPES /a'"},
      {"benchmark /a", "special file: could not parse 'benchmark /a'"},
      {"", "special file: could not parse ''"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(refusal(c.command), c.message) << c.command;
  EXPECT_EQ(text(), "");
}

// The file name is the rest of the line: inner blanks stay, one carriage return goes.
TEST_F(BenchmarkServiceTest, TheFileNameKeepsItsBlanks) {
  makeService();
  createFile("a  b", Geometry{}, 0);
  command("read_stripes /a  b\r\n");
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(lines(), std::vector<std::string>{succeeded("read_stripes", "/a  b", "0 KiB")});
}

// The first benchmark is held at its chunkserver; the second, queued behind it, is cancelled; a
// "reset" while the first runs leaves only its line.
TEST_F(BenchmarkServiceTest, CancelDropsTheQueuedBenchmarkAndResetEmptiesTheList) {
  ManualClock serverClock;
  testbed::TestChunkserverOptions serverOptions;
  serverOptions.clock = &serverClock;
  servers_.push_back(std::make_unique<TestChunkserver>(serverOptions));
  servers_.back()->start();
  makeService();
  createFile("done", Geometry{}, 0);
  command("read_stripes /done");
  ASSERT_TRUE(waitForLines(1));

  // A chunk the server serves from its store, where read faults apply.
  uint32_t held = 0;
  ASSERT_EQ(ns().create(1, "held", 'f', 0644, 0, 0, held), testbed::ns_status::kOk);
  const NodeChunk heldChunk{nextChunkId_++, 1, 0};
  server(0).store().put(heldChunk.chunkId, heldChunk.version, testbed::ChunkContents::generated(kBlock, 5), {ChunkPart()});
  ASSERT_EQ(ns().placeChunk(held, 0, heldChunk, layout(Geometry{})), testbed::ns_status::kOk);
  ASSERT_EQ(ns().setLength(held, kBlock), testbed::ns_status::kOk);
  server(0).addFault(testbed::ChunkFault::slow(std::chrono::milliseconds(100)));
  createFile("queued", Geometry{}, 0);

  command("read_stripes /held");
  // The server holds the block on its clock: the first benchmark is running.
  ASSERT_TRUE(serverClock.waitForBlocked(1)) << "the first benchmark did not reach its chunkserver";
  command("read_stripes /queued");
  command("cancel");
  command("reset");
  EXPECT_EQ(text(), "");

  serverClock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(waitForLines(1));
  command("read_stripes /done");
  ASSERT_TRUE(waitForLines(2));
  EXPECT_EQ(lines(), (std::vector<std::string>{succeeded("read_stripes", "/held", "64 KiB"),
                                               succeeded("read_stripes", "/done", "0 KiB")}));
}

TEST_F(BenchmarkServiceTest, AfterShutdownCommandsFailWithTheQueuesReason) {
  BenchmarkService& service = makeService();
  service.shutdown();
  EXPECT_EQ(refusal("read_stripes /a"),
            "failed to write to benchmark control file\n  caused by: Queue is shutting down");
  EXPECT_EQ(refusal("write_chunk /a"),
            "failed to write to benchmark control file\n  caused by: Queue is shutting down");
  service.shutdown();
  EXPECT_EQ(text(), "");
}

}  // namespace
}  // namespace qar
