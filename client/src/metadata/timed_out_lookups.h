// The paths whose lookup at the master just ran out of time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/timed_out_calls.h"

namespace qar {

// A lookup that fails makes the kernel look the name up again at once (a cached name that fails its
// check is dropped and looked up afresh): with the master silent, one `stat` would wait two request
// time-outs. TimedOutCalls per path bounds that: the lookup right after a timed-out one of the same
// path tries the master briefly.
//
// Owns a TimedOutCalls per path in a run; a path is forgotten once its next lookup has the whole
// time again, so the table holds only the paths of the last moments. Every lookup at the master asks
// it twice, and the table is nearly always empty: then a call costs one atomic load and takes no
// lock. Any thread may call it; the mutex is a leaf. Throws nothing but std::bad_alloc.
class TimedOutLookups {
 public:
  explicit TimedOutLookups(std::chrono::nanoseconds requestTimeout) : requestTimeout_(requestTimeout) {}
  TimedOutLookups(const TimedOutLookups&) = delete;
  TimedOutLookups& operator=(const TimedOutLookups&) = delete;

  // What a lookup of `path` that starts at `now` may wait.
  TimedOutCalls::Allowance allowance(const std::string& path, Clock::TimePoint now) EXCLUDES(mutex_);
  // A lookup of `path` given `given` ran out of time at `now`.
  void noteTimedOut(const std::string& path, const TimedOutCalls::Allowance& given, Clock::TimePoint now)
      EXCLUDES(mutex_);
  // A lookup of `path` was answered: the next one has the whole time.
  void noteAnswered(const std::string& path) EXCLUDES(mutex_);
  // How many paths are held.
  size_t size() const EXCLUDES(mutex_);

 private:
  friend class TimedOutLookupsTestPeer;

  // After every change of paths_: its size, for the calls that find it empty without the mutex.
  void countPaths() REQUIRES(mutex_) { held_.store(paths_.size(), std::memory_order_release); }

  const std::chrono::nanoseconds requestTimeout_;
  mutable Mutex mutex_;
  std::map<std::string, TimedOutCalls> paths_ GUARDED_BY(mutex_);
  // The size of paths_ as last stored. A call that races with a time-out being noted may miss it,
  // as it would had it taken the mutex first.
  std::atomic<size_t> held_{0};
};

}  // namespace qar
