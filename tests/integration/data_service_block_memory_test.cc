// The memory of the blocks that readers fetch from chunkservers: several readers read at once and
// stop, and once the idle lifetime has passed the client holds what it keeps for readers (the
// residual memory and twice the largest read-ahead), mapped for the next reader, and every slab
// beyond it is unmapped.
#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace data_service_test {
namespace {

class DataServiceBlockMemoryTest : public DataServiceFixture {
 protected:
  // A file of `chunks` chunks stored on server 0, and its bytes.
  uint32_t createStoredFile(const std::string& name, uint32_t chunks, std::vector<uint8_t>& bytes) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, name, 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
    for (uint32_t index = 0; index < chunks; ++index) {
      const NodeChunk chunk{nextChunkId_++, 1, 0};
      const auto stored = server(0).store().putGenerated(chunk.chunkId, chunk.version, kChunkSize,
                                                         /*seed=*/inode * 100 + index, {ChunkPart()});
      bytes.insert(bytes.end(), stored->bytes(), stored->bytes() + kChunkSize);
      EXPECT_EQ(ns().placeChunk(inode, index, chunk, layout(Geometry{})), testbed::ns_status::kOk);
    }
    EXPECT_EQ(ns().setLength(inode, chunks * kChunkSize), testbed::ns_status::kOk);
    return inode;
  }
};

TEST_F(DataServiceBlockMemoryTest, ReadersThatStopLeaveOnlyTheKeptBlockMemoryMappedPastTheIdleLifetime) {
  constexpr int kReaders = 4;
  constexpr uint32_t kChunks = 4;
  constexpr uint64_t kSlab = MappedBlockMemory::kSlabBytes;
  std::vector<std::vector<uint8_t>> contents(kReaders);
  std::vector<uint32_t> inodes;
  for (int r = 0; r < kReaders; ++r) inodes.push_back(createStoredFile("file-" + std::string(1, 'a' + r), kChunks, contents[r]));
  for (const uint64_t residualSlabs : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(residualSlabs);
    // The blocks' memory goes by this clock, which stands still unless the test moves it.
    ManualClock clock;
    DataEnvironment environment(resources_.read.connections, &resources_.read.checkReadCrc, clock);
    DataService::Options options = serviceOptions();
    options.residualMemorySize = residualSlabs * kSlab;
    // A small read-ahead keeps what the client holds for its readers below the slab the four
    // readers fill, so that without residual memory that slab goes.
    options.qarReader.prefetchMinRequestSize = 64 * 1024;
    options.qarReader.prefetchMaxRequestSize = 256 * 1024;
    service_ = std::make_unique<DataService>(*client_, replayLog_, LockSemantics::kPosix, environment, options);
    MappedBlockMemory& memory = environment.blockMemory();
    std::vector<std::thread> readers;
    std::latch allRead(kReaders);
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        const std::string path = "/file-" + std::string(1, 'a' + r);
        const uint64_t d = service_->open(kCaller, inodes[r], path, 1, SharingInfo()).descriptor;
        std::vector<uint8_t> read(contents[r].size());
        constexpr uint64_t kRequest = 128 * 1024;
        for (uint64_t offset = 0; offset < read.size(); offset += kRequest) {
          EXPECT_EQ(service_->pread(kCaller, d, offset, kRequest, read.data() + offset), kRequest)
              << path << " at " << offset;
        }
        EXPECT_EQ(read, contents[r]) << path;
        // Every reader holds its blocks until all have read.
        allRead.arrive_and_wait();
        service_->release(kCaller, d);
      });
    }
    for (std::thread& reader : readers) reader.join();
    service_.reset();
    EXPECT_EQ(memory.blocksInUse(), 0u);
    ASSERT_GT(memory.slabsMapped(), 0u) << "the readers' blocks lay in slabs";
    // What a client keeps for its readers: the residual memory and twice the largest read-ahead, in
    // whole slabs. Idle memory beyond it goes at once, without waiting for the clock; the rest stays
    // mapped for the next reader, also past the idle lifetime, until no block was taken for the kept
    // memory's lifetime (the clock stood still since the last take), which is all the release
    // thread then waits for.
    const uint64_t kept = options.residualMemorySize + 2 * options.qarReader.prefetchMaxRequestSize;
    const uint64_t stays = std::min(memory.slabsMapped() * kSlab, kept / kSlab * kSlab);
    if (residualSlabs == 0) {
      ASSERT_EQ(stays, 0u) << "the case without residual memory has a slab to give back";
    }
    const std::chrono::nanoseconds keptLifetime = DataEnvironment::kKeptBlockMemoryLifetime;
    const Clock::TimePoint keptUntil =
        stays == 0 ? Clock::TimePoint::max() : clock.now() + keptLifetime + std::chrono::nanoseconds(1);
    ASSERT_TRUE(clock.waitForBlockedUntil(keptUntil, 1));
    EXPECT_EQ(memory.mappedBytes(), stays);
    const std::chrono::nanoseconds idleLifetime = MappedBlockMemory::Options{}.idleLifetime;
    clock.advance(idleLifetime + std::chrono::nanoseconds(1));
    ASSERT_TRUE(clock.waitForBlockedUntil(keptUntil, 1));
    EXPECT_EQ(memory.mappedBytes(), stays);
    EXPECT_EQ(memory.idleBytes(), stays);
    EXPECT_EQ(memory.slabsUnmapped(), memory.slabsMapped() - stays / kSlab);
    clock.advance(keptLifetime - idleLifetime);
    ASSERT_TRUE(clock.waitForBlockedUntil(Clock::TimePoint::max(), 1));
    EXPECT_EQ(memory.mappedBytes(), 0u) << "no block was taken for the kept memory's lifetime";
    EXPECT_EQ(memory.slabsUnmapped(), memory.slabsMapped());
  }
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
