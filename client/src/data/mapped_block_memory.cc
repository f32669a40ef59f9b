#include "data/mapped_block_memory.h"

#include <algorithm>
#include <new>

#include "qar_common/core/massert.h"

namespace qar {

namespace {

// The smallest page: one write to each faults in the whole slab, huge page or not.
constexpr uint64_t kSmallPageBytes = 4096;

}  // namespace

MappedBlockMemory::MappedBlockMemory(Options options, Clock& clock)
    : options_(options),
      clock_(clock),
      keptBytes_(options.keptBytes),
      maxIdleBytes_(options.maxIdleBytes),
      releaser_(clock) {}

MappedBlockMemory::~MappedBlockMemory() {
  releaser_.stop();
  std::vector<uint8_t*> bases;
  {
    MutexLock lock(mutex_);
    for (const auto& [base, slab] : slabs_) bases.push_back(slab.base);
    slabs_.clear();
  }
  unmapSlabs(bases);
}

uint8_t* MappedBlockMemory::mapSlab() {
  if (options_.mapper != nullptr) return options_.mapper->map(kSlabBytes);
  // Huge pages: one fault per slab. Small ones cost a random reader's burst after an idle pause
  // 16 faults per block, each one a page taken from the page cache on a busy machine.
  return mapAligned(kSlabBytes, HugePages::kOffered);
}

void MappedBlockMemory::unmapSlabs(const std::vector<uint8_t*>& bases) noexcept {
  for (uint8_t* base : bases) {
    if (options_.mapper != nullptr) {
      options_.mapper->unmap(base, kSlabBytes);
    } else {
      unmapAligned(base, kSlabBytes);
    }
  }
}

BlockBuffer MappedBlockMemory::take() {
  std::call_once(releaserStarted_,
                 [this] { releaser_.start("Block memory release", [this] { return releasePass(); }); });
  const Clock::TimePoint now = clock_.now();
  UniqueMutexLock lock(mutex_);
  lastTake_ = std::max(lastTake_, now);
  uintptr_t mapped = 0;
  if (open_.empty()) {
    lock.unlock();
    uint8_t* const base = mapSlab();
    lock.lock();
    mapped = addSlabLocked(base);
  }
  // The slab mapped for this take serves it, though blocks given back meanwhile left a fuller one:
  // unused, it would count as neither idle nor in use, and stay. Its entry moves within the table
  // rather than going and coming: no allocation per block.
  auto entry = mapped != 0 ? open_.extract({0, mapped}) : open_.extract(open_.begin());
  const uintptr_t key = entry.value().second;
  Slab& slab = slabs_.at(key);
  if (slab.inUse == 0) idle_.erase({slab.idleSince, key});
  const uint8_t index = slab.free.back();
  slab.free.pop_back();
  ++slab.inUse;
  if (!slab.free.empty()) {
    entry.value().first = slab.inUse;
    open_.insert(std::move(entry));
  }
  ++blocksInUse_;
  BlockBuffer buffer(slab.base + uint64_t{index} * kQarBlockSize, *this);
  const bool wakeReleaser = !aheadWanted_ && slabs_.size() * kBlocksPerSlab - blocksInUse_ < options_.readyBlocks;
  aheadWanted_ = aheadWanted_ || wakeReleaser;
  lock.unlock();
  if (wakeReleaser) releaser_.wakeUp();
  return buffer;
}

uintptr_t MappedBlockMemory::addSlabLocked(uint8_t* base) {
  Slab slab;
  slab.base = base;
  // Block 0 first: a fresh slab fills from its start.
  for (uint32_t i = kBlocksPerSlab; i > 0; --i) slab.free.push_back(static_cast<uint8_t>(i - 1));
  const auto key = reinterpret_cast<uintptr_t>(base);
  slabs_.emplace(key, std::move(slab));
  open_.emplace(0, key);
  ++slabsMapped_;
  return key;
}

uint32_t MappedBlockMemory::slabsWantedLocked() const {
  const uint64_t free = slabs_.size() * kBlocksPerSlab - blocksInUse_;
  if (!aheadWanted_ || free >= options_.readyBlocks) return 0;
  const uint64_t wanted = (options_.readyBlocks - free + kBlocksPerSlab - 1) / kBlocksPerSlab;
  // A slab mapped ahead lies idle until taken: beyond both the kept memory and the idle limit, the
  // pass that mapped it would drop it again, and every take would have a slab mapped, faulted in and
  // unmapped for nothing.
  const uint64_t keptSlabs = keptBytes_ / kSlabBytes;
  const uint64_t idleSlabs = maxIdleBytes_ / kSlabBytes;
  const uint64_t roomKept = keptSlabs > slabs_.size() ? keptSlabs - slabs_.size() : 0;
  const uint64_t roomIdle = idleSlabs > idle_.size() ? idleSlabs - idle_.size() : 0;
  return static_cast<uint32_t>(std::min(wanted, std::max(roomKept, roomIdle)));
}

void MappedBlockMemory::mapSlabsAhead() {
  uint32_t wanted = 0;
  {
    MutexLock lock(mutex_);
    wanted = slabsWantedLocked();
    if (wanted == 0) aheadWanted_ = false;
  }
  if (wanted == 0) return;
  std::vector<uint8_t*> bases;
  try {
    // Room first: a slab mapped and then not recorded would never be unmapped.
    bases.reserve(wanted);
    for (uint32_t i = 0; i < wanted; ++i) {
      uint8_t* const base = mapSlab();
      // The first write of every page faults it in here, zeroed, rather than under a reader's receive.
      for (uint64_t at = 0; at < kSlabBytes; at += kSmallPageBytes) static_cast<volatile uint8_t*>(base)[at] = 0;
      bases.push_back(base);
    }
  } catch (const std::bad_alloc&) {
    // Whatever was mapped serves; the takes map the rest themselves.
  }
  const Clock::TimePoint now = clock_.now();
  MutexLock lock(mutex_);
  for (uint8_t* base : bases) {
    const uintptr_t key = addSlabLocked(base);
    slabs_.at(key).idleSince = now;
    idle_.emplace(now, key);
  }
  aheadWanted_ = false;
}

void MappedBlockMemory::giveBack(uint8_t* memory) noexcept {
  const uintptr_t key = reinterpret_cast<uintptr_t>(memory) / kSlabBytes * kSlabBytes;
  std::vector<uint8_t*> dropped;
  bool wake = false;
  {
    MutexLock lock(mutex_);
    auto it = slabs_.find(key);
    massert(it != slabs_.end());
    Slab& slab = it->second;
    if (slab.free.empty()) {
      open_.emplace(slab.inUse - 1, key);
    } else {
      auto entry = open_.extract({slab.inUse, key});
      entry.value().first = slab.inUse - 1;
      open_.insert(std::move(entry));
    }
    --slab.inUse;
    slab.free.push_back(static_cast<uint8_t>((reinterpret_cast<uintptr_t>(memory) - key) / kQarBlockSize));
    --blocksInUse_;
    if (slab.inUse == 0) {
      const Clock::TimePoint now = clock_.now();
      slab.idleSince = now;
      idle_.emplace(slab.idleSince, key);
      dropped = dropIdleLocked(now);
      // Within the kept memory nothing waits for its time but the kept memory's own lifetime, which
      // the release thread waits for once it finds an idle slab. A slab dropped here may have been
      // what it waited for: woken, it finds its wait is over and sleeps.
      const bool keptLapses = options_.keptLifetime != std::chrono::nanoseconds::max() && idle_.size() == 1;
      wake = !dropped.empty() || keptLapses || (slabs_.size() * kSlabBytes > keptBytesLocked(now) && !idle_.empty());
    }
  }
  unmapSlabs(dropped);
  if (wake) releaser_.wakeUp();
}

void MappedBlockMemory::dropSlabLocked(IdleSlabs::iterator idle, std::vector<uint8_t*>& dropped) {
  const uintptr_t key = idle->second;
  idle_.erase(idle);
  open_.erase({0, key});
  auto slab = slabs_.find(key);
  dropped.push_back(slab->second.base);
  slabs_.erase(slab);
  ++slabsUnmapped_;
}

Clock::TimePoint MappedBlockMemory::expiryLocked() const {
  return std::max(idle_.begin()->first, lastTake_) + options_.idleLifetime;
}

uint64_t MappedBlockMemory::keptBytesLocked(Clock::TimePoint now) const {
  return now - lastTake_ > options_.keptLifetime ? 0 : keptBytes_;
}

Clock::TimePoint MappedBlockMemory::nextReleaseLocked(Clock::TimePoint now) const {
  // Just past the lifetime: a slab idle for exactly its lifetime stays. A take meanwhile puts it
  // off, and the pass then finds nothing to drop and waits anew.
  if (slabs_.size() * kSlabBytes > keptBytesLocked(now)) return expiryLocked() + std::chrono::nanoseconds(1);
  if (options_.keptLifetime == std::chrono::nanoseconds::max()) return Clock::TimePoint::max();
  return lastTake_ + options_.keptLifetime + std::chrono::nanoseconds(1);
}

std::vector<uint8_t*> MappedBlockMemory::dropIdleLocked(Clock::TimePoint now) {
  std::vector<uint8_t*> dropped;
  while (!idle_.empty() && slabs_.size() * kSlabBytes > keptBytesLocked(now) &&
         (now > expiryLocked() || idle_.size() * kSlabBytes > maxIdleBytes_)) {
    dropSlabLocked(idle_.begin(), dropped);
  }
  return dropped;
}

void MappedBlockMemory::setLimits(uint64_t keptBytes, uint64_t maxIdleBytes) {
  std::vector<uint8_t*> dropped;
  {
    MutexLock lock(mutex_);
    keptBytes_ = keptBytes;
    maxIdleBytes_ = maxIdleBytes;
    dropped = dropIdleLocked(clock_.now());
  }
  unmapSlabs(dropped);
  // Idle slabs that were kept may now lie beyond the kept memory, with a lifetime to wait for.
  releaser_.wakeUp();
}

void MappedBlockMemory::releaseIdle() {
  std::vector<uint8_t*> dropped;
  {
    MutexLock lock(mutex_);
    dropped = dropIdleLocked(clock_.now());
  }
  unmapSlabs(dropped);
}

bool MappedBlockMemory::releasePass() {
  mapSlabsAhead();
  Clock::TimePoint next = Clock::TimePoint::max();
  std::vector<uint8_t*> dropped;
  {
    MutexLock lock(mutex_);
    const Clock::TimePoint now = clock_.now();
    dropped = dropIdleLocked(now);
    if (!idle_.empty()) next = nextReleaseLocked(now);
  }
  unmapSlabs(dropped);
  return releaser_.pauseUntil(next);
}

uint64_t MappedBlockMemory::blocksInUse() const {
  MutexLock lock(mutex_);
  return blocksInUse_;
}

uint64_t MappedBlockMemory::mappedBytes() const {
  MutexLock lock(mutex_);
  return slabs_.size() * kSlabBytes;
}

uint64_t MappedBlockMemory::idleBytes() const {
  MutexLock lock(mutex_);
  return idle_.size() * kSlabBytes;
}

uint64_t MappedBlockMemory::slabsMapped() const {
  MutexLock lock(mutex_);
  return slabsMapped_;
}

uint64_t MappedBlockMemory::slabsUnmapped() const {
  MutexLock lock(mutex_);
  return slabsUnmapped_;
}

}  // namespace qar
