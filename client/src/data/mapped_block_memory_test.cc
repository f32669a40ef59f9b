#include "data/mapped_block_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSlab = MappedBlockMemory::kSlabBytes;

// Real mappings, each one recorded: which are mapped now, and how many came and went.
class CountingMapper : public MappedBlockMemory::SlabMapper {
 public:
  uint8_t* map(uint64_t bytes) override {
    uint8_t* memory = mapAligned(bytes, HugePages::kNotOffered);
    std::lock_guard<std::mutex> lock(mutex_);
    live_[memory] = bytes;
    ++maps_;
    return memory;
  }
  void unmap(uint8_t* memory, uint64_t bytes) noexcept override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = live_.find(memory);
      if (it == live_.end() || it->second != bytes) ++strayUnmaps_;
      if (it != live_.end()) live_.erase(it);
      ++unmaps_;
    }
    unmapAligned(memory, bytes);
  }

  // Whether `address` lies in a mapping that is still mapped.
  bool isMapped(const uint8_t* address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [base, bytes] : live_) {
      if (address >= base && address < base + bytes) return true;
    }
    return false;
  }
  size_t live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  uint64_t maps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maps_;
  }
  uint64_t unmaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unmaps_;
  }
  uint64_t strayUnmaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return strayUnmaps_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const uint8_t*, uint64_t> live_;
  uint64_t maps_ = 0;
  uint64_t unmaps_ = 0;
  uint64_t strayUnmaps_ = 0;
};

// Whether every page of the block is in memory, found without touching it.
bool faultedIn(const BlockBuffer& block) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(kQarBlockSize / page);
  if (::mincore(const_cast<uint8_t*>(block.data()), kQarBlockSize, resident.data()) != 0) return false;
  for (unsigned char r : resident) {
    if ((r & 1) == 0) return false;
  }
  return true;
}

class MappedBlockMemoryTest : public testing::Test {
 protected:
  // Nothing kept for good unless a test says.
  MappedBlockMemory::Options options(uint64_t maxIdleBytes = 16 * kSlab, uint64_t keptBytes = 0) {
    return MappedBlockMemory::Options{
        .keptBytes = keptBytes, .maxIdleBytes = maxIdleBytes, .idleLifetime = 2s, .mapper = &mapper_};
  }

  // Takes a whole slab's blocks.
  static std::vector<BlockBuffer> takeSlab(MappedBlockMemory& memory) {
    std::vector<BlockBuffer> blocks;
    for (uint32_t i = 0; i < MappedBlockMemory::kBlocksPerSlab; ++i) blocks.push_back(memory.take());
    return blocks;
  }

  ManualClock clock_;
  CountingMapper mapper_;
};

// Blocks freed in bulk, as a closed descriptor's are, serve the next takes from the memory they
// left, the one given back last first: no new mapping, and their bytes are as they were left.
TEST_F(MappedBlockMemoryTest, BlocksGivenBackServeTheNextTakesWithoutANewMapping) {
  MappedBlockMemory memory(options(), clock_);
  std::vector<BlockBuffer> taken;
  for (uint32_t i = 0; i < MappedBlockMemory::kBlocksPerSlab + 1; ++i) {
    taken.push_back(memory.take());
    std::memset(taken.back().data(), static_cast<int>(i), kQarBlockSize);
  }
  EXPECT_EQ(memory.slabsMapped(), 2u);
  EXPECT_EQ(memory.blocksInUse(), MappedBlockMemory::kBlocksPerSlab + 1);
  EXPECT_EQ(memory.mappedBytes(), 2 * kSlab);
  // Every block of the first slab lies in it, one after the other, and in a live mapping.
  for (uint32_t i = 0; i < MappedBlockMemory::kBlocksPerSlab; ++i) {
    EXPECT_EQ(taken[i].data(), taken[0].data() + uint64_t{i} * kQarBlockSize);
    EXPECT_TRUE(mapper_.isMapped(taken[i].data() + kQarBlockSize - 1));
  }
  uint8_t* const last = taken[5].data();
  taken[5] = BlockBuffer::unallocated();
  BlockBuffer again = memory.take();
  EXPECT_EQ(again.data(), last);
  EXPECT_EQ(again.data()[kQarBlockSize - 1], 5);
  taken.clear();
  again = BlockBuffer::unallocated();
  EXPECT_EQ(memory.blocksInUse(), 0u);
  EXPECT_EQ(memory.idleBytes(), 2 * kSlab);
  for (int i = 0; i < 40; ++i) taken.push_back(memory.take());
  EXPECT_EQ(memory.slabsMapped(), 2u);
  EXPECT_EQ(mapper_.maps(), 2u);
}

