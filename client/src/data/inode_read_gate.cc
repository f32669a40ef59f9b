/*
 * Keeps one small entry per inode with its reads in flight and live bars, and lets a writer wait
 * until those reads have drained. Read and Bar raise a count when built and lower it when
 * destroyed. LockAgainstReads takes the inode lock first, then the bar, then waits, so the reads
 * it waits for can only dwindle. The last read of an inode to leave wakes the waiters.
 */
#include "data/inode_read_gate.h"

#include <algorithm>

#include "qar_common/core/duration.h"

namespace qar {

TimeoutException notDoneWithin(const std::string& path, const char* undone, std::chrono::nanoseconds allowed) {
  return TimeoutException(path + " couldn't be " + undone + " within " +
                          durationToString(allowed, DurationFormat::kShort));
}

InodeReadGate::Read::Read(InodeReadGate& gate, uint32_t inode) : gate_(gate), inode_(inode) { gate_.enter(inode_); }

InodeReadGate::Read::Read(InodeReadGate& gate, uint32_t inode, UnlessBarred)
    : gate_(gate), inode_(inode), counted_(gate_.enterUnlessBarred(inode_)) {}

InodeReadGate::Read::~Read() {
  // A read that a bar turned away never raised the count, so it must not lower it.
  if (counted_) gate_.leave(inode_);
}

InodeReadGate::Bar::Bar(InodeReadGate& gate, uint32_t inode) : gate_(gate), inode_(inode) { gate_.bar(inode_); }

InodeReadGate::Bar::~Bar() { gate_.unbar(inode_); }

std::vector<InodeReadGate::Counts>::iterator InodeReadGate::findLocked(uint32_t inode) {
  return std::find_if(counts_.begin(), counts_.end(), [inode](const Counts& c) { return c.inode == inode; });
}

InodeReadGate::Counts& InodeReadGate::countsLocked(uint32_t inode) {
  auto it = findLocked(inode);
  if (it != counts_.end()) return *it;
  return counts_.emplace_back(Counts{inode, 0, 0});
}

// Filling the gap from the back moves another inode's entry, so callers must not use their
// iterator after this call.
void InodeReadGate::eraseIfUnusedLocked(std::vector<Counts>::iterator entry) {
  if (entry->reads != 0 || entry->bars != 0) return;
  *entry = counts_.back();
  counts_.pop_back();
}

void InodeReadGate::enter(uint32_t inode) {
  MutexLock lock(mutex_);
  ++countsLocked(inode).reads;
}

bool InodeReadGate::enterUnlessBarred(uint32_t inode) {
  MutexLock lock(mutex_);
  Counts& counts = countsLocked(inode);
  // A barred inode already has its entry, so turning the read away leaves no entry behind with
  // both counts at zero.
  if (counts.bars != 0) return false;
  ++counts.reads;
  return true;
}

void InodeReadGate::leave(uint32_t inode) {
  MutexLock lock(mutex_);
  auto it = findLocked(inode);
  if (--it->reads != 0) return;
  eraseIfUnusedLocked(it);
  // Waiters for all inodes share this condition variable, so every one is woken and checks its own
  // inode again.
  readsEnded_.notify_all();
}

void InodeReadGate::bar(uint32_t inode) {
  MutexLock lock(mutex_);
  ++countsLocked(inode).bars;
}

void InodeReadGate::unbar(uint32_t inode) {
  MutexLock lock(mutex_);
  auto it = findLocked(inode);
  --it->bars;
  eraseIfUnusedLocked(it);
}

// Waiting in line behind a request that outlives its own time-out (a read of a file whose every copy is
// dead) must not make this one outlive its own: still in line at its deadline, it leaves the line and
// fails as a request out of time does.
std::unique_lock<MutexPool::Mutex> InodeReadGate::lockBy(MutexPool::Mutex& mutex, const Timeout& timeout,
                                                         const std::string& path, const char* undone) {
  if (!mutex.try_lock_until(clock_, timeout.deadline())) throw notDoneWithin(path, undone, timeout.allowed());
  return std::unique_lock<MutexPool::Mutex>(mutex, std::adopt_lock);
}

InodeReadGate::LockAgainstReads::LockAgainstReads(InodeReadGate& gate, MutexPool::Mutex& mutex, uint32_t inode,
                                                  const Timeout& timeout, const std::string& path, const char* undone)
    : lock_(gate.lockBy(mutex, timeout, path, undone)), bar_(gate, inode) {
  // Both members are built by now, so a throw here still destroys them and lets go of the bar and
  // the inode lock.
  if (!gate.waitForReadsToEnd(inode, &timeout)) throw notDoneWithin(path, undone, timeout.allowed());
}

bool InodeReadGate::waitForReadsToEnd(uint32_t inode, const Timeout* timeout) {
  UniqueMutexLock lock(mutex_);
  // The analysis does not follow the waits, which return with the mutex held.
  const auto none = [&] {
    mutex_.assertHeld();
    // Looked up afresh at each wake-up: entries can move or vanish while the wait has the mutex
    // released.
    auto it = findLocked(inode);
    return it == counts_.end() || it->reads == 0;
  };
  if (timeout == nullptr) {
    readsEnded_.wait(lock.native(), none);
    return true;
  }
  return clock_.waitUntil(readsEnded_, lock.native(), timeout->deadline(), none);
}

}  // namespace qar
