// The stripe writer against test chunkservers: parity and the ranges sent (with the buffer reserve
// poisoned, so that nothing may rely on zeroed buffers), worker count and placement, a failing part,
// chains of copies, and round trips through the stripe reader with parts stopped.
#include "write/stripe_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/timeout.h"
#include "read/stripe_reader.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/transport_test_util.h"
#include "write/write_resources_test_util.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using testbed::TestChunkserver;
using testbed::WriteFault;

constexpr uint64_t kChunkId = 0x0A1B2C3D4E5F6071;
constexpr uint32_t kChunkVersion = 0x00C0FFEE;
// Every wait of a test on the writers or the servers has this real-time deadline.
constexpr milliseconds kDeadline{10000};
constexpr uint8_t kPoison = 0xA5;
constexpr uint32_t kPoisonedBuffers = 64;

// The byte a test puts at position `i` of the block at chunk block `blockIndex`.
uint8_t patternByte(uint32_t blockIndex, uint32_t i) { return static_cast<uint8_t>(blockIndex * 37 + i * 13 + i / 509); }

class StripeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Buffers come out of the reserve with old contents: fill it with buffers full of 0xA5.
    resources_.read.reserve.setMaxPreservedItemCount(kPoisonedBuffers);
    BlockBufferPool& pool = resources_.writeBuffers;
    std::vector<BlockBuffer> buffers;
    for (uint32_t i = 0; i < kPoisonedBuffers; ++i) {
      buffers.push_back(pool.acquireBlockBuffer());
      std::memset(buffers.back().data(), kPoison, kQarBlockSize);
    }
    for (BlockBuffer& buffer : buffers) pool.releaseBlockBuffer(std::move(buffer));
  }

  // Server i of the current case. Cases get servers of their own, and every server lives until the
  // test ends, so that no port comes back while a socket to it is pooled.
  TestChunkserver& server(size_t i) {
    i += firstServer_;
    while (servers_.size() <= i) {
      servers_.push_back(std::make_unique<TestChunkserver>());
      servers_.back()->start();
    }
    return *servers_[i];
  }
  ChunkPartWithAddress on(size_t i, ChunkPart part) {
    return ChunkPartWithAddress(NetworkAddress(TestChunkserver::kIp, server(i).port()), part);
  }
  // Data parts 0..N-1 on servers 0..N-1, then the listed parity parts on the next servers.
  ChunkInfo stripeChunk(uint8_t width, const std::vector<uint8_t>& parities, int withoutDataPart = -1) {
    ChunkInfo info{kChunkId, kChunkVersion, {}};
    for (uint8_t k = 0; k < width; ++k) {
      if (k != withoutDataPart) info.locations.push_back(on(k, ChunkPart::getDataChunkPart(width, k)));
    }
    for (size_t j = 0; j < parities.size(); ++j) {
      info.locations.push_back(on(width + j, ChunkPart::getParityChunkPart(width, parities[j])));
    }
    return info;
  }

  std::unique_ptr<StripeWriter> makeWriter(const ChunkInfo& info, StripeWriter::Options options = {}) {
    return std::make_unique<StripeWriter>(
        info,
        [this](std::exception_ptr failure) {
          std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(exceptionMessage(failure));
          changed_.notify_all();
        },
        options, clock_, resources_.get());
  }

  // A block of the write-buffer pool filled whole with the pattern of its block index (the stored
  // bytes), whose new data are [offset, offset + size).
  std::shared_ptr<DataCacheBlock> makeBlock(uint32_t blockIndex, uint32_t offset, uint32_t size) {
    auto block = std::make_shared<DataCacheBlock>(resources_.writeBuffers, 0, blockIndex);
    for (uint32_t i = 0; i < kQarBlockSize; ++i) block->buffer.data()[i] = patternByte(blockIndex, i);
    block->offsetInBlock = offset;
    block->sizeInBlock = size;
    return block;
  }

  std::function<void()> countStripe() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stripesDone_;
      changed_.notify_all();
    };
  }
  bool waitFor(const std::function<bool()>& predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, predicate);
  }
  // False, with the failures reported meanwhile, when the stripes did not complete in time.
  ::testing::AssertionResult waitForStripes(int n) {
    if (waitFor([&] { return stripesDone_ >= n; })) return ::testing::AssertionSuccess();
    std::lock_guard<std::mutex> lock(mutex_);
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    result << stripesDone_ << " of " << n << " stripes done; failures:";
    for (const std::string& error : errors_) result << "\n"
                                                    << error;
    return result;
  }

  // The parity the chunkservers would compute (with ISA-L, not the client's coder) over whole
  // blocks, null slots as zeros; rows 0..rows-1.
  static std::vector<std::vector<uint8_t>> expectedParity(const std::vector<std::shared_ptr<DataCacheBlock>>& slots,
                                                          size_t rows) {
    static const std::vector<uint8_t> zeros(kQarBlockSize, 0);
    std::vector<const uint8_t*> data;
    for (const auto& block : slots) data.push_back(block ? block->buffer.data() : zeros.data());
    std::vector<std::vector<uint8_t>> parity(rows, std::vector<uint8_t>(kQarBlockSize));
    std::vector<uint8_t*> outputs;
    for (auto& p : parity) outputs.push_back(p.data());
    testbed::computeStripeParity(data, outputs);
    return parity;
  }

  ManualClock clock_;
  // Sockets pooled by one test's writers stay with it: a later test's server may get a port again.
  write_test::TestWriteResources resources_{clock_};
  void nextCase() { firstServer_ = servers_.size(); }

  std::vector<std::unique_ptr<TestChunkserver>> servers_;
  size_t firstServer_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int stripesDone_ = 0;
  std::vector<std::string> errors_;
};

