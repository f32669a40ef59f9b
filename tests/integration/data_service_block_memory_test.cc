// The memory of the blocks that readers fetch from chunkservers: several readers read at once and
// stop, and once the idle lifetime has passed the client holds the residual memory of it, mapped for
// the next reader, and every slab beyond it is unmapped.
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

  // The blocks' memory goes by this clock, which stands still unless the test moves it.
  ManualClock memoryClock_;
  DataEnvironment memoryEnvironment_{resources_.read.connections, &resources_.read.checkReadCrc, memoryClock_};
};

TEST_F(DataServiceBlockMemoryTest, ReadersThatStopLeaveTheResidualBlockMemoryMappedPastTheIdleLifetime) {
  constexpr int kReaders = 4;
  constexpr uint32_t kChunks = 4;
  std::vector<std::vector<uint8_t>> contents(kReaders);
  std::vector<uint32_t> inodes;
  for (int r = 0; r < kReaders; ++r) inodes.push_back(createStoredFile("file-" + std::string(1, 'a' + r), kChunks, contents[r]));
  constexpr uint64_t kResidualSlabs = 3;
  DataService::Options options = serviceOptions();
  options.residualMemorySize = kResidualSlabs * MappedBlockMemory::kSlabBytes;
  service_ = std::make_unique<DataService>(*client_, replayLog_, LockSemantics::kPosix, memoryEnvironment_, options);
  MappedBlockMemory& memory = memoryEnvironment_.blockMemory();
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const std::string path = "/file-" + std::string(1, 'a' + r);
      const uint64_t d = service_->open(inodes[r], path, 1, SharingInfo()).descriptor;
      std::vector<uint8_t> read(contents[r].size());
      constexpr uint64_t kRequest = 128 * 1024;
      for (uint64_t offset = 0; offset < read.size(); offset += kRequest) {
        ASSERT_EQ(service_->pread(d, offset, kRequest, read.data() + offset), kRequest) << path << " at " << offset;
      }
      EXPECT_EQ(read, contents[r]) << path;
      service_->release(d);
    });
  }
  for (std::thread& reader : readers) reader.join();
  // The blocks were the pool's, and they are kept for the next reader while the clock stands.
  ASSERT_GT(memory.slabsMapped(), kResidualSlabs);
  service_.reset();
  EXPECT_EQ(memory.blocksInUse(), 0u);
  EXPECT_GT(memory.mappedBytes(), 0u);
  EXPECT_EQ(memory.idleBytes(), memory.mappedBytes());

  const std::chrono::nanoseconds pastLifetime = MappedBlockMemory::Options{}.idleLifetime + std::chrono::nanoseconds(1);
  ASSERT_TRUE(memoryClock_.waitForBlockedUntil(memoryClock_.now() + pastLifetime, 1));
  memoryClock_.advance(pastLifetime);
  ASSERT_TRUE(memoryClock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
  EXPECT_EQ(memory.mappedBytes(), kResidualSlabs * MappedBlockMemory::kSlabBytes);
  EXPECT_EQ(memory.idleBytes(), memory.mappedBytes());
  EXPECT_EQ(memory.slabsUnmapped(), memory.slabsMapped() - kResidualSlabs);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
