#include "read/file_reader.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master/master_client.h"
#include "qar_common/core/manual_clock.h"
#include "read/read_window.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

// Implements only what the base leaves pure; reads measure themselves and size the read window as a
// chunkserver reader does, so that the base's meter can be watched on the clock.
class MeteredReader : public FileReader {
 public:
  using FileReader::FileReader;

  ReadResult readData(uint64_t, uint64_t size, uint64_t, uint8_t*, Timeout) override {
    reportReadToBandwidthMeter(size);
    readWindow_ = calculateReadWindow(readBandwidth(), ReadWindowOptions());
    return {size, false};
  }
  void releaseExpiredResources() override {
    FileReader::releaseExpiredResources();
    if (readBandwidth() == 0) {
      readWindow_ = ReadWindowOptions().minimum;
    }
  }
  FileReaderInfo getInfo() const override {
    FileReaderInfo info;
    info.readBandwidth = readBandwidth();
    info.readWindow = readWindow_;
    info.caching = !noCaching_;
    info.readAhead = !noReadAhead_;
    return info;
  }

  uint32_t readWindow_ = ReadWindowOptions().minimum;
};

class FileReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<MeteredReader> reader(uint8_t mode = 1) {
    return std::make_shared<MeteredReader>(master_, "/dir/file", 17, mode, clock_);
  }
  // A read of `bytes`, `gap` after the previous one.
  void readAfter(MeteredReader& reader, std::chrono::nanoseconds gap, uint64_t bytes) {
    clock_.advance(gap);
    uint8_t unused = 0;
    reader.readData(0, bytes, 0, &unused, Timeout(1s, clock_));
  }

  ManualClock clock_;
  MasterClient master_{[] {}};
};

TEST_F(FileReaderTest, OnlyBits0x08And0x10OfTheOpenModeMatter) {
  const struct {
    uint8_t mode;
    bool caching;
    bool readAhead;
  } cases[] = {
      {0x00, true, true},
      {0x01, true, true},
      {0x03, true, true},
      {0x27, true, true},
      {0x08, true, false},
      {0x09, true, false},
      {0x10, false, false},
      {0x18, false, false},
      {0xE7, true, true},
      {0xFF, false, false},
  };
  for (const auto& c : cases) {
    const FileReaderInfo info = reader(c.mode)->getInfo();
    EXPECT_EQ(c.caching, info.caching) << int{c.mode};
    EXPECT_EQ(c.readAhead, info.readAhead) << int{c.mode};
  }
}

TEST_F(FileReaderTest, TheOptionalOperationsOfTheBaseDoNothing) {
  auto r = reader();
  r->requestPrefetch(0, 1 << 20);
  r->stopPrefetch();
  r->invalidateAll();
  r->invalidateRange(0, 100);
  r->sendFirstRequests(1s);
  EXPECT_FALSE(r->doPrefetch(2s));
  FileReaderInfo untouched;
  untouched.readWindow = ReadWindowOptions().minimum;
  EXPECT_EQ(untouched, r->getInfo());
  EXPECT_EQ("/dir/file", r->path());
  EXPECT_EQ(17u, r->inode());
}

TEST_F(FileReaderTest, AReaderOwnedBySharedPointerCanHandOutItself) {
  auto owned = reader();
  EXPECT_EQ(owned.get(), owned->shared_from_this().get());
  MeteredReader unowned(master_, "/f", 1, 1, clock_);
  EXPECT_THROW(unowned.shared_from_this(), std::bad_weak_ptr);
}

// Reads of 3 MiB every 100 ms measure 30 MiB/s (the last read is not counted over the span of a
// second): a window of 8. Shortly after, the meter still holds them; once 1.5 s passed without
// reads, the maintenance call finds no bandwidth and the window is back at the minimum.
TEST_F(FileReaderTest, TheWindowFollowsTheMeasuredBandwidthAndFallsBackAfterTheMetersWindow) {
  auto r = reader();
  readAfter(*r, 0ns, 3 * kMiB);
  EXPECT_EQ(4u, r->getInfo().readWindow);
  for (int i = 0; i < 10; ++i) {
    readAfter(*r, 100ms, 3 * kMiB);
  }
  EXPECT_EQ(30 * kMiB, r->getInfo().readBandwidth);
  EXPECT_EQ(30 * kMiB, r->readBandwidth());
  EXPECT_EQ(8u, r->getInfo().readWindow);
  clock_.advance(100ms);
  r->releaseExpiredResources();
  EXPECT_EQ(30 * kMiB, r->getInfo().readBandwidth);
  EXPECT_EQ(8u, r->getInfo().readWindow);
  clock_.advance(FileReader::kBandwidthWindow - 100ms);
  r->releaseExpiredResources();
  EXPECT_EQ(0u, r->getInfo().readBandwidth);
  EXPECT_EQ(0u, r->readBandwidth());
  EXPECT_EQ(4u, r->getInfo().readWindow);
}

// Faster reads: 10 MiB every 100 ms is 100 MiB/s, beyond the point where the window reaches 16.
TEST_F(FileReaderTest, FastReadsReachTheLargestWindow) {
  auto r = reader();
  for (int i = 0; i < 11; ++i) {
    readAfter(*r, 100ms, 10 * kMiB);
  }
  EXPECT_EQ(100 * kMiB, r->getInfo().readBandwidth);
  EXPECT_EQ(16u, r->getInfo().readWindow);
}

}  // namespace

}  // namespace qar