// One stripe, what each part must receive, and the parity it must hold.
struct ParityCase {
  std::string name;
  uint8_t width;
  std::vector<uint8_t> parities;  // parity parts with a holder
  int withoutDataPart;            // a data part the master listed no holder for, or -1
  // Per slot: -1 empty, else the new data's offset and size (size 0: stored bytes only).
  std::vector<std::pair<int, uint32_t>> slots;
  uint32_t parityOffset;
  uint32_t paritySize;
};

TEST_F(StripeWriterTest, ParityOverWholeBlocksAndOnlyTheTouchedRangeSent) {
  const uint32_t kStripe = 5;
  const std::vector<ParityCase> cases = {
      {"4 + 2, new data only in slot 1 bytes 1,000 to 1,999", 4, {0, 1}, -1, {{0, 0}, {1000, 1000}, {0, 0}, {0, 0}}, 1000, 1000},
      {"3 + 2 with slot 2 empty", 3, {0, 1}, -1, {{0, kQarBlockSize}, {200, 300}, {-1, 0}}, 0, kQarBlockSize},
      {"3 + 1, data part 2 without holder", 3, {0}, 2, {{0, 100}, {0, 4096}, {50, 9000}}, 0, 9050},
      {"4 + parity 0 and 2, no parity 1", 4, {0, 2}, -1, {{10, 20}, {0, kQarBlockSize}, {0, 0}, {-1, 0}}, 0, kQarBlockSize},
      {"2 + 1", 2, {0}, -1, {{300, 700}, {100, 100}}, 100, 900},
  };
  for (const ParityCase& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase();
    stripesDone_ = 0;
    const ChunkInfo info = stripeChunk(c.width, c.parities, c.withoutDataPart);
    auto writer = makeWriter(info);
    ASSERT_EQ(c.width, writer->blocksInStripe());
    StripeWriter::Stripe stripe(kStripe, c.width);
    for (uint8_t k = 0; k < c.width; ++k) {
      if (c.slots[k].first < 0) continue;
      stripe.blocks[k] = makeBlock(kStripe * c.width + k, c.slots[k].first, c.slots[k].second);
    }
    const std::vector<std::shared_ptr<DataCacheBlock>> slots = stripe.blocks;
    writer->enqueueStripe(stripe, countStripe());
    ASSERT_TRUE(waitForStripes(1));
    writer->finish();
    writer.reset();
    EXPECT_EQ(1, stripesDone_);

    for (uint8_t k = 0; k < c.width; ++k) {
      SCOPED_TRACE("data part " + std::to_string(k));
      const std::vector<testbed::WriteDataRecord> writes = server(k).writes().writes();
      const bool sent = k != c.withoutDataPart && c.slots[k].first >= 0 && c.slots[k].second > 0;
      ASSERT_EQ(sent ? 1u : 0u, writes.size());
      if (!sent) continue;
      EXPECT_EQ(kStripe, writes[0].head.blockInPart);
      EXPECT_EQ(static_cast<uint32_t>(c.slots[k].first), writes[0].head.offset);
      EXPECT_EQ(c.slots[k].second, writes[0].head.size);
      EXPECT_TRUE(writes[0].crcMatches);
      const std::vector<uint8_t> stored =
          server(k).writes().block(kChunkId, ChunkPart::getDataChunkPart(c.width, k), kStripe);
      EXPECT_EQ(0, std::memcmp(stored.data() + writes[0].head.offset, slots[k]->buffer.data() + writes[0].head.offset,
                               writes[0].head.size));
    }
    const uint8_t highest = *std::max_element(c.parities.begin(), c.parities.end());
    const std::vector<std::vector<uint8_t>> parity = expectedParity(slots, highest + 1u);
    for (size_t j = 0; j < c.parities.size(); ++j) {
      const uint8_t p = c.parities[j];
      SCOPED_TRACE("parity part " + std::to_string(p));
      TestChunkserver& holder = server(c.width + j);
      const std::vector<testbed::WriteDataRecord> writes = holder.writes().writes();
      ASSERT_EQ(1u, writes.size());
      EXPECT_EQ(kStripe, writes[0].head.blockInPart);
      EXPECT_EQ(c.parityOffset, writes[0].head.offset);
      EXPECT_EQ(c.paritySize, writes[0].head.size);
      EXPECT_TRUE(writes[0].crcMatches);
      const std::vector<uint8_t> stored = holder.writes().block(kChunkId, ChunkPart::getParityChunkPart(c.width, p), kStripe);
      EXPECT_TRUE(std::equal(parity[p].begin() + c.parityOffset, parity[p].begin() + c.parityOffset + c.paritySize,
                             stored.begin() + c.parityOffset));
    }
    EXPECT_TRUE(errors_.empty());
  }
}

