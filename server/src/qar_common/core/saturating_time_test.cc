#include "qar_common/core/saturating_time.h"

#include <gtest/gtest.h>

namespace qar {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;
using std::chrono::nanoseconds;

struct SaturatingCase {
  const char* name;
  TimePoint t;
  nanoseconds d;
  TimePoint sum;
  TimePoint difference;
};

// The ends of the range: a peer's time-out or window of any length, applied to a time point at
// either end of the clock (a manual clock may start anywhere), must neither wrap nor trap.
TEST(SaturatingTimeTest, SaturatingArithmeticHoldsAtTheEndsOfTheRange) {
  const TimePoint max = TimePoint::max();
  const TimePoint min = TimePoint::min();
  const TimePoint zero{};
  const TimePoint late = max - 1s;
  const TimePoint early = min + 1s;
  const SaturatingCase cases[] = {
      {"plain", zero + 5s, 2s, zero + 7s, zero + 3s},
      {"huge from zero", zero, nanoseconds::max(), max, min + 1ns},
      {"huge from late", late, nanoseconds::max(), max, late - nanoseconds::max()},
      {"huge from early", early, nanoseconds::max(), early + nanoseconds::max(), min},
      {"most negative from zero", zero, nanoseconds::min(), min, max},
      {"just past the end", late, 2s, max, late - 2s},
      {"exactly to the end", late, 1s, max, late - 1s},
      {"from the end", max, 1ns, max, max - 1ns},
      {"from the beginning", min, 1ns, min + 1ns, min},
  };
  for (const SaturatingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturatingAdd(c.t, c.d), c.sum);
    EXPECT_EQ(saturatingSubtract(c.t, c.d), c.difference);
  }
}

}  // namespace qar
