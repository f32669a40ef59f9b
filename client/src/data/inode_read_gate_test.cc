#include "data/inode_read_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

constexpr uint32_t kInode = 17;
constexpr uint32_t kOtherInode = 23;

class InodeReadGateTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  InodeReadGate gate_{clock_};
  MutexPool inodeLocks_;
};

// A read that starts counts itself beside the inode lock unless a bar of its own inode lives.
TEST_F(InodeReadGateTest, AReadCountsItselfUnlessItsInodeIsBarred) {
  struct Case {
    const char* name;
    int barsOfTheInode;
    int barsOfAnotherInode;
    bool counted;
  };
  const Case cases[] = {{"no bar", 0, 0, true},
                        {"a bar of the inode", 1, 0, false},
                        {"two nested bars", 2, 0, false},
                        {"a bar of another inode", 0, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<InodeReadGate::Bar> bars[2];
    std::optional<InodeReadGate::Bar> otherBar;
    for (int i = 0; i < c.barsOfTheInode; ++i) bars[i].emplace(gate_, kInode);
    if (c.barsOfAnotherInode != 0) otherBar.emplace(gate_, kOtherInode);
    const InodeReadGate::Read read(gate_, kInode, InodeReadGate::Read::UnlessBarred{});
    EXPECT_EQ(read.counted(), c.counted);
    const Timeout none(std::chrono::seconds(0), clock_);
    EXPECT_EQ(gate_.waitForReadsToEnd(kInode, &none), !c.counted);
  }
}

// Bars are counted: the inode stays barred until the last one goes.
TEST_F(InodeReadGateTest, TheLastBarToGoLetsReadsCountThemselvesAgain) {
  std::optional<InodeReadGate::Bar> outer(std::in_place, gate_, kInode);
  {
    const InodeReadGate::Bar inner(gate_, kInode);
  }
  EXPECT_FALSE(InodeReadGate::Read(gate_, kInode, InodeReadGate::Read::UnlessBarred{}).counted());
  outer.reset();
  EXPECT_TRUE(InodeReadGate::Read(gate_, kInode, InodeReadGate::Read::UnlessBarred{}).counted());
}

// Inodes read and barred together, their reads and bars ending in any order: an inode's end leaves
// every other inode's reads and bars as they were, whichever place in the table it held.
TEST_F(InodeReadGateTest, EachInodeKeepsItsOwnCountsWhateverEndsBesideIt) {
  constexpr uint32_t kInodes[] = {3, 41, 59, 26, 53};
  struct Case {
    const char* name;
    // The order in which the inodes' reads end (indices into kInodes), their bars going last.
    int endOrder[5];
  };
  const Case cases[] = {{"first in, first out", {0, 1, 2, 3, 4}},
                        {"last in, first out", {4, 3, 2, 1, 0}},
                        {"from the middle", {2, 0, 4, 1, 3}}};
  const Timeout none(std::chrono::seconds(0), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<InodeReadGate::Read> reads[5];
    std::optional<InodeReadGate::Bar> bars[5];
    // Every other inode is barred besides its read.
    for (int i = 0; i < 5; ++i) {
      reads[i].emplace(gate_, kInodes[i]);
      if (i % 2 == 0) bars[i].emplace(gate_, kInodes[i]);
    }
    for (int step = 0; step < 5; ++step) {
      reads[c.endOrder[step]].reset();
      for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("inode " + std::to_string(kInodes[i]) + " after " + std::to_string(step + 1) + " ended");
        EXPECT_EQ(gate_.waitForReadsToEnd(kInodes[i], &none), !reads[i].has_value());
        EXPECT_EQ(InodeReadGate::Read(gate_, kInodes[i], InodeReadGate::Read::UnlessBarred{}).counted(), i % 2 != 0);
      }
    }
    for (int i : c.endOrder) bars[i].reset();
    for (uint32_t inode : kInodes) {
      EXPECT_TRUE(InodeReadGate::Read(gate_, inode, InodeReadGate::Read::UnlessBarred{}).counted());
    }
  }
}