TEST_F(StripeWriterTest, WorkerCountFromPartsConnectionsPerWorkerAndMinimum) {
  struct Case {
    uint32_t parts, maxConn, minThreads, workers;
  };
  for (const Case& c : std::vector<Case>{{1, 10, 2, 1}, {5, 10, 2, 2}, {25, 10, 2, 3}, {25, 1, 2, 25}, {5, 1, 2, 5}, {5, 0, 2, 5}, {1, 0, 2, 1}, {6, 3, 1, 2}, {3, 10, 5, 3}}) {
    EXPECT_EQ(c.workers, StripeWriter::workerCount(c.parts, c.maxConn, c.minThreads))
        << c.parts << " parts, " << c.maxConn << " per worker, at least " << c.minThreads;
  }
}

TEST_F(StripeWriterTest, WorkersTakenAndPartsPlacedRoundRobin) {
  // Every part on one server: placement needs no more.
  struct Case {
    std::string name;
    uint8_t width;
    uint8_t parities;
    uint32_t maxConn;
    size_t workers;
  };
  for (const Case& c : std::vector<Case>{{"standard", 1, 0, 10, 1},
                                         {"3 + 2", 3, 2, 10, 2},
                                         {"21 + 4", 21, 4, 10, 3},
                                         {"21 + 4, one connection per worker", 21, 4, 1, 25},
                                         {"4 + 2 on two workers", 4, 2, 3, 2}}) {
    SCOPED_TRACE(c.name);
    ChunkInfo info{kChunkId, kChunkVersion, {}};
    if (c.width == 1) info.locations.push_back(on(0, ChunkPart::getStandardChunkPart()));
    for (uint8_t k = 0; k < c.width && c.width > 1; ++k) info.locations.push_back(on(0, ChunkPart::getDataChunkPart(c.width, k)));
    for (uint8_t j = 0; j < c.parities; ++j) info.locations.push_back(on(0, ChunkPart::getParityChunkPart(c.width, j)));
    StripeWriter::Options options;
    options.maxConnPerSendThread = c.maxConn;
    auto writer = makeWriter(info, options);
    ASSERT_EQ(c.workers, writer->workerCountInUse());
    for (uint8_t k = 0; k < c.width; ++k) EXPECT_EQ(static_cast<int>(k % c.workers), writer->dataPartWorker(k)) << k;
    for (uint8_t j = 0; j < c.parities; ++j) {
      EXPECT_EQ(static_cast<int>((j + c.width) % c.workers), writer->parityPartWorker(j)) << j;
    }
  }
  // The worked example: data 0 and 2 and parity 0 on worker 0, data 1 and 3 and parity 1 on worker 1.
  ChunkInfo info{kChunkId, kChunkVersion, {}};
  for (uint8_t k = 0; k < 4; ++k) info.locations.push_back(on(0, ChunkPart::getDataChunkPart(4, k)));
  for (uint8_t j = 0; j < 2; ++j) info.locations.push_back(on(0, ChunkPart::getParityChunkPart(4, j)));
  StripeWriter::Options options;
  options.maxConnPerSendThread = 3;
  auto writer = makeWriter(info, options);
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), (std::vector<int>{writer->dataPartWorker(0), writer->dataPartWorker(1),
                                                              writer->dataPartWorker(2), writer->dataPartWorker(3)}));
  EXPECT_EQ((std::vector<int>{0, 1}), (std::vector<int>{writer->parityPartWorker(0), writer->parityPartWorker(1)}));
  EXPECT_EQ(-1, writer->parityPartWorker(2));
}

