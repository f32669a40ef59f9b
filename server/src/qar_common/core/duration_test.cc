/*
 * Checks tables of texts parsed into durations and of durations formatted back into text. The
 * parsing tests compare values and, for refused texts, the exact message and status; the
 * formatting tests compare unit, wording and truncation. The tests share no state, so their order
 * does not matter.
 */
#include "qar_common/core/duration.h"

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"

namespace qar {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(StringToDurationTest, AcceptedTexts) {
  struct Case {
    const char* text;
    std::int64_t micros;
  };
  // Zero needs no unit, and "-0s" passes because its value is not below zero. The last row pairs
  // the largest 32-bit count with hours: about 7.73e18 microseconds, still under the signed 64-bit
  // limit of about 9.22e18.
  const Case cases[] = {
      {"0", 0},
      {"2h", 7'200'000'000},
      {"3min", 180'000'000},
      {"100us", 100},
      {"250ms", 250'000},
      {" 3s", 3'000'000},
      {"+4s", 4'000'000},
      {"-0s", 0},
      {"0s", 0},
      {"2147483647h", 2147483647LL * 3'600'000'000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringToDuration(c.text), microseconds(c.micros));
  }
}

TEST(StringToDurationTest, RefusedTextsAndTheirMessages) {
  const std::string notInteger = "time interval not specified as integer and unit of {us/ms/s/min/h}";
  struct Case {
    std::string text;
    std::string message;
  };
  // Whatever follows the digits counts as the unit, so "1.5s" fails on '.5s' and "3 s" on the unit
  // with its space. -2147483648 fits in 32 bits and is refused for its sign; 2147483648 does not
  // fit and counts as no integer.
  const Case cases[] = {
      {"5", "no unit provided for time interval expression"},
      {"3 s", "invalid unit ' s' provided for time interval expression"},
      {"3S", "invalid unit 'S' provided for time interval expression"},
      {"1.5s", "invalid unit '.5s' provided for time interval expression"},
      {"-1s", "time interval expression does not have a positive number"},
      {"-2147483648s", "time interval expression does not have a positive number"},
      {"s", notInteger},
      {"", notInteger},
      {"-", notInteger},
      {"2147483648s", notInteger},
      {"99999999999999999999999s", notInteger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    try {
      stringToDuration(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), kIoError);
    }
  }
}

TEST(DurationToStringTest, BothFormats) {
  struct Case {
    std::int64_t micros;
    const char* longText;
    const char* shortText;
  };
  // 9'999 stays in microseconds, yet 1'000'500 drops its last 500 and reads "1 second". Minutes
  // are the largest unit expected, so an hour reads "60 minutes". The singular word goes with 0, 1
  // and the negative rows.
  const Case cases[] = {
      {0, "0 microsecond", "0 us"},
      {1, "1 microsecond", "1 us"},
      {2, "2 microseconds", "2 us"},
      {5'000, "5 milliseconds", "5 ms"},
      {9'999, "9999 microseconds", "9999 us"},
      {10'000, "10 milliseconds", "10 ms"},
      {1'000'000, "1 second", "1 s"},
      {1'000'500, "1 second", "1 s"},
      {2'000'000, "2 seconds", "2 s"},
      {9'999'999, "9999 milliseconds", "9999 ms"},
      {10'000'000, "10 seconds", "10 s"},
      {60'000'000, "1 minute", "1 min"},
      {599'999'999, "599 seconds", "599 s"},
      {600'000'000, "10 minutes", "10 min"},
      {3'600'000'000, "60 minutes", "60 min"},
      {-1'000, "-1 millisecond", "-1 ms"},
      {-5, "-5 microsecond", "-5 us"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(durationToString(microseconds(c.micros), DurationFormat::kLong), c.longText);
    EXPECT_EQ(durationToString(microseconds(c.micros), DurationFormat::kShort), c.shortText);
  }
}

TEST(DurationToStringTest, OtherUnitsTruncateToMicroseconds) {
  // Rounding down would make -999 ns into -1 us; expecting 0 holds the conversion to truncation
  // toward zero.
  for (std::int64_t ns : {-999, -1, 0, 1, 999}) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(durationToString(nanoseconds(ns), DurationFormat::kShort), "0 us");
  }
  EXPECT_EQ(durationToString(nanoseconds(2'000'999), DurationFormat::kShort), "2 ms");
  EXPECT_EQ(durationToString(std::chrono::seconds(30), DurationFormat::kShort), "30 s");
}

}  // namespace qar
