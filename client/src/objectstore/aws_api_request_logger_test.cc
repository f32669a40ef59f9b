#include "objectstore/aws_api_request_logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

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
      result += line.substr(line.find(" [")) + "\n";
    }
    return result;
  }

  std::ostringstream out_;
  ScopedLogger logger_{std::make_unique<LevelAwareLogger>(&out_, LogSeverity::kDebug, TimePrecision::kSeconds)};
  ManualClock clock_;
};

TEST_F(AwsApiRequestLoggerTest, SuccessAtTheGivenSeverityWithTheElapsedMicroseconds) {
  AwsApiRequestLogger request("GetObject(Bucket=b, Key=k, Range=bytes=0-9)", LogSeverity::kInfo, clock_);
  clock_.advance(1234567ns);
  request.success("Length=10");
  EXPECT_EQ(lines(),
            " [INFO] AWS API call begins:  GetObject(Bucket=b, Key=k, Range=bytes=0-9)\n"
            " [INFO] AWS API call success: GetObject(Bucket=b, Key=k, Range=bytes=0-9) -> Length=10 <1234 us>\n");
}

TEST_F(AwsApiRequestLoggerTest, FailureAlwaysAtWarningWithCodeAndExceptionName) {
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

}  // namespace

}  // namespace qar
