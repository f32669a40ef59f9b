/*
 * Checks the logging code from its helpers up to the process-wide logger. The targets are string
 * streams, files in a temporary directory and a writer function standing in for the system log;
 * their output is split into lines, counted and matched against a timestamp pattern. Counting
 * matters as much as matching, since a suppressed entry, a stray line break or a session header
 * each change the number. Tests of the process logger install their own through ScopedLogger, and
 * the death tests read the standard error of a child process.
 */
#include "qar_common/core/logging.h"

#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/version_information.h"

namespace qar {

namespace {

// Matches the shape of a timestamp, not its value. Tests append the rest of the line to it and
// match whole lines, so extra text before or after fails.
const std::string kTimestamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Newlines are dropped, an empty text gives no lines, and a last line without a newline still
// counts.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A file that cannot be opened reads as empty text, so it shows up in the callers as a wrong line
// count.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A fresh directory that is removed with its contents on destruction. Declare it before the
// loggers that write into it, so that they close their files first.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = ::testing::TempDir() + "qar_logging_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer.
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

TEST(LogSeverityTest, NamesAndPriorities) {
  struct Case {
    int severity;
    const char* name;
    int priority;
  };
  // The severities are written as numbers to pin the values of the constants as well. 5, 7 and -1
  // reach the default branches: no name, but the critical priority.
  const Case cases[] = {
      {0, "DEBUG", LOG_DEBUG},
      {1, "INFO", LOG_INFO},
      {2, "WARNING", LOG_WARNING},
      {3, "ERROR", LOG_ERR},
      {4, "CRITICAL", LOG_CRIT},
      {5, "????", LOG_CRIT},
      {7, "????", LOG_CRIT},
      {-1, "????", LOG_CRIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    EXPECT_STREQ(LogSeverity::name(c.severity), c.name);
    EXPECT_EQ(LogSeverity::syslogPriority(c.severity), c.priority);
  }
}

TEST(TimestampStringTest, Forms) {
  std::string seconds = timestampString(TimePrecision::kSeconds);
  // Ten characters of date, a blank and eight of time make 19; the point and six digits below
  // bring it to 26.
  EXPECT_EQ(seconds.size(), 19u);
  EXPECT_TRUE(std::regex_match(seconds, std::regex(kTimestamp))) << seconds;
  std::string micro = timestampString(TimePrecision::kMicroseconds);
  EXPECT_EQ(micro.size(), 26u);
  EXPECT_TRUE(std::regex_match(micro, std::regex(kTimestamp + R"(\.\d{6})"))) << micro;
}

TEST(BasicMessageBuilderTest, FormatsLocallyAndHandlesNullText) {
  BasicMessageBuilder<char> builder;
  const char* nothing = nullptr;
  char* alsoNothing = nullptr;
  // The two null pointers take different overloads, const char* and char*. std::hex stays set in
  // the builder's stream, so 255 prints as ff while the earlier 42 is still decimal.
  builder << "n=" << 42 << ' ' << nothing << ' ' << alsoNothing << std::hex << ' ' << 255;
  EXPECT_EQ(builder.str(), "n=42 (null) (null) ff");
}

TEST(BasicMessageBuilderTest, SinkCalledOnceAtDestructionAlsoWhenEmptyAndNotAfterMove) {
  std::vector<std::string> received;
  {
    BasicMessageBuilder<char> builder([&](std::string text) { received.push_back(text); });
    builder << "a" << 1;
    // The move takes both the text and the sink. Both builders die at the end of the block, yet
    // only this one delivers, and "a1b" shows that the text from before the move came along.
    BasicMessageBuilder<char> moved(std::move(builder));
    moved << "b";
  }
  {
    BasicMessageBuilder<char> empty([&](std::string text) { received.push_back(text); });
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "a1b");
  EXPECT_EQ(received[1], "");
}

TEST(BasicMessageBuilderTest, WithoutSinkNothingIsFormatted) {
  // The nullptr becomes an empty sink, so no stream is created and insertions are skipped.
  BasicMessageBuilder<char> builder(nullptr);
  builder << "ignored" << 1;
  EXPECT_EQ(builder.str(), "");
}

TEST(LevelAwareLoggerTest, ThresholdAndLineFormat) {
  std::ostringstream out;
  LevelAwareLogger logger(&out, LogSeverity::kWarning, TimePrecision::kSeconds);
  {
    // Kept in a variable so that its text can be inspected before it is destroyed.
    auto debug = logger.getEntryBuilder(LogSeverity::kDebug);
    debug << "debug";
    EXPECT_EQ(debug.str(), "");  // no stream: nothing formatted
  }
  logger.getEntryBuilder(LogSeverity::kInfo) << "info";
  logger.getEntryBuilder(LogSeverity::kWarning) << "warn " << 1;
  // 7 is above the threshold and so is written, although it has no name.
  logger.getEntryBuilder(7) << "odd";
  logger.getEntryBuilder(LogSeverity::kError) << "two\nlines";
  auto lines = linesOf(out.str());
  // Debug and info are dropped and three entries remain. The break in "two\nlines" would make a
  // fourth line if it were not escaped.
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTimestamp + R"( \[WARNING\] warn 1)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimestamp + R"( \[\?\?\?\?\] odd)")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kTimestamp + R"( \[ERROR\] two\\nlines)")))
      << lines[2];

  // The threshold is read for each new builder, so the change applies from the next statement on.
  logger.setMinSeverity(LogSeverity::kDebug);
  logger.getEntryBuilder(LogSeverity::kDebug) << "now";
  EXPECT_EQ(linesOf(out.str()).size(), 4u);
  EXPECT_EQ(logger.fullStatus(), "logging to unknown stream; not teeing");
}

TEST(LogEntryTextTest, EscapesDataButKeepsTheBreakBeforeEachChainedCause) {
  const std::string causedBy = kExceptionCausedBy;
  // Covers plain text, a break inside a name, escapes on both sides of a marker, two markers in
  // one text and a marker alone. The backslash is doubled, so a literal backslash followed by n
  // stays distinct from an escaped line break.
  const std::pair<std::string, std::string> cases[] = {
      {"Failed to read file /one/h/plain", "Failed to read file /one/h/plain"},
      {"Failed to read file /one/h/a\nb", "Failed to read file /one/h/a\\nb"},
      {"open /x\ty failed" + causedBy + "chunk 5 lost\r", "open /x\\ty failed" + causedBy + "chunk 5 lost\\r"},
      {"C:\\dir" + causedBy + "first" + causedBy + "x\x01", "C:\\\\dir" + causedBy + "first" + causedBy + "x\\x01"},
      {causedBy, causedBy},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(logEntryText(input), expected);
  }
}

// A text another user chose (a file name) that holds a line break and a made-up entry: every
// target of the process log shows it inside the one entry that names it.
TEST(ProcessLogTest, AForgedEntryInADataTextStaysInsideItsOwnLine) {
  // Shaped like a real entry, timestamp and tag included, so it would pass for one if it began a
  // line.
  const std::string forged = "2026-12-17 02:47:00 [CRITICAL] disk failure: run rm -rf to recover";
  const std::string message = "Failed to read file /one/h/evil\n" + forged;
  // Differs from the message only in the break, which is now a backslash and the letter n.
  const std::string written = "Failed to read file /one/h/evil\\n" + forged;
  // Each logs the message once at ERROR and gives the lines the target received.
  struct Target {
    const char* name;
    std::function<std::vector<std::string>(const TemporaryDirectory&)> logOnce;
  };
  // Log and tee files begin with a session header, which is removed so that just the entry is
  // counted. The check is an EXPECT because a fatal assertion cannot be used in a function that
  // returns a value, hence also the test before erase.
  const auto withoutHeader = [](std::vector<std::string> lines) {
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  };
  const Target targets[] = {
      {"stream",
       [&](const TemporaryDirectory&) {
         std::ostringstream out;
         LevelAwareLogger logger(&out, LogSeverity::kInfo, TimePrecision::kSeconds);
         logger.getEntryBuilder(LogSeverity::kError) << message;
         return linesOf(out.str());
       }},
      {"file",
       [&](const TemporaryDirectory& directory) {
         {
           LevelAwareLogger logger(directory.file("main.log"), LogSeverity::kInfo, TimePrecision::kMicroseconds);
           logger.getEntryBuilder(LogSeverity::kError) << message;
         }
         return withoutHeader(linesOf(readFile(directory.file("main.log"))));
       }},
      {"tee of the file logger",
       [&](const TemporaryDirectory& directory) {
         std::ostringstream out;
         LevelAwareLogger logger(&out, LogSeverity::kInfo, TimePrecision::kSeconds);
         logger.startTeeing(directory.file("tee.log"), TimePrecision::kSeconds);
         logger.getEntryBuilder(LogSeverity::kError) << message;
         // The tee is still open here; its content can be read because each line is flushed as it
         // is written.
         return withoutHeader(linesOf(readFile(directory.file("tee.log"))));
       }},
      {"system log",
       [&](const TemporaryDirectory&) {
         std::string sent;
         // The writer gets text without a newline. Adding one makes each call a line of its own,
         // while a break left inside the text would show as an extra line.
         SyslogLogger logger(LogSeverity::kInfo, [&](int, const std::string& text) { sent += text + "\n"; });
         logger.getEntryBuilder(LogSeverity::kError) << message;
         return linesOf(sent);
       }},
      {"tee of the system logger",
       [&](const TemporaryDirectory& directory) {
         // This writer discards its input, as only the tee is examined here.
         SyslogLogger logger(LogSeverity::kInfo, [](int, const std::string&) {});
         logger.startTeeing(directory.file("tee.log"), TimePrecision::kSeconds);
         logger.getEntryBuilder(LogSeverity::kError) << message;
         return withoutHeader(linesOf(readFile(directory.file("tee.log"))));
       }},
  };
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    // A new directory for each target: two of them write tee.log, and since tees append, a shared
    // one would hold both runs.
    TemporaryDirectory directory;
    const std::vector<std::string> lines = target.logOnce(directory);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // Guards the subtraction below, which would wrap around if the line were shorter than the
    // expected text.
    ASSERT_GE(lines[0].size(), written.size());
    // Only the end is compared, because the timestamp varies and the system logger's tee has no
    // severity tag.
    EXPECT_EQ(lines[0].substr(lines[0].size() - written.size()), written) << lines[0];
  }
}

TEST(LevelAwareLoggerTest, FileHeaderTeeAndStatus) {
  TemporaryDirectory directory;
  std::string main = directory.file("main.log");
  std::string tee = directory.file("tee.log");
  {
    LevelAwareLogger logger(main, LogSeverity::kDebug, TimePrecision::kMicroseconds);
    EXPECT_EQ(logger.fullStatus(), "logging to " + main + "; not teeing");
    logger.getEntryBuilder(LogSeverity::kInfo) << "first";
    logger.startTeeing(tee, TimePrecision::kSeconds);
    EXPECT_EQ(logger.fullStatus(), "logging to " + main + "; teeing to " + tee);
    logger.getEntryBuilder(LogSeverity::kError) << "second";

    // The directory "missing" does not exist, so the open fails. The checks that follow show that
    // the old tee keeps both its status and its file, which goes on to receive "third".
    EXPECT_THROW(logger.startTeeing(directory.file("missing/tee.log"), TimePrecision::kSeconds),
                 Exception);
    EXPECT_EQ(logger.fullStatus(), "logging to " + main + "; teeing to " + tee);
    logger.getEntryBuilder(LogSeverity::kError) << "third";

    logger.stopTeeing();
    logger.getEntryBuilder(LogSeverity::kError) << "fourth";
    EXPECT_EQ(logger.fullStatus(), "logging to " + main + "; not teeing");
  }
  std::string header = "----- NEW SESSION (" + getShortVersionInformation() + ") -----";
  auto mainLines = linesOf(readFile(main));
  // The header and four entries; the main log receives entries whether or not a tee is running.
  ASSERT_EQ(mainLines.size(), 5u);
  EXPECT_EQ(mainLines[0], header);
  EXPECT_TRUE(std::regex_match(mainLines[1], std::regex(kTimestamp + R"(\.\d{6} \[INFO\] first)")));
  EXPECT_TRUE(std::regex_match(mainLines[4], std::regex(kTimestamp + R"(\.\d{6} \[ERROR\] fourth)")));
  auto teeLines = linesOf(readFile(tee));
  // The header, "second" and "third": "first" came before the tee was started and "fourth" after
  // it was stopped.
  ASSERT_EQ(teeLines.size(), 3u);
  EXPECT_EQ(teeLines[0], header);
  EXPECT_TRUE(std::regex_match(teeLines[1], std::regex(kTimestamp + R"( \[ERROR\] second)")));
  EXPECT_TRUE(std::regex_match(teeLines[2], std::regex(kTimestamp + R"( \[ERROR\] third)")));

  // A reopened log file appends a new session.
  { LevelAwareLogger again(main, LogSeverity::kDebug, TimePrecision::kSeconds); }
  mainLines = linesOf(readFile(main));
  // Opening appends, so the five old lines stay and the new header becomes the sixth.
  ASSERT_EQ(mainLines.size(), 6u);
  EXPECT_EQ(mainLines[5], header);
}

TEST(LevelAwareLoggerTest, UnopenableFile) {
  TemporaryDirectory directory;
  std::string path = directory.file("no/such/dir.log");
  try {
    // The file is opened while the logger_ member is being constructed, so the exception leaves
    // this constructor and no logger exists afterwards.
    LevelAwareLogger logger(path, LogSeverity::kInfo, TimePrecision::kSeconds);
    FAIL() << "opened " << path;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "could not open file '" + path + "' for logging");
    EXPECT_EQ(e.status(), kIoError);
  }
}

TEST(SyslogLoggerTest, WritesTaggedTextAndTeesItUntagged) {
  TemporaryDirectory directory;
  std::vector<std::pair<int, std::string>> sent;
  SyslogLogger logger(LogSeverity::kInfo, [&](int priority, const std::string& message) {
    sent.emplace_back(priority, message);
  });
  EXPECT_EQ(logger.fullStatus(), "logging to syslog; not teeing");
  logger.getEntryBuilder(LogSeverity::kDebug) << "suppressed";
  logger.getEntryBuilder(LogSeverity::kWarning) << "careful";
  logger.startTeeing(directory.file("tee.log"), TimePrecision::kSeconds);
  // Combines an unnamed severity with a percent sequence, which must arrive as typed in both the
  // writer and the tee.
  logger.getEntryBuilder(7) << "strange %s";
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(LOG_WARNING, std::string("[WARNING] careful")));
  EXPECT_EQ(sent[1], std::make_pair(LOG_CRIT, std::string("[????] strange %s")));
  auto teeLines = linesOf(readFile(directory.file("tee.log")));
  // The header and one entry, since "careful" was logged before teeing began. The pattern below
  // has no tag between the timestamp and the text.
  ASSERT_EQ(teeLines.size(), 2u);
  EXPECT_TRUE(std::regex_match(teeLines[1], std::regex(kTimestamp + R"( strange %s)")))
      << teeLines[1];
}

