// The memory of one client's 64 KiB block buffers: mapped slabs, reused hot, unmapped when idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qar_common/block_buffer.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/service_thread.h"
#include "read/aligned_mapping.h"

namespace qar {

// Hands out the memory of block buffers from slabs of 2 MiB mapped on their own, and takes it back
// when a buffer is destroyed. A take serves the fullest slab that has a free block, its block given
// back last (the likeliest in the caches), so that blocks freed in bulk (a closed descriptor's) are
// taken again without a fresh page fault, and the slabs least used drain.
//
// Up to keptBytes of slabs stay mapped, faulted in and ready for the next reader, however long they
// idle while takes go on within keptLifetime of each other: a random reader that pauses finds its
// blocks warm again. Only the slabs beyond it go back to the system: one whose every block is back
// goes once no take was made and none of its blocks came back for idleLifetime (a client that keeps
// reading keeps what it reads with), and beyond maxIdleBytes of such slabs the longest idle goes at
// once. Once no take was made for keptLifetime, nothing is kept: a client whose readers and writers
// stopped gives back every idle slab (a burst of writes to many files leaves the kept memory full).
// A thread of its own ("Block memory release", started with the first slab) unmaps them as their
// time runs out, so that a client whose readers stopped is back at keptBytes within idleLifetime,
// and at the blocks in use within keptLifetime. None of it lies in the allocator's heaps, which
// would keep the top of a thread's heap however long it stays free.
//
// With readyBlocks set, a take that leaves fewer free blocks than that in the mapped slabs has the
// release thread map and fault in slabs ahead, idle until taken, so that a reader whose blocks
// outgrow the slabs does not zero fresh pages on its own thread while a request waits for it. No
// more than the kept memory or the idle limit leaves room for: more would go again at once.
//
// Owns the slabs and the release thread. Any thread may call any member; take throws std::bad_alloc
// (and std::system_error when the release thread cannot start). Every buffer it handed out must have
// been destroyed before it goes; the clock and the mapper must outlive it.
class MappedBlockMemory final : public BlockMemorySource {
 public:
  static constexpr uint64_t kSlabBytes = kHugePageBytes;
  static constexpr uint32_t kBlocksPerSlab = kSlabBytes / kQarBlockSize;

  // Where the slabs come from and go back to: mapAligned and unmapAligned, unless a test counts them.
  class SlabMapper {
   public:
    virtual ~SlabMapper() = default;
    // `bytes` at a boundary of kSlabBytes; throws std::bad_alloc.
    virtual uint8_t* map(uint64_t bytes) = 0;
    virtual void unmap(uint8_t* memory, uint64_t bytes) noexcept = 0;
  };

  struct Options {
    // Mapped slabs up to this stay however long they idle, until keptLifetime passes without a take.
    uint64_t keptBytes = uint64_t{64} << 20;
    uint64_t maxIdleBytes = uint64_t{64} << 20;
    std::chrono::milliseconds idleLifetime{2000};
    // Without a take for longer than this, the kept memory goes too; max: kept for good.
    std::chrono::nanoseconds keptLifetime = std::chrono::nanoseconds::max();
    // Free blocks the release thread keeps faulted in ahead of the takes; 0: a take that finds no
    // free block maps the slab itself.
    uint32_t readyBlocks = 0;
    // Null: anonymous mappings.
    SlabMapper* mapper = nullptr;
  };

  MappedBlockMemory(Options options, Clock& clock);
  ~MappedBlockMemory();

  MappedBlockMemory(const MappedBlockMemory&) = delete;
  MappedBlockMemory& operator=(const MappedBlockMemory&) = delete;

  // A buffer whose bytes are whatever its last user left there (or zeros, fresh from the system).
  BlockBuffer take();
  void giveBack(uint8_t* memory) noexcept override;

