// A chunkserver file reader whose kept chunk information names a version that another client's
// write has moved on from, while a server that missed the move still holds that version: the
// reader must never take the old bytes from it. Test master and chunkservers; the reader's clock is
// manual, so that what it keeps never expires during a case.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/file_reader_fixture.h"
#include "read/read_exceptions.h"

namespace qar::file_reader_test {
namespace {

// A file of one chunk whose current copy or part on server 0 moves to the next version, as a write
// by another client moves it, while the reader keeps the old version's information.
struct MoveCase {
  std::string name;
  std::vector<ChunkPlacement> layout;
  // The servers that hold the next version only once the first read after the move has ended
  // (their parts are listed at it from the move on); the others keep the old version throughout.
  std::vector<size_t> movedLater;
  // What the master lists at the next version.
  std::vector<size_t> current;
  // Servers a stream turns to when the one it reads fails, which hold the old version.
  std::vector<size_t> standby;
};

class FileReaderQarVersionTest : public FileReaderFixture {
 protected:
  // The chunk's next version with `bytes` on `servers`, each with its part of `layout`.
  void storeNextVersion(const NodeChunk& next, const std::vector<uint8_t>& bytes,
                        const std::vector<ChunkPlacement>& layout, const std::vector<size_t>& servers) {
    for (const ChunkPlacement& placement : layout) {
      if (std::find(servers.begin(), servers.end(), placement.server) == servers.end()) continue;
      world_->chunkserver(placement.server).store().put(next.chunkId, next.version, bytes, {placement.part});
    }
  }
  std::vector<NodeChunkLocation> locations(const std::vector<ChunkPlacement>& layout,
                                           const std::vector<size_t>& servers) {
    std::vector<NodeChunkLocation> listed;
    for (const ChunkPlacement& placement : layout) {
      if (std::find(servers.begin(), servers.end(), placement.server) == servers.end()) continue;
      listed.push_back({TestChunkserver::kIp, world_->chunkserver(placement.server).port(), placement.part});
    }
    return listed;
  }
  // The reads of chunk `chunkId` at `version` that `servers` were asked since `since` (per server).
  size_t readsAt(uint64_t chunkId, uint32_t version, const std::vector<size_t>& servers,
                 const std::vector<size_t>& since) {
    size_t count = 0;
    for (size_t i : servers) {
      const std::vector<ChunkReadRecord> reads = world_->chunkserver(i).reads();
      for (size_t r = since.at(i); r < reads.size(); ++r) {
        if (reads[r].request.chunkId == chunkId && reads[r].request.version == version) ++count;
      }
    }
    return count;
  }
  std::vector<size_t> readCounts() {
    std::vector<size_t> counts;
    for (size_t i = 0; i < world_->chunkserverCount(); ++i) counts.push_back(world_->chunkserver(i).reads().size());
    return counts;
  }
};

// Server 0 is the copy (or data part 0) a stream reads first, and it refuses the kept version. The
// read ends there: no other copy, and for a stripe no parity, stands in at that version (a server
// that missed the move holds it and would answer with the old bytes). The next read asks the master
// and reads the version it names.
TEST_F(FileReaderQarVersionTest, ACopyRefusingTheKeptVersionEndsTheReadAndTheNextAsksTheMaster) {
  const std::vector<size_t> all = {0, 1, 2, 3, 4, 5};
  const std::vector<MoveCase> cases = {
      {"standard copies, the second one stale", TestWorld::standardCopies({0, 1}), {}, {0}, {1}},
      {"4 + 2 stripe, data part 0 moved first", TestWorld::stripe(4, 2, all), {1, 2, 3, 4, 5}, all, {4, 5}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    startWorld();
    // The master is away from the move on: nobody tells the servers that missed it to drop the old
    // version.
    world_->files().setChunkReleaseListener(nullptr);
    const std::vector<uint8_t> before = ChunkContents::generateBytes(static_cast<uint32_t>(kChunkSize), 301);
    const uint32_t inode = world_->createFile("f", before, {c.layout});
    ManualClock& clock = newClock();
    auto reader = makeReader(inode, 1, clock);
    ASSERT_TRUE(read(*reader, 0, 4096, 0, clock).bytes == std::vector<uint8_t>(before.begin(), before.begin() + 4096));

    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(world_->files().readChunk(inode, 0, length, chunk), 0);
    const uint32_t kept = chunk.version;
    ++chunk.version;
    const std::vector<uint8_t> after = ChunkContents::generateBytes(static_cast<uint32_t>(kChunkSize), 302);
    storeNextVersion(chunk, after, c.layout, {0});
    ASSERT_EQ(world_->files().placeChunk(inode, 0, chunk, locations(c.layout, c.current)), 0);
    const size_t queries = readChunkQueries();
    const std::vector<size_t> since = readCounts();

    // Past the stripe read first, which the reader holds.
    const uint64_t offset = 8 * kBlock;
    EXPECT_THROW(read(*reader, offset, 4096, 0, clock), ChunkVersionNotCurrentException);
    EXPECT_EQ(readsAt(chunk.chunkId, kept, {0}, since), 1u) << "server 0 was not asked";
    EXPECT_EQ(readsAt(chunk.chunkId, kept, c.standby, since), 0u) << "a stale copy was asked";
    EXPECT_EQ(readChunkQueries(), queries);

    storeNextVersion(chunk, after, c.layout, c.movedLater);
    const Read got = read(*reader, offset, 4096, 0, clock);
    EXPECT_TRUE(got.bytes == std::vector<uint8_t>(after.begin() + offset, after.begin() + offset + 4096));
    EXPECT_EQ(readChunkQueries(), queries + 1);
    EXPECT_EQ(readsAt(chunk.chunkId, kept, c.standby, since), 0u) << "a stale copy was asked";
    reader.reset();
    stopWorld();
  }
}

}  // namespace
}  // namespace qar::file_reader_test
