#include "objectstore/aws_logging.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "qar_common/core/logging.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {

namespace {

TEST(AwsLoggingTest, SwitchIsOffByDefaultAndFollowsEachCall) {
  EXPECT_EQ(objectStoreLogSystem(), nullptr);

  AwsLogging::setAwsDebugLogging(false);  // no change, but the library is initialised
  EXPECT_EQ(objectStoreLogSystem(), nullptr);

  AwsLogging::setAwsDebugLogging(true);
  AwsLogger* installed = objectStoreLogSystem();
  ASSERT_NE(installed, nullptr);
  AwsLogging::setAwsDebugLogging(true);  // same value: the same logger stays
  EXPECT_EQ(objectStoreLogSystem(), installed);

  AwsLogging::setAwsDebugLogging(false);
  EXPECT_EQ(objectStoreLogSystem(), nullptr);
  AwsLogging::setAwsDebugLogging(false);
  EXPECT_EQ(objectStoreLogSystem(), nullptr);

  // One logger for the whole process, kept while forwarding is off.
  AwsLogging::setAwsDebugLogging(true);
  EXPECT_EQ(objectStoreLogSystem(), installed);
  AwsLogging::setAwsDebugLogging(false);
  EXPECT_EQ(objectStoreLogSystem(), nullptr);
}

TEST(AwsLoggerTest, StatementsGoToTheProgramLogAtInfoWithAPrefix) {
  std::ostringstream out;
  AwsLogger logger;
  {
    ScopedLogger installed(
        std::make_unique<LevelAwareLogger>(&out, LogSeverity::kInfo, TimePrecision::kSeconds));
    logger.ProcessFormattedStatement("[DEBUG] 2026-12-12 curl: GET /bucket/key 100%s");
    logger.Flush();
  }
  const std::string text = out.str();
  EXPECT_NE(text.find(" [INFO] [AWS] [DEBUG] 2026-12-12 curl: GET /bucket/key 100%s\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(AwsLoggerTest, StatementsAreDroppedWhenInfoIsFilteredOut) {
  std::ostringstream out;
  AwsLogger logger;
  {
    ScopedLogger installed(
        std::make_unique<LevelAwareLogger>(&out, LogSeverity::kWarning, TimePrecision::kSeconds));
    logger.ProcessFormattedStatement("not wanted");
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace

}  // namespace qar
