// The paths whose lookup at the master just ran out of time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
// With no master session at all, the kernel's queue of lookups of one name would still cost a short
// try each: one `stat` per caller in line, each waiting for a session that none of them brings. So a
// short try that ran out of time while the client had no session is remembered with the session's
// mark (MasterClient::markWithoutSession), and a lookup of the path in the same run that finds the
// same mark, no session having been had since, need not wait again.
//
// Owns, per path in a run, its TimedOutCalls and the mark of its last short try without a session; a
// path is forgotten once its next lookup has the whole time again, so the table holds only the paths
// of the last moments. Every lookup at the master asks it twice (a short try three times), and the
// table is nearly always empty: then a call costs one atomic load and takes no lock. Any thread may call it; the mutex is a leaf. Throws nothing but std::bad_alloc.
class TimedOutLookups {
 public:
  explicit TimedOutLookups(std::chrono::nanoseconds requestTimeout) : requestTimeout_(requestTimeout) {}
  TimedOutLookups(const TimedOutLookups&) = delete;
  TimedOutLookups& operator=(const TimedOutLookups&) = delete;

  // What a lookup of `path` that starts at `now` may wait.
  TimedOutCalls::Allowance allowance(const std::string& path, Clock::TimePoint now) EXCLUDES(mutex_);
  // A lookup of `path` given `given` ran out of time at `now`; `markWithoutSession` is the
  // session's mark when no session was had then.
  void noteTimedOut(const std::string& path, const TimedOutCalls::Allowance& given, Clock::TimePoint now,
                    std::optional<uint64_t> markWithoutSession = std::nullopt) EXCLUDES(mutex_);
  // The session's mark at the last short try of `path` that ran out of time without a session, when
  // the path's run still lasts at `now`; else nothing.
  std::optional<uint64_t> markOfTryWithoutSession(const std::string& path, Clock::TimePoint now) const
      EXCLUDES(mutex_);
  // A lookup of `path` was answered: the next one has the whole time.
  void noteAnswered(const std::string& path) EXCLUDES(mutex_);
  // How many paths are held.
  size_t size() const EXCLUDES(mutex_);

 private:
  friend class TimedOutLookupsTestPeer;

  // After every change of paths_: its size, for the calls that find it empty without the mutex.
  void countPaths() REQUIRES(mutex_) { held_.store(paths_.size(), std::memory_order_release); }

  struct Run {
    TimedOutCalls calls;
    // See markOfTryWithoutSession().
    std::optional<uint64_t> markWithoutSession;
  };

  const std::chrono::nanoseconds requestTimeout_;
  mutable Mutex mutex_;
  std::map<std::string, Run> paths_ GUARDED_BY(mutex_);
  // The size of paths_ as last stored. A call that races with a time-out being noted may miss it,
  // as it would had it taken the mutex first.
  std::atomic<size_t> held_{0};
};

}  // namespace qar