// A take serves the fullest slab that has room, so that the emptier one drains and can go.
TEST_F(MappedBlockMemoryTest, TakesServeTheFullestSlabFirst) {
  MappedBlockMemory memory(options(), clock_);
  std::vector<BlockBuffer> taken;
  for (uint32_t i = 0; i < 2 * MappedBlockMemory::kBlocksPerSlab; ++i) taken.push_back(memory.take());
  const uint8_t* const second = taken[MappedBlockMemory::kBlocksPerSlab].data();
  // The first slab keeps one block, the second all but one.
  for (uint32_t i = 1; i < MappedBlockMemory::kBlocksPerSlab; ++i) taken[i] = BlockBuffer::unallocated();
  uint8_t* const freedInSecond = taken[MappedBlockMemory::kBlocksPerSlab + 3].data();
  taken[MappedBlockMemory::kBlocksPerSlab + 3] = BlockBuffer::unallocated();
  BlockBuffer next = memory.take();
  EXPECT_EQ(next.data(), freedInSecond);
  EXPECT_GE(next.data(), second);
  EXPECT_EQ(memory.slabsMapped(), 2u);
}

// An idle slab stays for exactly its lifetime after its last block came back, then is unmapped;
// beyond the idle limit the longest idle goes at once.
TEST_F(MappedBlockMemoryTest, IdleSlabsGoAfterTheirLifetimeOrBeyondTheLimit) {
  MappedBlockMemory memory(options(2 * kSlab), clock_);
  std::vector<BlockBuffer> first = takeSlab(memory);
  std::vector<BlockBuffer> second = takeSlab(memory);
  std::vector<BlockBuffer> third = takeSlab(memory);
  uint8_t* const firstBase = first[0].data();
  uint8_t* const secondBase = second[0].data();
  uint8_t* const thirdBase = third[0].data();
  first.clear();
  clock_.advance(1s);
  second.clear();
  EXPECT_EQ(memory.idleBytes(), 2 * kSlab);
  clock_.advance(1s);
  third.clear();  // a third idle slab is past the limit: the first goes
  EXPECT_EQ(memory.idleBytes(), 2 * kSlab);
  EXPECT_FALSE(mapper_.isMapped(firstBase));
  EXPECT_TRUE(mapper_.isMapped(secondBase));
  clock_.advance(1s);
  memory.releaseIdle();
  EXPECT_TRUE(mapper_.isMapped(secondBase)) << "exactly at its lifetime a slab stays";
  clock_.advance(1ns);
  memory.releaseIdle();
  EXPECT_FALSE(mapper_.isMapped(secondBase));
  EXPECT_TRUE(mapper_.isMapped(thirdBase));
  memory.setLimits(0, 0);
  EXPECT_EQ(memory.mappedBytes(), 0u);
  EXPECT_EQ(mapper_.live(), 0u);
  EXPECT_EQ(memory.slabsUnmapped(), 3u);
  EXPECT_EQ(mapper_.strayUnmaps(), 0u);
}

