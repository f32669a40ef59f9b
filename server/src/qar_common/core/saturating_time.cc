/*
 * Works on raw tick counts with the compiler's overflow-checking builtins, since plain signed
 * overflow would be undefined; on overflow the sign of the duration picks the end to return.
 */
#include "qar_common/core/saturating_time.h"

namespace qar {

Clock::TimePoint saturatingAdd(Clock::TimePoint t, std::chrono::nanoseconds d) {
  Clock::TimePoint::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::TimePoint::max() : Clock::TimePoint::min();
  }
  return Clock::TimePoint(Clock::TimePoint::duration(sum));
}

Clock::TimePoint saturatingSubtract(Clock::TimePoint t, std::chrono::nanoseconds d) {
  Clock::TimePoint::rep difference;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &difference)) {
    // The ends are swapped against saturatingAdd, because subtracting a negative duration moves
    // forward: zero minus nanoseconds::min() gives max().
    return d.count() > 0 ? Clock::TimePoint::min() : Clock::TimePoint::max();
  }
  return Clock::TimePoint(Clock::TimePoint::duration(difference));
}

}  // namespace qar
