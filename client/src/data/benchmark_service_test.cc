/*
 * Pins the exact text of the success and failure lines by calling the two static formatters
 * directly, without a service or a worker.
 */
#include "data/benchmark_service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qar {
namespace {

using namespace std::chrono_literals;

struct LineCase {
  uint64_t bytes;
  std::chrono::nanoseconds elapsed;
  const char* line;
};

TEST(BenchmarkServiceLineTest, SuccessLinesGiveSizeTimeAndSpeed) {
  // The second case is 1.5 MiB in 1.999 us: 1.5 / 0.000001999 = 750375.188, where the truncated 1
  // us would have given 1500000. The last has 10239 bytes, one short of 10 KiB, so the size stays
  // in bytes.
  const std::vector<LineCase> cases{
      {uint64_t{1} << 20, 500ms, "read_stripes succeeded: path=/p, size=1 MiB, time_elapsed=500000 us, avg_speed=2.000 MiB/s"},
      // Microseconds are truncated; the speed is computed from the nanoseconds.
      {uint64_t{3} << 19, 1999ns, "read_stripes succeeded: path=/p, size=1536 KiB, time_elapsed=1 us, avg_speed=750375.188 MiB/s"},
      {0, 7us, "read_stripes succeeded: path=/p, size=0 KiB, time_elapsed=7 us, avg_speed=0.000 MiB/s"},
      // A data phase the clock did not see has no speed.
      {uint64_t{64} << 20, 0ns, "read_stripes succeeded: path=/p, size=64 MiB, time_elapsed=0 us, avg_speed=0.000 MiB/s"},
      {10239, 3s, "read_stripes succeeded: path=/p, size=10239 B, time_elapsed=3000000 us, avg_speed=0.003 MiB/s"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(BenchmarkService::successText("read_stripes", "/p", {c.bytes, c.elapsed}), c.line);
  }
}

TEST(BenchmarkServiceLineTest, FailureLinesKeepTheWholeMessage) {
  // The line break inside the message must survive, so one failure can span several lines of text.
  EXPECT_EQ(BenchmarkService::failureText("write_chunk", "/dir/a b", "outer\n  caused by: inner"),
            "write_chunk failed: path=/dir/a b, exception=outer\n  caused by: inner");
}

}  // namespace
}  // namespace qar
