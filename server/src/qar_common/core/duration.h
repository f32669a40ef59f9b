#pragma once

#include <chrono>
#include <string>

namespace qar {

// Text forms of durations: the syntax of command-line options (an integer followed by a unit) and
// the compact printed form. No state; any thread.

enum class DurationFormat {
  kLong = 0,   // unit words, plural "s" from 2 up: "2 seconds"
  kShort = 1,  // unit symbols: "2 s"
};

// "<integer><unit>" with the units h, min, s, ms and us, case-sensitive and without a blank; a bare
// 0 means zero. Throws Exception (kIoError) for anything else.
std::chrono::microseconds stringToDuration(const std::string& text);

// The value in its largest exact unit up to minutes: microseconds up to 9,999 us, milliseconds up
// to 9,999,999 us, seconds up to 599,999,999 us, minutes above. Never throws.
std::string durationToString(std::chrono::microseconds duration, DurationFormat format);
// Truncates toward zero to whole microseconds first.
std::string durationToString(std::chrono::nanoseconds duration, DurationFormat format);
// Any other duration, truncated toward zero to whole microseconds.
template <typename Rep, typename Period>
std::string durationToString(std::chrono::duration<Rep, Period> duration, DurationFormat format) {
  return durationToString(std::chrono::duration_cast<std::chrono::microseconds>(duration), format);
}

}  // namespace qar
