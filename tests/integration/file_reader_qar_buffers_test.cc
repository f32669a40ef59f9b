// Chunkserver file readers over a reserve that recycles block buffers: a buffer that served one file
// carries nothing of it into the next, whether the next reader comes after the first or beside it.

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/exceptions.h"

namespace qar::file_reader_test {
namespace {

using FileReaderQarBuffersTest = FileReaderFixture;

// A closed descriptor's blocks go back to the reserve; the next file's reader takes them, contents
// and all (no buffer is made anew), and returns exactly its own bytes: a shorter file whose last
// block is mostly past its end, read at random offsets, and read whole.
TEST_F(FileReaderQarBuffersTest, ANewFilesReaderTakesRecycledBuffersAndReturnsOnlyItsOwnBytes) {
  startWorld();
  readResources_.reserve.setMaxPreservedItemCount(1000);
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    SCOPED_TRACE(layoutName(layout));
    const uint64_t firstLength = 2 * kChunkSize;
    const uint64_t secondLength = kChunkSize + 5 * kBlock + 100;
    const uint32_t first = createFile("first-" + layoutName(layout), firstLength, layout);
    const uint32_t second = createFile("second-" + layoutName(layout), secondLength, layout);
    {
      // A few bytes of every block: the reader holds them all until it goes.
      auto reader = makeReader(first);
      for (uint64_t offset = 0; offset < firstLength; offset += kBlock) {
        ASSERT_EQ(expected(first, offset + 10, 20), read(*reader, offset + 10, 20, 0).bytes) << offset;
      }
    }
    // Every buffer of the first file is idle in the reserve now: the second takes only those.
    const uint64_t buffersBefore = counter("objects.BlockBuffer");
    auto reader = makeReader(second);
    std::mt19937_64 random(7);
    for (int i = 0; i < 40; ++i) {
      const uint64_t offset = random() % (secondLength + kBlock);
      const uint64_t size = 1 + random() % (2 * kBlock);
      EXPECT_EQ(expected(second, offset, size), read(*reader, offset, size, 0).bytes) << offset << " " << size;
    }
    EXPECT_EQ(expected(second, 0, secondLength), read(*reader, 0, secondLength + kBlock, 0).bytes);
    EXPECT_EQ(buffersBefore, counter("objects.BlockBuffer"));
  }
}

// Threads of two files take and give back buffers of one small reserve all the time, each reading 4
// KiB at random offsets through readers opened afresh every few reads; every byte is its own file's.
TEST_F(FileReaderQarBuffersTest, RandomReadersOfTwoFilesSharingASmallReserveGetExactBytes) {
  constexpr int kThreads = 6;
  constexpr int kReadsPerThread = 80;
  constexpr int kReadsPerDescriptor = 16;
  constexpr uint64_t kReadSize = 4096;
  startWorld(2);
  readResources_.reserve.setMaxPreservedItemCount(24);
  const uint64_t length = 3 * kChunkSize - 4321;
  const uint32_t files[] = {createFile("a", length, Layout::kStandard), createFile("b", length, Layout::kStripe42)};
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> lock(failuresMutex);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t inode = files[t % 2];
      std::mt19937_64 random(300 + t);
      std::shared_ptr<FileReaderQar> reader;
      for (int i = 0; i < kReadsPerThread; ++i) {
        if (i % kReadsPerDescriptor == 0) reader = makeReader(inode);
        const uint64_t offset = random() % (length / kReadSize) * kReadSize;
        try {
          const Read got = read(*reader, offset, kReadSize, 0, realClock(), milliseconds(20'000));
          if (got.bytes != expected(inode, offset, kReadSize)) {
            fail("wrong bytes of inode " + std::to_string(inode) + " at " + std::to_string(offset));
          }
        } catch (const Exception& e) {
          fail(e.what());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

}  // namespace
}  // namespace qar::file_reader_test