// The kept memory stays mapped however long it idles, the slabs idle last (the warmest) kept; only
// the slabs beyond it go, and a later take finds the kept ones without a new mapping.
TEST_F(MappedBlockMemoryTest, TheKeptMemoryStaysMappedAndOnlyWhatLiesBeyondItGoes) {
  MappedBlockMemory memory(options(16 * kSlab, 2 * kSlab), clock_);
  std::vector<std::vector<BlockBuffer>> slabs;
  for (int i = 0; i < 4; ++i) slabs.push_back(takeSlab(memory));
  std::vector<uint8_t*> bases;
  for (auto& slab : slabs) bases.push_back(slab[0].data());
  for (auto& slab : slabs) {
    slab.clear();
    clock_.advance(1ms);
  }
  EXPECT_EQ(memory.idleBytes(), 4 * kSlab);
  clock_.advance(2s - 3ms);
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), 3 * kSlab) << "the first idle is past its lifetime, the second is at it";
  clock_.advance(1h);
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), 2 * kSlab);
  EXPECT_EQ(memory.idleBytes(), 2 * kSlab);
  // The release thread, done with its pass, waits for nothing: the rest lies within the kept memory.
  ASSERT_TRUE(clock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
  EXPECT_FALSE(mapper_.isMapped(bases[0]));
  EXPECT_FALSE(mapper_.isMapped(bases[1]));
  EXPECT_TRUE(mapper_.isMapped(bases[2]));
  EXPECT_TRUE(mapper_.isMapped(bases[3] + kSlab - 1));
  std::vector<BlockBuffer> again = takeSlab(memory);
  std::vector<BlockBuffer> more = takeSlab(memory);
  EXPECT_EQ(mapper_.maps(), 4u);
  EXPECT_EQ(mapper_.unmaps(), 2u);
  again.clear();
  more.clear();
  // A smaller setting leaves the kept slabs beyond it: the release thread waits for their lifetime.
  memory.setLimits(0, 16 * kSlab);
  EXPECT_EQ(memory.mappedBytes(), 2 * kSlab) << "idle for no time yet";
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 2s + 1ns, 1));
  clock_.advance(2s + 1ns);
  ASSERT_TRUE(clock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
  EXPECT_EQ(memory.mappedBytes(), 0u);
  EXPECT_EQ(mapper_.live(), 0u);
  EXPECT_EQ(mapper_.strayUnmaps(), 0u);
}

// The kept memory stays while takes go on within its lifetime of each other, and goes once no take
// came for longer: the release thread, with no call of the test's, unmaps every idle slab just past
// the kept lifetime after the last take, and leaves the slabs whose blocks are still in use.
TEST_F(MappedBlockMemoryTest, TheKeptMemoryGoesOnceNoTakeCameForItsLifetime) {
  MappedBlockMemory::Options o = options(16 * kSlab, 3 * kSlab);
  o.keptLifetime = 30s;
  MappedBlockMemory memory(o, clock_);
  std::vector<std::vector<BlockBuffer>> slabs;
  for (int i = 0; i < 4; ++i) slabs.push_back(takeSlab(memory));
  std::vector<BlockBuffer> inUse;
  inUse.push_back(memory.take());
  slabs.clear();
  // Beyond the kept memory (which counts the slab in use too), two slabs go after their idle
  // lifetime; the rest wait for the kept memory's.
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 2s + 1ns, 1));
  clock_.advance(2s + 1ns);
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 28s, 1));
  EXPECT_EQ(memory.mappedBytes(), 3 * kSlab) << "two idle kept, and the one in use";
  // A take within the lifetime puts the end off: the lifetime counts from it.
  clock_.advance(20s);
  inUse.push_back(memory.take());
  clock_.advance(8s);
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 22s + 1ns, 1));
  EXPECT_EQ(memory.mappedBytes(), 3 * kSlab);
  clock_.advance(22s);
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), 3 * kSlab) << "exactly the kept lifetime after the last take";
  clock_.advance(1ns);
  ASSERT_TRUE(clock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
  EXPECT_EQ(memory.mappedBytes(), kSlab) << "only the slab whose blocks are in use";
  EXPECT_EQ(memory.idleBytes(), 0u);
  EXPECT_EQ(mapper_.live(), 1u);
  EXPECT_TRUE(mapper_.isMapped(inUse[0].data()));
  // The next burst maps anew, and keeps again while it goes on.
  std::vector<BlockBuffer> again = takeSlab(memory);
  again.clear();
  clock_.advance(2s + 1ns);
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), 2 * kSlab);
  inUse.clear();
  EXPECT_EQ(mapper_.strayUnmaps(), 0u);
}

