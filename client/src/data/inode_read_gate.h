// The reads of each inode in flight beside its lock, and the bars that keep new ones in line for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timeout.h"
#include "qar_common/mutex_pool.h"

namespace qar {

// "<path> couldn't be <undone> within <allowed>": a request that waited all of `allowed` names the
// time it waited, which may be less than the request time-out.
TimeoutException notDoneWithin(const std::string& path, const char* undone, std::chrono::nanoseconds allowed);

// Reads of a file run beside each other without the inode lock; whatever changes the file's data or
// its readers takes that lock, bars new reads (which then wait in line for the lock) and waits for
// the reads in flight to end, so that no reader is invalidated while it reads. This counts the reads
// and the bars per inode, and takes the inode locks, which are the caller's, by a request's deadline.
//
// The counts lie in a flat table whose room, once grown, stays: a read counts itself without an
// allocation. Owns its counts and its mutex, a leaf: nothing else is taken under it. Any thread may call
// any member. The waits by a deadline throw TimeoutException; nothing else throws but std::system_error
// from the mutexes. The clock must outlive it.
class InodeReadGate {
 public:
  explicit InodeReadGate(Clock& clock) : clock_(clock) {}
  InodeReadGate(const InodeReadGate&) = delete;
  InodeReadGate& operator=(const InodeReadGate&) = delete;

  // Counts a read of the inode in flight for its lifetime.
  class Read {
   public:
    // Counts the read unless a Bar of the inode lives; counted() tells which.
    struct UnlessBarred {};
    // Counts the read: the caller holds the inode lock, so no bar lives.
    Read(InodeReadGate& gate, uint32_t inode);
    Read(InodeReadGate& gate, uint32_t inode, UnlessBarred);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    bool counted() const { return counted_; }

   private:
    InodeReadGate& gate_;
    const uint32_t inode_;
    bool counted_ = true;
  };

  // While it lives, reads of the inode that start are not counted beside the inode lock. Counted, so
  // that nested bars (a write invalidating) are harmless.
  class Bar {
   public:
    Bar(InodeReadGate& gate, uint32_t inode);
    ~Bar();
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;

   private:
    InodeReadGate& gate_;
    const uint32_t inode_;
  };

  // The inode lock, and reads of the inode barred for as long as it is held: for whatever changes the
  // file's data under its readers.
  class LockAgainstReads {
   public:
    // lockBy the inode's lock, bars reads, then waits by the same deadline until no read of the inode
    // is in flight (the same TimeoutException).
    LockAgainstReads(InodeReadGate& gate, MutexPool::Mutex& mutex, uint32_t inode, const Timeout& timeout,
                     const std::string& path, const char* undone);

   private:
    // Destroyed in reverse order: the bar goes first.
    std::unique_lock<MutexPool::Mutex> lock_;
    Bar bar_;
  };

  // Takes `mutex` (an inode's lock, or a descriptor's read line) by the request's deadline, or throws
  // notDoneWithin(path, undone, timeout.allowed()).
  std::unique_lock<MutexPool::Mutex> lockBy(MutexPool::Mutex& mutex, const Timeout& timeout, const std::string& path,
                                            const char* undone);
  // Waits until no read of the inode is in flight, by the time-out's deadline when one is given;
  // returns whether none is. Needs the inode's lock and a Bar of the inode, so that no read starts
  // meanwhile. Without a deadline the wait is still bounded: every read ends by its own time-out.
  bool waitForReadsToEnd(uint32_t inode, const Timeout* timeout) EXCLUDES(mutex_);

 private:
  // What Read and Bar do: the analysis checks no constructor or destructor, so the counting is here.
  void enter(uint32_t inode) EXCLUDES(mutex_);
  bool enterUnlessBarred(uint32_t inode) EXCLUDES(mutex_);
  void leave(uint32_t inode) EXCLUDES(mutex_);
  void bar(uint32_t inode) EXCLUDES(mutex_);
  void unbar(uint32_t inode) EXCLUDES(mutex_);

  // An inode with reads in flight or live bars; the table holds no other.
  struct Counts {
    uint32_t inode;
    uint32_t reads;
    uint32_t bars;
  };
  // The inode's entry, or end().
  std::vector<Counts>::iterator findLocked(uint32_t inode) REQUIRES(mutex_);
  // The inode's entry, added with no counts when it has none.
  Counts& countsLocked(uint32_t inode) REQUIRES(mutex_);
  // Takes out the entry once both its counts are down: the last entry takes its place.
  void eraseIfUnusedLocked(std::vector<Counts>::iterator entry) REQUIRES(mutex_);

  Clock& clock_;
  Mutex mutex_;
  // Notified when an inode's reads in flight fall to none.
  std::condition_variable readsEnded_;
  // Unordered; as long as the most inodes ever read or barred at once, which the reads in flight
  // bound (the FUSE threads and the writers), so a scan costs less than a tree node's allocation.
  std::vector<Counts> counts_ GUARDED_BY(mutex_);
};

}  // namespace qar
