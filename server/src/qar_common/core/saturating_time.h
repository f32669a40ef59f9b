// Moving a time point by a duration without leaving the clock's range.
#pragma once

#include <chrono>

#include "qar_common/core/clock.h"

namespace qar {

// `t` moved by `d`, held at TimePoint::max() or min() where the result would leave the clock's
// range: a time-out, validity or window that a peer sends may be as long as it likes, and a manual
// clock may start anywhere. Plain functions of any thread; never throw.
Clock::TimePoint saturatingAdd(Clock::TimePoint t, std::chrono::nanoseconds d);
Clock::TimePoint saturatingSubtract(Clock::TimePoint t, std::chrono::nanoseconds d);

}  // namespace qar