// A wait for the reads of an inode ends when the last of them ends, or fails at its deadline.
TEST_F(InodeReadGateTest, AWaitForReadsEndsWithTheLastReadOrAtItsDeadline) {
  std::optional<InodeReadGate::Read> first(std::in_place, gate_, kInode);
  std::optional<InodeReadGate::Read> second(std::in_place, gate_, kInode);
  const InodeReadGate::Read ofAnotherInode(gate_, kOtherInode);
  const InodeReadGate::Bar bar(gate_, kInode);
  const Timeout timeout(std::chrono::seconds(5), clock_);
  std::future<bool> ended = std::async(std::launch::async, [&] { return gate_.waitForReadsToEnd(kInode, &timeout); });
  ASSERT_TRUE(clock_.waitForBlocked(1));
  first.reset();
  ASSERT_TRUE(clock_.waitForBlocked(1)) << "one read is still in flight";
  second.reset();
  ASSERT_TRUE(test_deadline::isReadyInTime(ended));
  EXPECT_TRUE(ended.get());

  const InodeReadGate::Read stuck(gate_, kInode);
  std::future<bool> timedOut =
      std::async(std::launch::async, [&] { return gate_.waitForReadsToEnd(kInode, &timeout); });
  ASSERT_TRUE(clock_.waitForBlocked(1));
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(test_deadline::isReadyInTime(timedOut));
  EXPECT_FALSE(timedOut.get());
}

// Taking an inode lock by a deadline: a lock held past it fails the request with the time it was
// given; so does a read in flight past it, and the lock and the bar are let go.
TEST_F(InodeReadGateTest, LockingByADeadlineFailsWithTheTimeTheRequestWasGiven) {
  MutexPool::Mutex inodeMutex(inodeLocks_, kInode);
  const Timeout timeout(std::chrono::milliseconds(1500), clock_);
  {
    const std::lock_guard<MutexPool::Mutex> held(inodeMutex);
    std::future<std::string> failure = std::async(std::launch::async, [&] {
      try {
        MutexPool::Mutex mutex(inodeLocks_, kInode);
        gate_.lockBy(mutex, timeout, "/dir/file", "written");
        return std::string("locked");
      } catch (const TimeoutException& e) {
        return std::string(e.what());
      }
    });
    ASSERT_TRUE(inodeLocks_.waitForWaiters(kInode, 1, std::chrono::seconds(30)));
    clock_.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(test_deadline::isReadyInTime(failure));
    EXPECT_EQ(failure.get(), "/dir/file couldn't be written within 1500 ms");
  }

  const Timeout later(std::chrono::milliseconds(1500), clock_);
  std::optional<InodeReadGate::Read> read(std::in_place, gate_, kInode);
  std::future<std::string> failure = std::async(std::launch::async, [&] {
    try {
      const InodeReadGate::LockAgainstReads locked(gate_, inodeMutex, kInode, later, "/dir/other", "truncated");
      return std::string("locked");
    } catch (const TimeoutException& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(clock_.waitForBlocked(1));
  EXPECT_FALSE(InodeReadGate::Read(gate_, kInode, InodeReadGate::Read::UnlessBarred{}).counted());
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(test_deadline::isReadyInTime(failure));
  EXPECT_EQ(failure.get(), "/dir/other couldn't be truncated within 1500 ms");
  EXPECT_TRUE(inodeMutex.try_lock()) << "the inode lock was let go";
  inodeMutex.unlock();
  EXPECT_TRUE(InodeReadGate::Read(gate_, kInode, InodeReadGate::Read::UnlessBarred{}).counted()) << "the bar went";
  read.reset();
  const Timeout last(std::chrono::milliseconds(1500), clock_);
  const InodeReadGate::LockAgainstReads locked(gate_, inodeMutex, kInode, last, "/dir/other", "truncated");
  EXPECT_FALSE(InodeReadGate::Read(gate_, kInode, InodeReadGate::Read::UnlessBarred{}).counted());
}

}  // namespace
}  // namespace qar
