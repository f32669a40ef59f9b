/*
 * Checks a fetched range by itself, with no master or store: which bytes a read copies, when it
 * counts as use, which spans meet the range, and who holds its buffer. Ranges are half-open, so
 * 100 to 110 holds the bytes 100 to 109. Time comes from a manual clock, which lets the last-use
 * timer be compared exactly.
 */
#include "objectstore/file_reader_s3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

TEST(CachedFileDataTest, ReadCopiesOnlyFromInsideTheRange) {
  ManualClock clock;
  FileReaderS3::CachedFileData range(100, 110, clock);
  for (int i = 0; i < 10; ++i) range.data()[i] = static_cast<uint8_t>('a' + i);
  const struct {
    uint64_t offset;
    uint64_t size;
    uint64_t copied;
    std::string bytes;
    // Not the same as copied > 0: the empty read at 105 copies nothing, yet resets the timer
    // because its offset lies inside.
    bool used;
  } cases[] = {
      {100, 10, 10, "abcdefghij", true},
      {100, 3, 3, "abc", true},
      {107, 10, 3, "hij", true},
      {109, 1, 1, "j", true},
      {110, 5, 0, "", false},
      {99, 5, 0, "", false},
      {0, 200, 0, "", false},
      {105, 0, 0, "", true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(16, '.');
    // The rows share one range, so without this step a miss would still show the zero left by the
    // hit before it.
    clock.advance(1s);
    EXPECT_EQ(range.read(out.data(), c.offset, c.size), c.copied) << c.offset << "+" << c.size;
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.copied), c.bytes) << c.offset << "+" << c.size;
    // A read that starts inside the range counts as use.
    EXPECT_EQ(range.lastUse().elapsedTime() == 0ns, c.used) << c.offset << "+" << c.size;
  }
}

TEST(CachedFileDataTest, Overlaps) {
  ManualClock clock;
  FileReaderS3::CachedFileData range(100, 110, clock);
  EXPECT_TRUE(range.overlaps(100, 1));
  EXPECT_TRUE(range.overlaps(109, 100));
  EXPECT_TRUE(range.overlaps(0, 101));
  EXPECT_FALSE(range.overlaps(110, 5));
  // [90, 100) ends just before the range's first byte.
  EXPECT_FALSE(range.overlaps(90, 10));
  EXPECT_FALSE(range.overlaps(105, 0));
  // Ranges whose end lies past 2^64 reach everything after their start.
  EXPECT_TRUE(range.overlaps(50, UINT64_MAX));
  // 105 + (2^64 - 11) wraps to 94, below the range's start, so comparing with the plain sum would
  // miss this overlap.
  EXPECT_TRUE(range.overlaps(105, UINT64_MAX - 10));
  EXPECT_FALSE(range.overlaps(110, UINT64_MAX));
  EXPECT_FALSE(FileReaderS3::CachedFileData(100, 100, clock).overlaps(90, 20));
}

TEST(CachedFileDataTest, LargeBuffersAreHugePageAlignedAndAGivenBufferIsHeldAndGivenBack) {
  const struct {
    uint64_t size;
    uint64_t alignment;
  } cases[] = {{1, 1}, {(uint64_t{2} << 20) - 1, 1}, {uint64_t{2} << 20, uint64_t{2} << 20},
               {(uint64_t{3} << 20) + 5, uint64_t{2} << 20}};
  for (const auto& c : cases) {
    FileReaderS3::Memory memory = FileReaderS3::allocateMemory(c.size);
    ASSERT_NE(memory, nullptr);
    // Alignment is expected from exactly 2 MiB on; the rows with 1 accept every address.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.get()) % c.alignment, 0u) << c.size;
    // Every byte may be written.
    std::memset(memory.get(), 0x5A, c.size);
  }
  ManualClock clock;
  FileReaderS3::Memory memory = FileReaderS3::allocateMemory(64);
  uint8_t* const address = memory.get();
  // Capacity exceeds the 10 bytes held, so the read at 305 must stop at 310, after 5 bytes.
  FileReaderS3::CachedFileData range(300, 310, std::move(memory), 64, clock);
  EXPECT_EQ(range.data(), address);
  EXPECT_EQ(range.capacity(), 64u);
  std::memcpy(range.data(), "0123456789", 10);
  std::vector<uint8_t> out(10);
  EXPECT_EQ(range.read(out.data(), 305, 10), 5u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "56789");
  // The returned buffer is a temporary that ends with this statement, so address must not be
  // dereferenced afterwards.
  EXPECT_EQ(range.releaseMemory().get(), address);
  // Nothing is left to read.
  EXPECT_EQ(range.read(out.data(), 305, 1), 0u);
  EXPECT_FALSE(range.overlaps(300, 10));
  EXPECT_EQ(range.capacity(), 0u);
}

}  // namespace

}  // namespace qar
