// QarClient: a modification time that a caller sets between a file's writes and its close stays,
// whenever the data goes out; a later write moves the time again. Over a real data service, test
// master and test chunkservers, on a manual clock so that no data goes out before the test says.
#include <fcntl.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace qar_client_test {
namespace {

constexpr uint32_t kGivenMtime = 1234567;
constexpr uint32_t kGivenAtime = 1500000;
constexpr uint8_t kMtimeNowMask = 0x10;

// What a program does to the file, in order.
enum class Step {
  kWrite,         // 1000 bytes, held back in the write cache
  kWriteBlock,    // a whole block, which goes out at once; the chunk lock is kept for more
  kWaitForBlock,  // until the chunkserver holds that block, the lock still held
  kFsync,         // the data stored and the chunk lock given back
  kSetTimes,      // utimens with both times given (touch -d, cp -p, tar, rsync)
  kSetAtimeOnly,  // utimens leaving the modification time alone
  kClose,         // the kernel's flush, then its release
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool givenMtimeStays;  // otherwise the master's time of the close
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class QarClientTimesTest : public QarClientFixture, public ::testing::WithParamInterface<Case> {
 protected:
  QarClient& makeClientOnManualClock() {
    if (configuration_ == nullptr) configure();
    QarServices::Options o = servicesOptions();
    o.data.clock = &clock_;
    qarClient_ = std::make_unique<QarClient>([] {}, o, KernelCacheTimeouts{});
    return *qarClient_;
  }

  // The set masks of the setattr requests the master received for `inode`.
  std::vector<uint8_t> setattrMasks(uint32_t inode) const {
    std::vector<uint8_t> masks;
    for (const testbed::LoggedPacket& p : master_->log().ofType(testbed::op::kSetattr)) {
      WireReader in = p.packet.fields();
      in.u32();  // message id
      if (in.u32() != inode) continue;
      in.u32();  // uid
      in.u32();  // gid
      masks.push_back(in.u8());
    }
    return masks;
  }

  // Waits until every chunk lock taken has been given back, at least one having been taken.
  bool waitForChunkLocksGivenBack() const {
    return master_->log().waitFor(
        [](const std::vector<testbed::LoggedPacket>& packets) {
          size_t locks = 0;
          size_t unlocks = 0;
          for (const testbed::LoggedPacket& p : packets) {
            locks += p.packet.type == testbed::op::kWriteChunk;
            unlocks += p.packet.type == testbed::op::kWriteChunkEnd;
          }
          return locks > 0 && locks == unlocks;
        },
        10s);
  }

  uint32_t mtimeAtMaster(uint32_t inode) {
    testbed::NodeAttributes attributes;
    EXPECT_EQ(ns().attributes(inode, attributes), testbed::ns_status::kOk);
    return attributes.mtime;
  }

  ManualClock clock_;
};

TEST_P(QarClientTimesTest, AGivenMtimeStaysUntilTheNextWrite) {
  const Case& c = GetParam();
  const uint32_t inode = createFile("f");
  QarClient& client = makeClientOnManualClock();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  const uint32_t closedNoEarlierThan = static_cast<uint32_t>(::time(nullptr));
  uint64_t end = 0;
  const auto writeAtEnd = [&](uint64_t size) {
    const std::vector<uint8_t> data = pattern(inode, end, size);
    ASSERT_EQ(client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(),
                           static_cast<off_t>(end)),
              size);
    end += size;
  };
  const struct timespec given[2] = {{kGivenAtime, 0}, {kGivenMtime, 0}};
  const struct timespec atimeOnly[2] = {{kGivenAtime, 0}, {0, UTIME_OMIT}};
  for (Step step : c.steps) {
    switch (step) {
      case Step::kWrite:
        writeAtEnd(1000);
        break;
      case Step::kWriteBlock:
        writeAtEnd(kBlock);
        break;
      case Step::kWaitForBlock:
        ASSERT_TRUE(server(0).writes().waitForWrites(1, 5000ms));
        break;
      case Step::kFsync:
        client.fsync(kCaller, d);
        break;
      case Step::kSetTimes:
        client.utimens(kCaller, "/f", given);
        break;
      case Step::kSetAtimeOnly:
        client.utimens(kCaller, "/f", atimeOnly);
        break;
      case Step::kClose:
        client.flush(kCaller, "/f", d);
        client.release(kCaller, d);
        break;
    }
  }
  ASSERT_TRUE(waitForChunkLocksGivenBack());
  EXPECT_EQ(lengthAtMaster(inode), end);
  EXPECT_EQ(stored(inode, end), pattern(inode, 0, end));
  const std::vector<uint8_t> masks = setattrMasks(inode);
  const size_t freezes = std::count(masks.begin(), masks.end(), kMtimeNowMask);
  if (c.givenMtimeStays) {
    EXPECT_EQ(mtimeAtMaster(inode), kGivenMtime);
    EXPECT_EQ(freezes, 0u) << "the close set the time to now";
  } else {
    EXPECT_GE(mtimeAtMaster(inode), closedNoEarlierThan);
    EXPECT_EQ(freezes, 1u) << "the close must freeze the time of the last write";
  }
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Orders, QarClientTimesTest,
    ::testing::Values(
        Case{"TimesSetBeforeTheDataGoesOutAtTheClose", {S::kWrite, S::kSetTimes, S::kClose}, true},
        Case{"TimesSetBeforeAnFsync", {S::kWrite, S::kSetTimes, S::kFsync, S::kClose}, true},
        Case{"TimesSetAfterAnFsync", {S::kWrite, S::kFsync, S::kSetTimes, S::kClose}, true},
        Case{"TimesSetWhileTheChunkLockIsHeld", {S::kWriteBlock, S::kWaitForBlock, S::kSetTimes, S::kClose}, true},
        Case{"TimesSetBeforeMoreBufferedData",
             {S::kWriteBlock, S::kWaitForBlock, S::kSetTimes, S::kWrite, S::kSetTimes, S::kClose},
             true},
        Case{"AWriteAfterTheTimesMovesTheMtime", {S::kWrite, S::kSetTimes, S::kWrite, S::kClose}, false},
        Case{"AWriteAfterTheTimesUnderTheChunkLock",
             {S::kWriteBlock, S::kWaitForBlock, S::kSetTimes, S::kWrite, S::kClose},
             false},
        Case{"OnlyTheAtimeSet", {S::kWrite, S::kSetAtimeOnly, S::kClose}, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
