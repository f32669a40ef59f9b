/*
 * Tests the forwarding switch, the logger it installs and the layout of forwarded statements,
 * reading the program log back from a string stream. The switch is process-wide, so each test that
 * turns it on turns it off again before it ends. Where log text is checked, an inner block
 * destroys the scoped logger before the stream is read.
 */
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
  // Holds only while nothing earlier in the same process has left forwarding on.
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
    // The "%s" must come out as it went in, since a statement is plain text and not a format
    // string. The "[DEBUG]" is part of that text too; the line itself is logged at INFO.
    logger.ProcessFormattedStatement("[DEBUG] 2026-12-12 curl: GET /bucket/key 100%s");
    logger.Flush();
  }
  const std::string text = out.str();
  EXPECT_NE(text.find(" [INFO] [AWS] [DEBUG] 2026-12-12 curl: GET /bucket/key 100%s\n"),
            std::string::npos)
      << text;
  // The first newline is also the last character, so exactly one line was written. Empty text
  // would pass as well, both sides then being npos, but the check above rules that out.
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

namespace qar {

namespace {

TEST(ObjectStoreStatementTest, ForwardedOnlyWhileForwardingIsOnInTheLogSystemFormat) {
  std::ostringstream out;
  {
    ScopedLogger installed(
        std::make_unique<LevelAwareLogger>(&out, LogSeverity::kDebug, TimePrecision::kSeconds));
    logObjectStoreStatement("DEBUG", "S3Client", "not forwarded");
    AwsLogging::setAwsDebugLogging(true);
    logObjectStoreStatement("WARN", "S3Client", "GET http://store/b/k Range=bytes=0-9 attempt 2");
    AwsLogging::setAwsDebugLogging(false);
    logObjectStoreStatement("DEBUG", "S3Client", "not forwarded either");
  }
  const std::string text = out.str();
  EXPECT_EQ(text.find("not forwarded"), std::string::npos) << text;
  // "[INFO] [AWS] [WARN] YYYY-MM-DD HH:MM:SS.mmm S3Client [<thread>] <text>"
  const size_t start = text.find(" [INFO] [AWS] [WARN] ");
  ASSERT_NE(start, std::string::npos) << text;
  // 21 is the length of the marker searched for above, so the statement now starts at its date.
  const std::string statement = text.substr(start + 21);
  // Guards the fixed positions read below. Date, blank, time and milliseconds take 10 + 1 + 8 + 4
  // = 23 characters, so the tag's leading blank is at index 23.
  ASSERT_GE(statement.size(), 24u) << text;
  EXPECT_EQ(statement[4], '-');
  EXPECT_EQ(statement[10], ' ');
  EXPECT_EQ(statement[19], '.');
  EXPECT_EQ(statement.substr(23, 11), " S3Client [") << text;
  EXPECT_NE(statement.find("] GET http://store/b/k Range=bytes=0-9 attempt 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

}  // namespace

}  // namespace qar
