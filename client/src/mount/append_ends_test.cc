#include "mount/append_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace qar {
namespace {

class AppendEndsTest : public ::testing::Test {
 protected:
  // Where a write of `size` bytes the kernel placed at `offset` went; `written` bytes of it written.
  uint64_t write(uint64_t descriptor, uint64_t offset, uint64_t size, bool kernelPages = false) {
    return write(descriptor, offset, size, size, kernelPages);
  }
  uint64_t write(uint64_t descriptor, uint64_t offset, uint64_t size, uint64_t written, bool kernelPages) {
    const AppendEnds::Placed placed = ends_.write(descriptor, offset, kernelPages, [&](uint64_t at) {
      writes_.emplace_back(at, size);
      return written;
    });
    EXPECT_EQ(placed.written, written);
    EXPECT_EQ(writes_.back().first, placed.offset);
    return placed.offset;
  }

  AppendEnds ends_;
  std::vector<std::pair<uint64_t, uint64_t>> writes_;
};

// While the kernel keeps the file's length, every write goes where the kernel placed it.
TEST_F(AppendEndsTest, WritesGoWhereTheKernelPlacedThemWhileItsLengthIsRight) {
  ends_.opened(1, 7, "/f", true, false, 2000);
  ends_.opened(2, 7, "/f", false, false, 2000);
  ends_.opened(3, 8, "/f", false, true, 500);  // not appending: the kernel's offsets are the caller's
  EXPECT_EQ(write(1, 1000, 10), 1000u);
  EXPECT_EQ(write(2, 5, 10), 5u);
  EXPECT_EQ(write(3, 40, 10), 40u);
  EXPECT_EQ(write(99, 70, 10), 70u);  // a descriptor opened elsewhere
}

// Once an open for appending found that the kernel may keep an old length, the file's appends go to
// its end as this client knows it: from the open's length, moved by every write and truncation
// through the mount. The kernel's own pages, writes without O_APPEND and other files stay put.
TEST_F(AppendEndsTest, AppendsGoToTheFilesEndOnceTheKernelsLengthMayBeOld) {
  ends_.opened(1, 7, "/f", true, false, 1000);  // opened before the kernel's length grew old
  ends_.opened(2, 7, "/f", false, false, 1000);
  ends_.opened(3, 7, "/f", true, true, 2000);
  ends_.opened(4, 8, "/f", true, false, 300);
  struct Case {
    const char* name;
    uint64_t descriptor, offset, size;
    bool kernelPages;
    uint64_t expected;
  } const cases[] = {
      {"append through the new descriptor", 3, 1000, 10, false, 2000},
      {"append through it again", 3, 1010, 20, false, 2010},
      {"append through the older descriptor", 1, 1030, 5, false, 2030},
      {"a write without O_APPEND", 2, 100, 7, false, 100},
      {"a write without O_APPEND past the end", 2, 2040, 10, false, 2040},
      {"an append after it", 3, 1035, 3, false, 2050},
      {"the kernel's pages", 3, 4096, 100, true, 4096},
      {"an append past the pages", 1, 1038, 1, false, 4196},
      {"another file", 4, 300, 9, false, 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(c.descriptor, c.offset, c.size, c.kernelPages), c.expected) << c.name;
  }
}

// A truncation through the mount sets the end; a short write moves it by what was written, a failed
// one not at all; a later open keeps the end this client moved to when it found less.
TEST_F(AppendEndsTest, TruncationsShortAndFailedWritesAndLaterOpensSetTheEnd) {
  ends_.opened(1, 7, "/f", true, true, 2000);
  ends_.opened(2, 7, "/f", false, false, 2000);
  bool truncated = false;
  ends_.truncate(2, 500, [&] { truncated = true; });
  EXPECT_TRUE(truncated);
  EXPECT_EQ(write(1, 2000, 10), 500u);
  EXPECT_EQ(write(1, 2010, 10, 4, false), 510u);
  EXPECT_THROW(ends_.write(1, 2014, false, [](uint64_t) -> uint64_t { throw std::runtime_error("EIO"); }),
               std::runtime_error);
  EXPECT_THROW(ends_.truncate(2, 0, [] { throw std::runtime_error("EIO"); }), std::runtime_error);
  EXPECT_EQ(write(1, 2014, 6), 514u);
  ends_.opened(3, 7, "/f", true, true, 100);
  EXPECT_EQ(write(3, 100, 1), 520u);
  ends_.opened(4, 7, "/f", true, true, 9000);  // another client grew it further
  EXPECT_EQ(write(1, 101, 1), 9000u);
}

// The file is forgotten with its last descriptor: a later open that finds the kernel's length right
// has its appends placed by the kernel again.
TEST_F(AppendEndsTest, TheFileIsForgottenWithItsLastDescriptor) {
  ends_.opened(1, 7, "/f", true, true, 2000);
  ends_.opened(2, 7, "/f", true, false, 2000);
  ends_.released(1);
  EXPECT_EQ(write(2, 1000, 10), 2000u);
  ends_.released(2);
  ends_.released(2);
  ends_.opened(3, 7, "/f", true, false, 2010);
  EXPECT_EQ(write(3, 2010, 10), 2010u);
  ends_.released(3);
  EXPECT_EQ(write(3, 1000, 10), 1000u);
}

// Another file under the name a descriptor appends to (the open file renamed away and replaced):
// once the kernel is told of it, it keeps that file's length for the descriptor's node, and the
// descriptor's appends go to its own file's end. Other names and the same file change nothing.
TEST_F(AppendEndsTest, AnotherFileToldUnderTheNameMovesTheAppends) {
  ends_.opened(1, 7, "/log", true, false, 1000);
  ends_.opened(2, 9, "/other", true, false, 50);
  EXPECT_EQ(write(1, 1000, 10), 1000u);
  ends_.told("/log", 7);
  ends_.told("/elsewhere", 8);
  EXPECT_EQ(write(1, 1010, 5), 1010u);
  ends_.told("/log", 8);  // 3000 bytes long
  EXPECT_EQ(write(1, 3000, 10), 1015u);
  EXPECT_EQ(write(2, 50, 10), 50u);
  ends_.released(1);
  ends_.told("/log", 8);
  EXPECT_EQ(write(2, 60, 1), 60u);
}

// Appends through two descriptors on two threads never overlap, and leave no gap.
TEST_F(AppendEndsTest, ConcurrentAppendsNeverOverlap) {
  ends_.opened(1, 7, "/f", true, true, 1000);
  ends_.opened(2, 7, "/f", true, false, 1000);
  constexpr int kEach = 2000;
  std::vector<std::pair<uint64_t, uint64_t>> placed[2];
  auto append = [&](int which) {
    for (int i = 0; i < kEach; ++i) {
      const uint64_t size = 1 + (i % 7);
      const AppendEnds::Placed at = ends_.write(which + 1, 0, false, [&](uint64_t) { return size; });
      placed[which].emplace_back(at.offset, size);
    }
  };
  std::thread other(append, 1);
  append(0);
  other.join();
  std::vector<std::pair<uint64_t, uint64_t>> all = placed[0];
  all.insert(all.end(), placed[1].begin(), placed[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u * kEach);
  uint64_t next = 1000;
  for (const auto& [offset, size] : all) {
    ASSERT_EQ(offset, next);
    next += size;
  }
}

}  // namespace
}  // namespace qar