TEST_F(StripeWriterTest, FailingPartsReportOncePerWorkerAndANewWriterSucceeds) {
  struct Case {
    std::string name;
    std::vector<size_t> failingServers;  // 0..3 data parts, 4 and 5 parity parts
    size_t errors;
  };
  const ChunkInfo info = stripeChunk(4, {0, 1});
  StripeWriter::Options options;
  options.maxConnPerSendThread = 3;  // two workers: data 0, 2 and parity 0; data 1, 3 and parity 1
  uint32_t stripeIndex = 0;
  for (const Case& c : std::vector<Case>{{"parity 1 fails", {5}, 1},
                                         {"data 0 and parity 0 fail, on one worker", {0, 4}, 1},
                                         {"data 0 and data 1 fail, on two workers", {0, 1}, 2}}) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    stripesDone_ = 0;
    // The servers serve every case, and an abandoned writer's writes may reach them long after it is
    // gone (a worker stops at its first failure, its other parts' writes are then still on the way):
    // a fault keyed by write id alone could be taken by such a write of the case before. The fault is
    // therefore keyed to this case's stripe too.
    const testbed::RequestPredicate firstWrite = testbed::onWriteId(1);
    const testbed::RequestPredicate ofThisStripe = testbed::onBlock(stripeIndex);
    for (size_t s : c.failingServers) {
      server(s).writes().addFault(WriteFault::error(static_cast<uint8_t>(QarStatus::kNoSpaceLeft)),
                                  [=](const testbed::RequestView& r) { return firstWrite(r) && ofThisStripe(r); });
    }
    {
      auto writer = makeWriter(info, options);
      StripeWriter::Stripe stripe(stripeIndex, 4);
      for (uint32_t k = 0; k < 4; ++k) stripe.blocks[k] = makeBlock(4 * stripeIndex + k, 0, kQarBlockSize);
      writer->enqueueStripe(stripe, countStripe());
      ASSERT_TRUE(waitFor([&] { return errors_.size() >= c.errors; }));
    }
    // Destroyed: no further report can come.
    EXPECT_EQ(c.errors, errors_.size());
    EXPECT_EQ(0, stripesDone_);
    for (const std::string& error : errors_) {
      EXPECT_NE(std::string::npos, error.find("chunkserver reported an error (" + errorString(QarStatus::kNoSpaceLeft)))
          << error;
    }
    // A worker stops at its first failure: a fault of another part on it may not have been used.
    for (size_t s : c.failingServers) server(s).writes().clearFaults();

    // The next attempt: new sessions, write ids from 1.
    ++stripeIndex;
    auto writer = makeWriter(info, options);
    StripeWriter::Stripe stripe(stripeIndex, 4);
    for (uint32_t k = 0; k < 4; ++k) stripe.blocks[k] = makeBlock(4 * stripeIndex + k, 0, kQarBlockSize);
    writer->enqueueStripe(stripe, countStripe());
    ASSERT_TRUE(waitForStripes(1));
    writer->finish();
    EXPECT_EQ(c.errors, errors_.size());
    for (size_t s = 0; s < 6; ++s) {
      std::vector<uint32_t> ids;
      for (const testbed::WriteDataRecord& write : server(s).writes().writes()) {
        if (write.head.blockInPart == stripeIndex) ids.push_back(write.head.writeId);
      }
      EXPECT_EQ(std::vector<uint32_t>{1}, ids) << "server " << s;
    }
    ++stripeIndex;
  }
}

