/*
 * Checks the exact text of the request log lines by capturing the program log in a string stream
 * and moving time with a manual clock. Each test makes a request logger, advances the clock by a
 * known amount, ends the request and compares whole lines. The fixture cuts off the timestamps so
 * that the comparison can be exact.
 */
#include "objectstore/aws_api_request_logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

class AwsApiRequestLoggerTest : public ::testing::Test {
 protected:
  // The log's lines without their timestamps.
  std::string lines() const {
    std::istringstream in(out_.str());
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
      // Keeps the blank and the bracket that open the severity. A line without them would make
      // substr throw std::out_of_range, because find then returns npos.
      result += line.substr(line.find(" [")) + "\n";
    }
    return result;
  }

  // Declared before the logger, which holds a pointer to it, so that it is destroyed after the
  // logger.
  std::ostringstream out_;
  ScopedLogger logger_{std::make_unique<LevelAwareLogger>(&out_, LogSeverity::kDebug, TimePrecision::kSeconds)};
  ManualClock clock_;
};

TEST_F(AwsApiRequestLoggerTest, SuccessAtTheGivenSeverityWithTheElapsedMicroseconds) {
  AwsApiRequestLogger request("GetObject(Bucket=b, Key=k, Range=bytes=0-9)", LogSeverity::kInfo, clock_);
  // This is 1234.567 us, so the expected 1234 shows that the fraction is cut off; rounding would
  // give 1235.
  clock_.advance(1234567ns);
  request.success("Length=10");
  EXPECT_EQ(lines(),
            " [INFO] AWS API call begins:  GetObject(Bucket=b, Key=k, Range=bytes=0-9)\n"
            " [INFO] AWS API call success: GetObject(Bucket=b, Key=k, Range=bytes=0-9) -> Length=10 <1234 us>\n");
}

TEST_F(AwsApiRequestLoggerTest, FailureAlwaysAtWarningWithCodeAndExceptionName) {
  // Starts at DEBUG, so the WARNING of the second line cannot come from the severity given here.
  AwsApiRequestLogger request("GetObject(Bucket=b, Key=gone, Range=bytes=5-6)", LogSeverity::kDebug, clock_);
  clock_.advance(2ms);
  S3Error error;
  error.responseCode = 404;
  error.exceptionName = "NoSuchKey";
  request.failure(error);
  EXPECT_EQ(lines(),
            " [DEBUG] AWS API call begins:  GetObject(Bucket=b, Key=gone, Range=bytes=5-6)\n"
            " [WARNING] AWS API call failure: GetObject(Bucket=b, Key=gone, Range=bytes=5-6) -> HTTP 404, NoSuchKey "
            "<2000 us>\n");
}

// Readers of a failing store: a failure line once per interval for each object, code and exception
// name, whatever the range and the time it took; the next one counts those held back.
TEST_F(AwsApiRequestLoggerTest, FailuresWithALimiterAreWrittenOncePerObjectAnswerAndInterval) {
  struct Failure {
    std::string key;
    std::string range;
    int code;
    const char* name;
  };
  const std::vector<Failure> failures = {
      {"k", "bytes=0-9", 503, "SlowDown"},
      {"k", "bytes=10-19", 503, "SlowDown"},       // another range: held back
      {"k", "bytes=20-29", 500, "InternalError"},  // another answer: written
      {"other", "bytes=0-9", 503, "SlowDown"},     // another object: written
      {"k", "bytes=0-9", 503, "SlowDown"},         // the same again: held back
  };
  // Shares the clock with the requests, so the interval passes only when the test advances it.
  LogRateLimiter limiter(10s, clock_);
  const auto fail = [&](const Failure& f) {
    AwsApiRequestLogger request("GetObject(Bucket=b, Key=" + f.key + ", Range=" + f.range + ")",
                                LogSeverity::kDebug, clock_, &limiter, "GetObject(Bucket=b, Key=" + f.key + ")");
    clock_.advance(1ms);
    S3Error error;
    error.responseCode = f.code;
    error.exceptionName = f.name;
    request.failure(error);
  };
  for (const Failure& f : failures) fail(f);
  // The five failures took 5 ms in all. The first 503 for "k" was written at 1 ms, and the repeat
  // below fails at 10,006 ms, which is past the 10 s interval; it reports the second and fifth
  // failures as the two suppressed.
  clock_.advance(10s);
  fail(failures[1]);
  std::string warnings;
  std::istringstream in(lines());
  for (std::string line; std::getline(in, line);) {
    // Drops the opening lines, which are logged at DEBUG for every request and do not pass through
    // the limiter.
    if (line.find("[WARNING]") != std::string::npos) warnings += line + "\n";
  }
  EXPECT_EQ(warnings,
            " [WARNING] AWS API call failure: GetObject(Bucket=b, Key=k, Range=bytes=0-9) -> HTTP 503, SlowDown "
            "<1000 us>\n"
            " [WARNING] AWS API call failure: GetObject(Bucket=b, Key=k, Range=bytes=20-29) -> HTTP 500, "
            "InternalError <1000 us>\n"
            " [WARNING] AWS API call failure: GetObject(Bucket=b, Key=other, Range=bytes=0-9) -> HTTP 503, SlowDown "
            "<1000 us>\n"
            " [WARNING] AWS API call failure: GetObject(Bucket=b, Key=k, Range=bytes=10-19) -> HTTP 503, SlowDown "
            "<1000 us> (2 similar messages suppressed)\n");
}

}  // namespace

}  // namespace qar
