#include "data/inode_read_gate.h"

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
  if (counted_) gate_.leave(inode_);
}

InodeReadGate::Bar::Bar(InodeReadGate& gate, uint32_t inode) : gate_(gate), inode_(inode) { gate_.bar(inode_); }

InodeReadGate::Bar::~Bar() { gate_.unbar(inode_); }

void InodeReadGate::enter(uint32_t inode) {
  MutexLock lock(mutex_);
  ++readsInFlight_[inode];
}

bool InodeReadGate::enterUnlessBarred(uint32_t inode) {
  MutexLock lock(mutex_);
  if (bars_.count(inode) != 0) return false;
  ++readsInFlight_[inode];
  return true;
}

void InodeReadGate::leave(uint32_t inode) {
  MutexLock lock(mutex_);
  auto it = readsInFlight_.find(inode);
  if (--it->second != 0) return;
  readsInFlight_.erase(it);
  readsEnded_.notify_all();
}

void InodeReadGate::bar(uint32_t inode) {
  MutexLock lock(mutex_);
  ++bars_[inode];
}

void InodeReadGate::unbar(uint32_t inode) {
  MutexLock lock(mutex_);
  auto it = bars_.find(inode);
  if (--it->second == 0) bars_.erase(it);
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
  if (!gate.waitForReadsToEnd(inode, &timeout)) throw notDoneWithin(path, undone, timeout.allowed());
}

bool InodeReadGate::waitForReadsToEnd(uint32_t inode, const Timeout* timeout) {
  UniqueMutexLock lock(mutex_);
  // The analysis does not follow the waits, which return with the mutex held.
  const auto none = [&] {
    mutex_.assertHeld();
    return readsInFlight_.count(inode) == 0;
  };
  if (timeout == nullptr) {
    readsEnded_.wait(lock.native(), none);
    return true;
  }
  return clock_.waitUntil(readsEnded_, lock.native(), timeout->deadline(), none);
}

}  // namespace qar
