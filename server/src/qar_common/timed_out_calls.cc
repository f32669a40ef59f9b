/*
 * Decides from two atomic times whether a call gets the whole time-out or a short try; short tries
 * renew only the last time, so a run still ends.
 */
#include "qar_common/timed_out_calls.h"

namespace qar {

namespace {

Clock::TimePoint at(Clock::TimePoint::rep count) { return Clock::TimePoint(Clock::TimePoint::duration(count)); }

}  // namespace

TimedOutCalls::Allowance TimedOutCalls::allowance(Clock::TimePoint now,
                                                  std::chrono::nanoseconds requestTimeout) const {
  const Rep last = lastTimedOutAt_.load();
  const Rep whole = wholeTimedOutAt_.load();
  // The kNever checks come first because subtracting the minimum time would overflow.
  const bool inRun = last != kNever && whole != kNever && now - at(last) < kKernelRetryWindow &&
                     now - at(whole) < requestTimeout;
  if (!inRun || requestTimeout <= kProbe) return Allowance{requestTimeout, true};
  return Allowance{kProbe, false};
}

void TimedOutCalls::noteTimedOut(const Allowance& given, Clock::TimePoint now) {
  // Stored before the last time, so a call that sees the new last time also sees this run's start.
  if (given.whole) wholeTimedOutAt_.store(now.time_since_epoch().count());
  lastTimedOutAt_.store(now.time_since_epoch().count());
}

void TimedOutCalls::noteAnswered() { lastTimedOutAt_.store(kNever); }

}  // namespace qar
