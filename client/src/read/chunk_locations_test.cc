/*
 * Checks how long answers about chunks are kept and which of them a written range drops. A manual
 * clock takes the place of waiting, and each check compares the whole list of chunks still kept,
 * so that one dropped by mistake shows up as well as one left behind.
 */
#include "read/chunk_locations.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

constexpr uint64_t kChunkSize = uint64_t{1} << 20;

QarReadChunkResponse reply(uint64_t chunkId, uint32_t version) {
  QarReadChunkResponse result;
  result.fileLength = 7 * kChunkSize;
  result.chunkId = chunkId;
  result.chunkVersion = version;
  return result;
}

// Looks at chunks 0 to 7 only, in ascending order; a test that puts a higher index wouldn't see it
// here.
std::vector<uint32_t> kept(const ChunkLocations& locations) {
  std::vector<uint32_t> result;
  for (uint32_t chunk = 0; chunk < 8; ++chunk) {
    if (locations.contains(chunk)) result.push_back(chunk);
  }
  return result;
}

TEST(ChunkLocationsTest, AnAnswerReplacesTheOneKeptAndLivesItsOwnLifetime) {
  ManualClock clock;
  ChunkLocations locations(clock);
  locations.put(1, reply(41, 3));
  clock.advance(std::chrono::seconds(6));
  const ChunkInfo& second = locations.put(1, reply(42, 5));
  EXPECT_EQ(second.chunkId, 42u);
  EXPECT_EQ(second.version, 5u);
  locations.put(2, reply(43, 7));
  // Now at 11 s: the first answer for chunk 1 would be past its 10 s, while the one put at 6 s is
  // 5 s old.
  clock.advance(std::chrono::seconds(5));
  locations.dropExpired();
  EXPECT_EQ(kept(locations), (std::vector<uint32_t>{1, 2})) << "the replaced answer is 5 s old";
  // Brings both answers to exactly 10 s, an age that already counts as expired.
  clock.advance(ChunkLocations::kLifetime - std::chrono::seconds(5));
  locations.dropExpired();
  EXPECT_TRUE(kept(locations).empty());
}

// A write into a range may make the chunks there that did not exist and moves those that did to a
// new version: every chunk it overlaps is forgotten, holes and chunks alike, and no other.
TEST(ChunkLocationsTest, InvalidationsForgetTheChunksOfTheirRangeOnly) {
  ManualClock clock;
  ChunkLocations locations(clock);
  for (uint32_t chunk : {0u, 2u, 4u, 6u}) locations.put(chunk, reply(ChunkInfo::kEmptyChunkId, 0));
  for (uint32_t chunk : {1u, 3u, 5u, 7u}) locations.put(chunk, reply(90 + chunk, 1));
  // Begins inside chunk 2 and ends one byte into chunk 4: the start rounds down to 2 and the end
  // up to 5, so 2, 3 and 4 go.
  locations.forgetOverlapping(2 * kChunkSize + 5, 4 * kChunkSize + 1, kChunkSize);
  EXPECT_EQ(kept(locations), (std::vector<uint32_t>{0, 1, 5, 6, 7}));
  // An end far past the last chunk, yet small enough that rounding it up doesn't overflow 64 bits.
  locations.forgetOverlapping(6 * kChunkSize, ~uint64_t{0} >> 4, kChunkSize);
  EXPECT_EQ(kept(locations), (std::vector<uint32_t>{0, 1, 5}));
  locations.forgetAll();
  EXPECT_TRUE(kept(locations).empty());
}

}  // namespace

}  // namespace qar