  // Idle slabs that the new limits leave beyond the kept memory go at once when past their lifetime
  // or beyond maxIdleBytes, the others as their lifetime runs out.
  void setLimits(uint64_t keptBytes, uint64_t maxIdleBytes);
  // Unmaps the slabs idle for longer than the idle lifetime (the release thread does this too).
  void releaseIdle();

  uint64_t blocksInUse() const;
  // The slabs mapped now, and those of them whose every block is back.
  uint64_t mappedBytes() const;
  uint64_t idleBytes() const;
  // How many slabs were mapped and unmapped since the start.
  uint64_t slabsMapped() const;
  uint64_t slabsUnmapped() const;

 private:
  struct Slab {
    uint8_t* base = nullptr;
    // Indices of the free blocks, the one given back last at the end.
    std::vector<uint8_t> free;
    uint32_t inUse = 0;
    Clock::TimePoint idleSince{};
  };
  // (blocks in use, base): the fullest slab with a free block first.
  using OpenSlabs = std::set<std::pair<uint32_t, uintptr_t>, std::greater<>>;
  // (idle since, base): the longest idle first.
  using IdleSlabs = std::set<std::pair<Clock::TimePoint, uintptr_t>>;

  uint8_t* mapSlab();
  // Enters a slab just mapped, every block free and open; returns its key.
  uintptr_t addSlabLocked(uint8_t* base) REQUIRES(mutex_);
  void unmapSlabs(const std::vector<uint8_t*>& bases) noexcept;
  // When the longest idle slab's lifetime runs out: its lifetime counts from the last take too.
  Clock::TimePoint expiryLocked() const REQUIRES(mutex_);
  // The slabs kept however long they idle: keptBytes_, or none once keptLifetime passed since the
  // last take.
  uint64_t keptBytesLocked(Clock::TimePoint now) const REQUIRES(mutex_);
  // When the release thread is next to look at the idle slabs; there are some.
  Clock::TimePoint nextReleaseLocked(Clock::TimePoint now) const REQUIRES(mutex_);
  // Takes out of the tables the idle slabs beyond the kept memory that are past their lifetime or
  // beyond the idle limit, and returns their bases for unmapping outside the mutex.
  std::vector<uint8_t*> dropIdleLocked(Clock::TimePoint now) REQUIRES(mutex_);
  void dropSlabLocked(IdleSlabs::iterator idle, std::vector<uint8_t*>& dropped) REQUIRES(mutex_);
  // The slabs a take has asked to have ready, 0 when none was asked, enough blocks are free or no
  // more idle slabs would stay (beyond the kept memory and the idle limit).
  uint32_t slabsWantedLocked() const REQUIRES(mutex_);
  // Maps and faults in the slabs the takes asked for, then adds them idle.
  void mapSlabsAhead() EXCLUDES(mutex_);
  // One pass of the release thread.
  bool releasePass() EXCLUDES(mutex_);

  const Options options_;
  Clock& clock_;
  mutable Mutex mutex_;
  uint64_t keptBytes_ GUARDED_BY(mutex_);
  uint64_t maxIdleBytes_ GUARDED_BY(mutex_);
  Clock::TimePoint lastTake_ GUARDED_BY(mutex_){};
  std::unordered_map<uintptr_t, Slab> slabs_ GUARDED_BY(mutex_);
  OpenSlabs open_ GUARDED_BY(mutex_);
  IdleSlabs idle_ GUARDED_BY(mutex_);
  uint64_t blocksInUse_ GUARDED_BY(mutex_) = 0;
  uint64_t slabsMapped_ GUARDED_BY(mutex_) = 0;
  uint64_t slabsUnmapped_ GUARDED_BY(mutex_) = 0;
  // Set by a take that left fewer than readyBlocks free, cleared by the pass that maps ahead.
  bool aheadWanted_ GUARDED_BY(mutex_) = false;
  std::once_flag releaserStarted_;
  // Last, so that it stops before what its passes use goes.
  ServiceThread releaser_;
};

}  // namespace qar