TEST_F(StripeWriterTest, StandardPartWithTwoCopiesGoesThroughTheChain) {
  ChunkInfo info{kChunkId, kChunkVersion, {on(0, ChunkPart::getStandardChunkPart()), on(1, ChunkPart::getStandardChunkPart())}};
  auto writer = makeWriter(info);
  ASSERT_EQ(1u, writer->blocksInStripe());
  auto block = makeBlock(9, 17, 40000);
  StripeWriter::Stripe stripe(9, 1);
  stripe.blocks[0] = block;
  writer->enqueueStripe(stripe, countStripe());
  // A standard stripe without new data is dropped, callback and all.
  StripeWriter::Stripe nothing(10, 1);
  nothing.blocks[0] = makeBlock(10, 0, 0);
  writer->enqueueStripe(nothing, countStripe());
  ASSERT_TRUE(waitForStripes(1));
  writer->finish();
  EXPECT_EQ(1, stripesDone_);
  // The client connected to the last holder only.
  EXPECT_EQ(1u, server(1).writes().inits().size());
  ASSERT_EQ(1u, server(0).writes().inits().size());
  EXPECT_TRUE(server(0).writes().inits()[0].request.chain.empty());
  for (size_t s = 0; s < 2; ++s) {
    const std::vector<uint8_t> stored = server(s).writes().block(kChunkId, ChunkPart::getStandardChunkPart(), 9);
    EXPECT_EQ(0, std::memcmp(stored.data() + 17, block->buffer.data() + 17, 40000)) << s;
    EXPECT_EQ(1u, server(s).writes().writes().size());
  }
}

// Round trips: stripes written, parts stopped, the stripe reader reads the same bytes back.
struct RoundTripCase {
  std::string name;
  uint8_t width;
  uint8_t parities;
  std::vector<size_t> stopped;  // servers stopped before reading
};

TEST_F(StripeWriterTest, WhatIsWrittenReadsBackThroughTheStripeReader) {
  const std::vector<RoundTripCase> cases = {
      {"2 + 1, data part 1 stopped", 2, 1, {1}},
      {"4 + 2, data part 0 stopped", 4, 2, {0}},
      {"4 + 2, data part 2 and parity part 1 stopped", 4, 2, {2, 5}},
      {"8 + 3, data part 5 stopped", 8, 3, {5}},
  };
  // Room for the connections to the standby parity parts.
  transport_test::TestChunkserverConnections readerConnections(1000, 1000);
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase();
    stripesDone_ = 0;
    std::vector<uint8_t> parities;
    for (uint8_t j = 0; j < c.parities; ++j) parities.push_back(j);
    const ChunkInfo info = stripeChunk(c.width, parities);
    // Two full stripes, then one whose data end in slot 1 and which the chunk writer would complete
    // with zeros.
    const uint32_t stripes = 3;
    const uint32_t dataEnd = (2 * c.width + 1) * kQarBlockSize + 12345;
    std::vector<uint8_t> expected(stripes * c.width * kQarBlockSize, 0);
    {
      auto writer = makeWriter(info);
      for (uint32_t s = 0; s < stripes; ++s) {
        StripeWriter::Stripe stripe(s, c.width);
        for (uint32_t k = 0; k < c.width; ++k) {
          const uint32_t blockIndex = s * c.width + k;
          const uint64_t start = uint64_t{blockIndex} * kQarBlockSize;
          if (start >= dataEnd) continue;
          const auto size = static_cast<uint32_t>(std::min<uint64_t>(kQarBlockSize, dataEnd - start));
          auto block = makeBlock(blockIndex, 0, size);
          std::memset(block->buffer.data() + size, 0, kQarBlockSize - size);
          std::memcpy(expected.data() + start, block->buffer.data(), size);
          stripe.blocks[k] = block;
        }
        writer->enqueueStripe(stripe, countStripe());
      }
      ASSERT_TRUE(waitForStripes(static_cast<int>(stripes)));
      writer->finish();
    }
    for (size_t s : c.stopped) server(s).stop();

    const ReadResources readResources{resources_.read.blocks, readerConnections.connections,
                                      &resources_.read.checkReadCrc};
    StripeReader reader(info, StripeReader::Options{}, readResources, realClock());
    reader.enqueueStripeRequests(0, stripes);
    for (uint32_t s = 0; s < stripes; ++s) {
      Stripe stripe = reader.readNextStripe(Timeout(kDeadline));
      ASSERT_EQ(c.width, stripe.size());
      for (uint32_t k = 0; k < c.width; ++k) {
        const DataCacheBlock& block = stripe[k];
        ASSERT_EQ(s * c.width + k, block.blockIndex);
        EXPECT_EQ(0, std::memcmp(expected.data() + uint64_t{block.blockIndex} * kQarBlockSize,
                                 block.buffer.data() + block.offsetInBlock, kQarBlockSize))
            << "block " << block.blockIndex;
      }
    }
    // No endSession: pooled sockets to servers that go with the test could meet a later server on
    // the same port.
    EXPECT_TRUE(errors_.empty());
  }
}

}  // namespace

}  // namespace qar
