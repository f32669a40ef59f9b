// When calls for one thing (the reads of a file, the lookups of a path) last ran out of time, and so
// how long the next one may wait.
#pragma once

#include <atomic>
#include <chrono>

#include "qar_common/core/clock.h"

namespace qar {

// The kernel asks again at once for what just failed: after a read-ahead fails, for the one page the
// reader is waiting for; after a lookup that checked a cached name fails, for the name afresh. And
// readers of one page are let in by the kernel one after another, each with a read of its own once
// the one before has failed. So a call that comes within kKernelRetryWindow of one for the same thing
// that ran out of time tries the servers for kProbe only: it gets the answer at once from servers
// that answer again, and otherwise fails after that short wait of its own (and renews the window), so
// that a thing no server answers for fails every caller within about one request time-out, not one
// time-out per caller and two per system call.
//
// Such a run of short calls lasts one request time-out at most from the call with the whole time
// that began it; the call after that has the whole time again. Without that end a server that came
// back slower than kProbe would never be heard while calls kept coming.
//
// Lock-free, as reads in line for a file's lock take no lock of the file's: any thread may call it,
// and a call that races another sees either's time. Throws nothing.
class TimedOutCalls {
 public:
  static constexpr std::chrono::seconds kKernelRetryWindow{1};
  static constexpr std::chrono::milliseconds kProbe{200};

  // How long a call may wait.
  struct Allowance {
    std::chrono::nanoseconds time;
    // Whether that is the whole request time-out, not a short try after a timed-out call.
    bool whole;
  };

  TimedOutCalls() = default;
  TimedOutCalls(const TimedOutCalls&) = delete;
  TimedOutCalls& operator=(const TimedOutCalls&) = delete;

  // What a call that starts at `now` may wait, `requestTimeout` being the whole time of a call.
  Allowance allowance(Clock::TimePoint now, std::chrono::nanoseconds requestTimeout) const;
  // A call given `given` ran out of time at `now`.
  void noteTimedOut(const Allowance& given, Clock::TimePoint now);
  // A call got its answer: the next one has the whole time.
  void noteAnswered();

 private:
  using Rep = Clock::TimePoint::rep;
  static constexpr Rep kNever = Clock::TimePoint::min().time_since_epoch().count();

  std::atomic<Rep> lastTimedOutAt_{kNever};
  // When the call with the whole time that began the current run of short calls ran out of time.
  std::atomic<Rep> wholeTimedOutAt_{kNever};
};

}  // namespace qar