// An idle slab's lifetime counts from the last take of any block too: while a reader goes on
// taking, the slab its earlier blocks left stays for the next burst.
TEST_F(MappedBlockMemoryTest, TheIdleTimeCountsFromTheLastTake) {
  MappedBlockMemory memory(options(), clock_);
  std::vector<BlockBuffer> drained = takeSlab(memory);
  std::vector<BlockBuffer> inUse;
  inUse.push_back(memory.take());
  uint8_t* const drainedBase = drained[0].data();
  const Clock::TimePoint idleSince = clock_.now();
  drained.clear();
  clock_.advance(1500ms);
  inUse.push_back(memory.take());
  EXPECT_FALSE(inUse.back().data() >= drainedBase && inUse.back().data() < drainedBase + kSlab)
      << "the fuller slab serves the take";
  clock_.advance(idleSince + 2s + 1ns - clock_.now());
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), 2 * kSlab) << "idle for its lifetime, but a take came 1.5 s after";
  clock_.advance(1500ms - 1ns);
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), 2 * kSlab) << "exactly its lifetime after the last take";
  EXPECT_TRUE(mapper_.isMapped(drainedBase));
  clock_.advance(1ns);
  memory.releaseIdle();
  EXPECT_EQ(memory.mappedBytes(), kSlab);
  // Unmapped by this call or by the release thread, which then waits for nothing.
  ASSERT_TRUE(clock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
  EXPECT_FALSE(mapper_.isMapped(drainedBase));
}

// Several threads take blocks, hold them all at once and give them back, then stop: once the clock
// passes the idle lifetime, the release thread unmaps every slab beyond the kept memory with no call
// of the test's, and exactly the kept memory stays mapped.
TEST_F(MappedBlockMemoryTest, TheReleaseThreadUnmapsWhatLiesBeyondTheKeptMemoryOnceTheUsersStop) {
  for (const uint64_t keptSlabs : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(keptSlabs);
    ManualClock clock;
    CountingMapper mapper;
    MappedBlockMemory memory({.keptBytes = keptSlabs * kSlab, .maxIdleBytes = 64 * kSlab, .idleLifetime = 2s, .mapper = &mapper},
                             clock);
    constexpr int kThreads = 4;
    constexpr int kHeld = 50;
    // The first round of every thread holds its blocks until all hold theirs: 200 blocks at once,
    // more than six slabs.
    std::latch allHold(kThreads);
    std::vector<std::thread> users;
    std::vector<std::vector<const uint8_t*>> seen(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      users.emplace_back([&memory, &seen, &allHold, t] {
        for (int round = 0; round < 20; ++round) {
          std::vector<BlockBuffer> held;
          for (int i = 0; i < kHeld; ++i) {
            held.push_back(memory.take());
            held.back().data()[0] = static_cast<uint8_t>(t);
            seen[t].push_back(held.back().data());
          }
          if (round == 0) allHold.arrive_and_wait();
          for (const BlockBuffer& block : held) EXPECT_EQ(block.data()[0], t);
        }
      });
    }
    for (std::thread& user : users) user.join();
    EXPECT_EQ(memory.blocksInUse(), 0u);
    ASSERT_GE(memory.slabsMapped(), uint64_t{kThreads * kHeld / MappedBlockMemory::kBlocksPerSlab});
    EXPECT_EQ(memory.idleBytes(), memory.mappedBytes());
    // The clock stood still: every slab became idle now, and the release thread waits for just past
    // their lifetime.
    const Clock::TimePoint expiry = clock.now() + 2s + 1ns;
    ASSERT_TRUE(clock.waitForBlockedUntil(expiry, 1));
    clock.advance(2s + 1ns);
    ASSERT_TRUE(clock.waitForBlockedUntil(Clock::TimePoint::max(), 1));
    EXPECT_EQ(memory.mappedBytes(), keptSlabs * kSlab);
    EXPECT_EQ(memory.idleBytes(), keptSlabs * kSlab);
    EXPECT_EQ(mapper.live(), keptSlabs);
    EXPECT_EQ(mapper.unmaps(), mapper.maps() - keptSlabs);
    EXPECT_EQ(memory.slabsUnmapped(), memory.slabsMapped() - keptSlabs);
    EXPECT_EQ(mapper.strayUnmaps(), 0u);
    std::set<uintptr_t> stillMapped;
    for (const auto& addresses : seen) {
      for (const uint8_t* address : addresses) {
        if (mapper.isMapped(address)) stillMapped.insert(reinterpret_cast<uintptr_t>(address) / kSlab);
      }
    }
    EXPECT_EQ(stillMapped.size(), keptSlabs);
  }
}