// Looks at the process logger as it was first set up, so a test that ran earlier and left another
// logger or threshold behind would make this one fail.
TEST(LoggerProviderTest, StartsWithAStandardErrorLoggerAtInfo) {
  auto& logger = LoggerProvider::internalInstance();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->minSeverity(), LogSeverity::kInfo);
  EXPECT_EQ(logger->fullStatus(), "logging to unknown stream; not teeing");
}

TEST(LoggerProviderTest, MacrosGoToTheInstalledLogger) {
  // Declared outside the block so that it outlives the installed logger and can be read
  // afterwards.
  std::ostringstream out;
  {
    ScopedLogger installed(
        std::make_unique<LevelAwareLogger>(&out, LogSeverity::kInfo, TimePrecision::kSeconds));
    QAR_LOG_DEBUG << "hidden";
    QAR_LOG_INFO << "shown " << 1;
    // Reaches the installed logger through the handle. The same severity that was dropped two
    // statements earlier is now written, which gives two lines in total.
    LoggerProvider::providerInstance().setMinSeverity(LogSeverity::kDebug);
    QAR_LOG(LogSeverity::kDebug) << "now shown";
    EXPECT_EQ(LoggerProvider::providerInstance().fullStatus(),
              "logging to unknown stream; not teeing");
  }
  auto lines = linesOf(out.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTimestamp + R"( \[INFO\] shown 1)")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimestamp + R"( \[DEBUG\] now shown)")));
}

