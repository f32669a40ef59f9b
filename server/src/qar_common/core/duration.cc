/*
 * Parses option-style durations into microseconds and prints durations in a compact form. Parsing
 * takes a leading integer and compares the remaining text with each unit; printing chooses a unit
 * by size, then adds a short or long unit name. The nanosecond overload converts first and shares
 * the microsecond code.
 */
#include "qar_common/core/duration.h"

#include <cstdint>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/leading_integer.h"

namespace qar {

std::chrono::microseconds stringToDuration(const std::string& text) {
  auto number = readLeadingInteger(text);
  if (!number) {
    throw Exception("time interval not specified as integer and unit of {us/ms/s/min/h}");
  }
  if (number->value < 0) {
    throw Exception("time interval expression does not have a positive number");
  }
  // Held in 64 bits because the factors are large: 2147483647 h is about 7.73e18 us, under the
  // int64 limit of about 9.22e18.
  const std::int64_t value = number->value;
  // No blank is skipped here, so "5 s" leaves " s" as its unit and is refused.
  const std::string unit = text.substr(number->end);
  if (unit == "h") {
    return std::chrono::microseconds(value * 3'600'000'000);
  }
  if (unit == "min") {
    return std::chrono::microseconds(value * 60'000'000);
  }
  if (unit == "s") {
    return std::chrono::microseconds(value * 1'000'000);
  }
  if (unit == "ms") {
    return std::chrono::microseconds(value * 1'000);
  }
  if (unit == "us") {
    return std::chrono::microseconds(value);
  }
  if (unit.empty()) {
    if (value == 0) {
      return std::chrono::microseconds(0);
    }
    throw Exception("no unit provided for time interval expression");
  }
  throw Exception("invalid unit '" + unit + "' provided for time interval expression");
}

std::string durationToString(std::chrono::microseconds duration, DurationFormat format) {
  // The enumerators index both name tables below, so all three must keep the same order.
  enum Unit { kMicroseconds,
              kMilliseconds,
              kSeconds,
              kMinutes };
  static const char* const kShortNames[] = {"us", "ms", "s", "min"};
  static const char* const kLongNames[] = {"microsecond", "millisecond", "second", "minute"};

  const std::int64_t d = duration.count();
  std::int64_t value;
  Unit unit;
  if (d <= 9'999) {
    // Zero is kept out of the milliseconds so that it prints as "0 us". Negative durations take
    // this branch too: -5000 prints as "-5 ms" in the short format.
    if (d != 0 && d % 1'000 == 0) {
      value = d / 1'000;
      unit = kMilliseconds;
    } else {
      value = d;
      unit = kMicroseconds;
    }
  } else if (d <= 9'999'999) {
    const std::int64_t milliseconds = d / 1'000;
    if (milliseconds % 1'000 == 0) {
      value = milliseconds / 1'000;
      unit = kSeconds;
    } else {
      value = milliseconds;
      unit = kMilliseconds;
    }
  } else if (d <= 599'999'999) {
    const std::int64_t seconds = d / 1'000'000;
    // Divisibility is tested on whole seconds, after truncation: 60,500,000 us become 60 s and
    // print as "1 min", while 61,000,000 us print as "61 s".
    if (seconds % 60 == 0) {
      value = seconds / 60;
      unit = kMinutes;
    } else {
      value = seconds;
      unit = kSeconds;
    }
  } else {
    value = d / 60'000'000;
    unit = kMinutes;
  }

  std::string text = std::to_string(value) + " ";
  if (format == DurationFormat::kShort) {
    text += kShortNames[unit];
  } else {
    text += kLongNames[unit];
    if (value >= 2) {
      text += "s";
    }
  }
  return text;
}

std::string durationToString(std::chrono::nanoseconds duration, DurationFormat format) {
  // Goes through whole microseconds, so 1,999 ns print as "1 us" and 999 ns as "0 us".
  return durationToString(std::chrono::duration_cast<std::chrono::microseconds>(duration), format);
}

}  // namespace qar
