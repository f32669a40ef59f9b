// The fetched blocks a chunkserver file reader holds for its reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qar_common/core/clock.h"
#include "read/prefetched_block.h"
#include "read/stripe.h"

namespace qar {

// The blocks of one file reader that were fetched and not read entirely yet, in (chunk, block) order,
// with their arrival order for eviction and expiry, and the record of what reads copied out of them: a
// block copied out entirely goes. Blocks are shared, so that a read copies out of one with the
// reader's mutex released (Copies): a block dropped meanwhile lives until its last copy ends.
//
// Owns the blocks; has no lock: its owner's mutex guards it, and only Copies::copyOut runs without
// it. The clock must outlive it. Throws std::bad_alloc only (a block kept, a copy recorded).
class HeldBlocks {
 public:
  using Key = PrefetchedBlockKey;
  using iterator = PrefetchedBlocks::iterator;

  // The most held blocks one read takes in one hold of its owner's mutex, the one it needs first
  // included: it bounds the array they are kept in on the read's stack, and the blocks a read keeps
  // alive after they are dropped (8 x 64 KiB: an aligned read of up to 512 KiB takes all its held
  // blocks in one hold).
  static constexpr size_t kMostCopiedPerHold = 8;

  HeldBlocks(uint64_t chunkSize, const Clock& clock) : chunkSize_(chunkSize), clock_(clock) {}
  HeldBlocks(const HeldBlocks&) = delete;
  HeldBlocks& operator=(const HeldBlocks&) = delete;

  iterator find(Key key) { return blocks_.find(key); }
  bool contains(Key key) { return blocks_.find(key) != blocks_.end(); }
  iterator end() { return blocks_.end(); }
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  void clear() { blocks_.clear(); }

  // Wraps the stripe's blocks (their chunk index set) and keeps them; returns the entry of `wanted`
  // (end() when the stripe does not have it).
  iterator insertStripe(Stripe stripe, Key wanted);
  // The index of the first held block of the chunk in [begin, end), else `end`.
  uint32_t firstHeldIn(uint32_t chunkIndex, uint32_t begin, uint32_t end);
  // Drops the blocks that came first until at most `limit` are left.
  void keepAtMost(size_t limit);
  // Drops the blocks that came first for as long as they have expired.
  void dropExpired();
  // Drops the blocks that overlap the file's bytes [begin, end).
  void dropOverlapping(uint64_t begin, uint64_t end);

  // What one read takes out of the held blocks in one hold of the owner's mutex: shares of the block
  // it needs and of the held blocks that follow it within the read, copied out with the mutex released
  // and recorded when the read next holds it. Recorded even when a block was dropped meanwhile, so that
  // it still counts as used; erased only while it is still the one held under its key. Each share is
  // moved out before its record, which may throw (bad_alloc), so that a record that failed is not tried
  // again on the way out. Lives on the read's stack and belongs to its thread; no allocation.
  class Copies {
   public:
    explicit Copies(HeldBlocks& held) : held_(held) {}
    Copies(const Copies&) = delete;
    Copies& operator=(const Copies&) = delete;

    // With the mutex held and nothing taken: takes [inBlock, inBlock + size) of the block at `found`,
    // whose bytes end at file offset `next`, then whole blocks (the last one up to `readEnd`) of the
    // blocks held behind it in the file, at most kMostCopiedPerHold in all. Returns the file offset
    // after the last byte taken.
    uint64_t take(iterator found, uint32_t inBlock, uint32_t size, uint64_t next, uint64_t readEnd);
    // With the mutex released: copies what was taken to `destination`, in order; returns the end.
    uint8_t* copyOut(uint8_t* destination) const;
    // With the mutex held: records what was taken as copied out, and lets the shares go.
    void record();

   private:
    struct Copied {
      Key key;
      std::shared_ptr<PrefetchedBlock> block;
      uint32_t offset = 0;
      uint32_t size = 0;
    };

    HeldBlocks& held_;
    std::array<Copied, kMostCopiedPerHold> copied_;
    size_t count_ = 0;
  };

 private:
  const uint64_t chunkSize_;
  const Clock& clock_;
  PrefetchedBlocks blocks_;
};

}  // namespace qar