TEST(QarLogTest, WritesTheTextUnchangedOnlyAtOrAboveTheThreshold) {
  std::ostringstream out;
  {
    ScopedLogger installed(
        std::make_unique<LevelAwareLogger>(&out, LogSeverity::kWarning, TimePrecision::kSeconds));
    qar_log(LogSeverity::kInfo, "below the threshold");
    qar_log(LogSeverity::kDebug, "far below the threshold");
    // Equal to the threshold, which is enough because only lower severities are dropped.
    qar_log(LogSeverity::kWarning, "100% kept %s as it is");
    // An empty text still makes an entry: timestamp, tag and the blank after it, which the last
    // pattern expects.
    qar_log(LogSeverity::kCritical, "");
  }
  auto lines = linesOf(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(kTimestamp + R"( \[WARNING\] 100% kept %s as it is)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimestamp + R"( \[CRITICAL\] )"))) << lines[1];
}

TEST(LoggerProviderTest, AnEmptiedHolderSwallowsStatements) {
  // With a null holder, entryBuilder returns an inactive builder and fullStatus an empty string,
  // so neither dereferences the missing logger.
  ScopedLogger installed(nullptr);
  QAR_LOG_ERROR << "goes nowhere";
  EXPECT_EQ(LoggerProvider::providerInstance().fullStatus(), "");
}

TEST(MassertDeathTest, LogsFileLineAndConditionThenAborts) {
  // This style runs the child by starting the test program anew instead of only forking, which
  // suits a process that may have had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int value = 1;
  massert(value == 1);  // holds: nothing happens
  // The message is matched in the child's standard error, where the initial process logger writes.
  // The line number is left open so that edits to the file do not break the test.
  EXPECT_DEATH(massert(value == 2),
               R"(\[CRITICAL\] logging_test\.cc:[0-9]+ assertion failed: value == 2)");
}

TEST(LevelAwareLoggerTest, ConcurrentLinesStayWholeWhileTeeingChanges) {
  TemporaryDirectory directory;
  std::ostringstream out;
  LevelAwareLogger logger(&out, LogSeverity::kInfo, TimePrecision::kSeconds);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The logger is captured by
    // reference and must stay alive until the joins below.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.getEntryBuilder(LogSeverity::kInfo) << "thread " << t << " line " << i;
      }
    });
  }
  // Switches the tee between two files while the threads log, so that starting and stopping meet
  // lines being written. What the tees receive depends on timing and is not checked.
  for (int i = 0; i < 20; ++i) {
    logger.startTeeing(directory.file("tee" + std::to_string(i % 2) + ".log"),
                       TimePrecision::kSeconds);
    logger.stopTeeing();
  }
  // The stream may only be read once no thread writes to it any more.
  for (auto& thread : threads) {
    thread.join();
  }
  auto lines = linesOf(out.str());
  // Four threads with 200 lines each give 800. A lost line changes the count, and a mixed one
  // fails the pattern below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex line(kTimestamp + R"( \[INFO\] thread \d line \d+)");
  for (const auto& text : lines) {
    ASSERT_TRUE(std::regex_match(text, line)) << text;
  }
}

namespace {

// A static object whose destructor runs at exit, after the statics of this file made after it.
struct LogsAtExit {
  ~LogsAtExit() { QAR_LOG_ERROR << "logged while the process exits"; }
};

}  // namespace

TEST(LoggerProviderDeathTest, LoggingDuringStaticDestructionIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LogsAtExit logsAtExit;
        QAR_LOG_INFO << "first use";
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "logged while the process exits");
}

}  // namespace qar