// With blocks to keep ready, a take that leaves fewer free has the release thread map a slab and
// fault it in; the take that outgrows the slab in use then finds its block there, already in memory,
// and maps nothing itself. Without, that take maps the slab and its block is still to fault in.
TEST_F(MappedBlockMemoryTest, ATakeLeavingTooFewFreeBlocksHasTheNextSlabFaultedInAhead) {
  struct Case {
    const char* name;
    uint32_t readyBlocks;
    bool ahead;
  };
  const Case cases[] = {{"blocks kept ready", 8, true}, {"none kept ready", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingMapper mapper;
    MappedBlockMemory::Options o = options();
    o.mapper = &mapper;
    o.readyBlocks = c.readyBlocks;
    MappedBlockMemory memory(o, clock_);
    std::vector<BlockBuffer> taken;
    taken.push_back(memory.take());
    // The release thread's first pass found nothing to do.
    ASSERT_TRUE(clock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
    // 25 in use, 7 free.
    for (int i = 0; i < 24; ++i) taken.push_back(memory.take());
    if (c.ahead) {
      // Its pass after mapping ahead waits for the idle lifetime of the slab it mapped.
      ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 2s + 1ns, 1));
    }
    EXPECT_EQ(mapper.maps(), c.ahead ? 2u : 1u);
    EXPECT_EQ(memory.idleBytes(), c.ahead ? kSlab : 0u);
    EXPECT_EQ(memory.blocksInUse(), 25u);
    while (taken.size() < MappedBlockMemory::kBlocksPerSlab) taken.push_back(memory.take());
    EXPECT_EQ(mapper.maps(), c.ahead ? 2u : 1u) << "the slab in use still had room";
    taken.push_back(memory.take());
    EXPECT_EQ(mapper.maps(), 2u);
    EXPECT_EQ(memory.idleBytes(), 0u);
    EXPECT_EQ(faultedIn(taken.back()), c.ahead);
    EXPECT_TRUE(mapper.isMapped(taken.back().data()));
    EXPECT_NE(reinterpret_cast<uintptr_t>(taken.back().data()) / kSlab,
              reinterpret_cast<uintptr_t>(taken.front().data()) / kSlab)
        << "the first slab is full";
  }
}

// Slabs mapped ahead lie idle: the release thread maps no more than the idle limit leaves room for.
// Beyond it, the pass would drop what it mapped, and every take would have a slab mapped and
// unmapped again. Each take moves the clock, so that the pass it wakes ends waiting for a deadline
// of its own.
TEST_F(MappedBlockMemoryTest, SlabsMappedAheadStayWithinTheIdleLimit) {
  MappedBlockMemory::Options o = options(/*maxIdleBytes=*/kSlab);
  o.readyBlocks = 2 * MappedBlockMemory::kBlocksPerSlab;
  MappedBlockMemory memory(o, clock_);
  std::vector<BlockBuffer> taken;
  taken.push_back(memory.take());
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 2s + 1ns, 1));
  EXPECT_EQ(mapper_.maps(), 2u) << "the take's own slab and one ahead, the idle limit";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    clock_.advance(1s);
    // Still fewer free blocks than wanted ready: the take wakes the release thread again.
    taken.push_back(memory.take());
    ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 2s + 1ns, 1));
    EXPECT_EQ(mapper_.maps(), 2u);
    EXPECT_EQ(mapper_.unmaps(), 0u);
    EXPECT_EQ(memory.idleBytes(), kSlab);
  }
}

// A slab mapped ahead and never taken is an idle slab like any other: beyond the kept memory it goes
// after its idle lifetime, and nothing is mapped again until a take leaves too few free blocks.
TEST_F(MappedBlockMemoryTest, ASlabMappedAheadAndNotTakenGoesAfterItsIdleLifetime) {
  MappedBlockMemory::Options o = options();
  o.readyBlocks = MappedBlockMemory::kBlocksPerSlab;
  MappedBlockMemory memory(o, clock_);
  BlockBuffer first = memory.take();
  ASSERT_TRUE(clock_.waitForBlockedUntil(clock_.now() + 2s + 1ns, 1));
  EXPECT_EQ(mapper_.maps(), 2u);
  EXPECT_EQ(memory.idleBytes(), kSlab);
  clock_.advance(2s + 1ns);
  ASSERT_TRUE(clock_.waitForBlockedUntil(Clock::TimePoint::max(), 1));
  EXPECT_EQ(memory.slabsUnmapped(), 1u);
  EXPECT_EQ(mapper_.live(), 1u);
  EXPECT_TRUE(mapper_.isMapped(first.data()));
  EXPECT_EQ(mapper_.maps(), 2u);
}

}  // namespace
}  // namespace qar
