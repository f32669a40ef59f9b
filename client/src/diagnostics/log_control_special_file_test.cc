/*
 * Writes commands to the log control files and the plain log file, then compares the reply, the
 * status read back and what is left on disk. The fixture puts a control file over each log, with
 * an ordinary directory standing for the mount; an empty reply from commandResult means success.
 * The process log is shared by the whole process, so its control file acts on the global logger
 * while the fixture captures the output. Some tests aim a start at the mount or at a symbolic
 * link, one of them while another thread is blocked writing under the log's lock.
 */
#include "diagnostics/log_control_special_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics_test_util.h"
#include "diagnostics/log_special_file.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using diagnostics_test::CapturedProcessLog;
using diagnostics_test::commandResult;
using diagnostics_test::contentOf;
using diagnostics_test::readAll;
using diagnostics_test::TemporaryDirectory;

// The four log control files over logs of the test's own, the process log captured.
class LogControlTest : public ::testing::Test {
 protected:
  LogControlTest()
      : mount_(directory_.file("mnt")),
        replayLog_(mount_),
        logctl_(LoggerProvider::providerInstance(), "log", {mount_, TimePrecision::kSeconds}, clock_),
        replayctl_(replayLog_, "replay log", {mount_, TimePrecision::kSeconds}, clock_),
        execlogctl_(executionLog_, "execution log", {mount_, TimePrecision::kSeconds}, clock_),
        oplogctl_(oplog_, "oplog", {mount_, TimePrecision::kSeconds}, clock_) {
    // The directory has to exist: an open of mnt/log would then succeed, so a refused start there
    // shows the mount check at work and not a failed open.
    std::filesystem::create_directories(mount_);
  }

  std::string text(SpecialFile& file) { return readAll(*file.open()); }

  // Each control file with its log's name, the cause of a refused start and its idle status.
  struct RefusingLog {
    SpecialFile& control;
    std::string name;
    // The wording differs from log to log, and some quote the name, so each text is kept whole
    // with a placeholder.
    std::string cause;  // with "<f>" for the file name
    std::string idle;
  };
  std::vector<RefusingLog> everyLog() {
    return {
        {logctl_, "log", "could not open file '<f>' for logging", "logging to unknown stream; not teeing\n"},
        {replayctl_, "replay log", "could not open <f> for writing the replay log", "not logging\n"},
        {execlogctl_, "execution log", "can't open <f> for the execution log", "log recording stopped\n"},
        {oplogctl_, "oplog", "could not open file '<f>' for logging", "not logging\n"},
    };
  }

  // Members are built in this order and destroyed in reverse: mount_ needs directory_, the replay
  // log needs mount_, and the control files keep references to the logs, so they come last.
  TemporaryDirectory directory_;
  const std::string mount_;
  CapturedProcessLog processLog_{LogSeverity::kInfo};
  // No test advances it, so no time passes for the control files.
  ManualClock clock_;
  ReplayLog replayLog_;
  // Built with its defaults, so its writer runs on the real clock. No test here queues an entry,
  // so no check depends on the writer's period.
  ExecutionLog executionLog_;
  Oplog<char> oplog_{1 << 10};
  LevelAwareLogControlSpecialFile<LoggerProvider> logctl_;
  LogControlSpecialFile<ReplayLog> replayctl_;
  LogControlSpecialFile<ExecutionLog> execlogctl_;
  LogControlSpecialFile<Oplog<char>> oplogctl_;
};

TEST_F(LogControlTest, EachFileReadsAsItsLogsStatus) {
  const std::string file = directory_.file("log file");
  struct Case {
    SpecialFile& control;
    std::string idle;
    std::string active;
  } cases[] = {
      {logctl_, "logging to unknown stream; not teeing\n", "logging to unknown stream; teeing to " + file + "\n"},
      {replayctl_, "not logging\n", "logging to " + file + "\n"},
      {execlogctl_, "log recording stopped\n", "log recording in progress\n"},
      {oplogctl_, "not logging\n", "logging to " + file + "\n"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(text(c.control), c.idle);
    // A blank inside the name belongs to it; the line feed after it does not.
    EXPECT_EQ(commandResult(c.control, "start " + file + "\n"), "");
    EXPECT_EQ(text(c.control), c.active);
    EXPECT_TRUE(std::filesystem::exists(file)) << c.idle;
    EXPECT_EQ(commandResult(c.control, "stop"), "");
    EXPECT_EQ(text(c.control), c.idle);
    EXPECT_EQ(c.control.getattr().mode, 0666);
    // Removed so that the existence check of the next case shows that its own start created the
    // file.
    std::filesystem::remove(file);
  }
}

TEST_F(LogControlTest, CommandsAndTheirRefusals) {
  // Outside the mount but in a directory that does not exist, so the start passes the mount check
  // and fails at the open.
  const std::string missing = directory_.file("missing/log");
  // A failure inside "start", a missing name included, is wrapped with the control file's name;
  // errors of "stop" and "severity" arrive unwrapped, and an unknown first word gets the special
  // file's own message. "start \r\n" counts as having no name because the blank and the final
  // carriage return are dropped. "stop now" succeeds because nothing after "stop" is read.
  struct Case {
    SpecialFile& control;
    std::string command;
    std::string result;
  } cases[] = {
      {logctl_, "start\n", "failed to write to log control file\n  caused by: no filename given"},
      {oplogctl_, "start \r\n", "failed to write to oplog control file\n  caused by: no filename given"},
      {logctl_, "START " + missing, "special file: could not parse 'START " + missing + "'"},
      {logctl_, "", "special file: could not parse ''"},
      {logctl_, "severity warn", "invalid severity level given"},
      {logctl_, "severity", "no severity given"},
      {replayctl_, "severity INFO", "special file: could not parse 'severity INFO'"},
      {replayctl_, "stop", "logging not started"},
      {execlogctl_, "stop now", ""},
      {logctl_, "start " + missing,
       "failed to write to log control file\n  caused by: could not open file '" + missing + "' for logging"},
      {execlogctl_, "start " + missing,
       "failed to write to execution log control file\n  caused by: can't open " + missing + " for the execution log"},
      {replayctl_, "start " + missing,
       "failed to write to replay log control file\n  caused by: could not open " + missing +
           " for writing the replay log"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(commandResult(c.control, c.command), c.result) << c.command;
  }
  EXPECT_EQ(text(logctl_), "logging to unknown stream; not teeing\n");
  EXPECT_EQ(text(execlogctl_), "log recording stopped\n");
}

TEST_F(LogControlTest, SeverityTakesALevelInAnyCase) {
  // The level is set through the control file but read from the logger itself, so a mere empty
  // reply does not pass.
  auto& logger = LoggerProvider::internalInstance();
  struct Case {
    const char* command;
    int severity;
  } cases[] = {{"severity wArNiNg", LogSeverity::kWarning},
               {"severity debug\r\n", LogSeverity::kDebug},
               {"severity CRITICAL", LogSeverity::kCritical},
               {"severity   Error", LogSeverity::kError},
               {"severity INFO", LogSeverity::kInfo}};
  for (const Case& c : cases) {
    EXPECT_EQ(commandResult(logctl_, c.command), "") << c.command;
    EXPECT_EQ(logger->minSeverity(), c.severity) << c.command;
  }
  // A level must be a full name: "warn" becomes "WARN", which equals none of them, and the
  // exception leaves before setMinSeverity is called, so INFO from the last case stays.
  EXPECT_EQ(commandResult(logctl_, "severity warn"), "invalid severity level given");
  EXPECT_EQ(logger->minSeverity(), LogSeverity::kInfo);
}

TEST_F(LogControlTest, AFailedStartKeepsTheEarlierFile) {
  // The execution log is left out because a failed start ends its recording in progress instead of
  // keeping it.
  const std::string first = directory_.file("first");
  ASSERT_EQ(commandResult(logctl_, "start " + first), "");
  ASSERT_EQ(commandResult(oplogctl_, "start " + first), "");
  EXPECT_NE(commandResult(logctl_, "start " + directory_.file("missing/x")), "");
  EXPECT_NE(commandResult(oplogctl_, "start " + directory_.file("missing/x")), "");
  EXPECT_EQ(text(logctl_), "logging to unknown stream; teeing to " + first + "\n");
  EXPECT_EQ(text(oplogctl_), "logging to " + first + "\n");
  // The status text alone would not show that the tee file is still open and written to; this line
  // does.
  QAR_LOG_INFO << "still teed";
  EXPECT_NE(contentOf(first).find("still teed"), std::string::npos);
  EXPECT_EQ(commandResult(logctl_, "stop"), "");
  EXPECT_EQ(commandResult(logctl_, "stop"), "");  // stopping while not teeing is no error
  EXPECT_EQ(text(logctl_), "logging to unknown stream; not teeing\n");
}

// Every log refuses its own mount: the client would write into itself.
TEST_F(LogControlTest, AFileOnTheMountOrBehindALinkIsRefusedAsUnopenable) {
  const std::string target = directory_.file("target");
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(symlink(target.c_str(), directory_.file("link").c_str()), 0);
  // A path through this link does not begin with the mount's path, so comparing the text alone
  // would let it pass, and the open would create mnt/log.
  ASSERT_EQ(symlink(mount_.c_str(), directory_.file("into-mount").c_str()), 0);
  for (const std::string& file :
       {mount_ + "/log", mount_ + "/missing/log", directory_.file("into-mount") + "/log", directory_.file("link")}) {
    for (RefusingLog& c : everyLog()) {
      std::string cause = c.cause;
      // Replaces the three characters of "<f>". A cause without the placeholder would make find
      // return npos and replace throw std::out_of_range.
      cause.replace(cause.find("<f>"), 3, file);
      EXPECT_EQ(commandResult(c.control, "start " + file),
                "failed to write to " + c.name + " control file\n  caused by: " + cause);
      EXPECT_EQ(text(c.control), c.idle) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(mount_ + "/log"));
  }
  // The execution log truncates and the oplog appends a session line at a start, so unchanged
  // content shows that neither got as far as opening the link's target.
  EXPECT_EQ(contentOf(target), "kept\n");
}

TEST_F(LogControlTest, EveryLogRefusesALinkPlantedAtItsName) {
  const std::string target = directory_.file("target");
  std::ofstream(target) << "kept\n";
  const std::string link = directory_.file("link");
  const std::string dangling = directory_.file("dangling");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link's target does not exist. An open that creates files and follows links would make
  // "created", which the last check looks for.
  ASSERT_EQ(symlink(directory_.file("created").c_str(), dangling.c_str()), 0);
  for (RefusingLog& c : everyLog()) {
    for (const std::string& file : {link, dangling}) {
      std::string cause = c.cause;
      cause.replace(cause.find("<f>"), 3, file);
      EXPECT_EQ(commandResult(c.control, "start " + file),
                "failed to write to " + c.name + " control file\n  caused by: " + cause);
      EXPECT_EQ(text(c.control), c.idle) << c.name;
    }
  }
  EXPECT_EQ(contentOf(target), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(directory_.file("created")));
}

// A log whose file is a FIFO that nobody drains stands for one whose writes come back to this mount:
// its writer keeps the log's lock. A start aimed at the mount must still be answered.
TEST_F(LogControlTest, AFileOnTheMountIsRefusedWhileTheLogIsStuckInAWrite) {
  constexpr auto kDeadline = std::chrono::seconds(30);
  const std::string line(1 << 20, 'x');  // far more than a pipe holds
  // These logs write a line while holding the mutex that a start also takes. The execution log
  // writes its file outside its mutex, so it has no case here.
  struct Case {
    SpecialFile& control;
    std::string name;
    std::function<void()> writeALine;
  } cases[] = {
      {logctl_, "log", [&] { QAR_LOG_INFO << line; }},
      {oplogctl_, "oplog", [&] { oplog_.addEntry(line); }},
  };
  for (Case& c : cases) {
    // One FIFO per log, since mkfifo fails on a name that already exists.
    const std::string fifo = directory_.file("fifo-" + c.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the log's start, because opening a FIFO for writing needs a reader. O_NONBLOCK
    // lets this open return without a writer and makes a read of the empty pipe fail with EAGAIN
    // instead of blocking.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(commandResult(c.control, "start " + fifo), "");
    std::future<void> writer = std::async(std::launch::async, c.writeALine);

    // Bytes of the long line in the pipe mean its writer holds the log's lock and cannot finish: after
    // these are taken out the pipe still holds far less than the rest of the line. Each read empties
    // the pipe, so the wait in between ends only when the writer puts more in.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // The oplog's start already puts a short session line into the pipe, so a few bytes prove
    // nothing; this many must include part of the long line. Leaving the loop early keeps taken at
    // 4096 or less, and the expectation below fails.
    char head[4097];
    size_t taken = 0;
    while (taken < sizeof(head)) {
      const ssize_t n = ::read(reader, head + taken, sizeof(head) - taken);
      if (n > 0) {
        taken += static_cast<size_t>(n);
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{reader, POLLIN, 0};
      // The remaining time is tested before poll because a negative timeout would make it wait
      // without limit. A read of 0 means that the writing end is closed, and a poll result of 0
      // that the time ran out.
      if (n == 0 || errno != EAGAIN || left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
    }
    // Not an ASSERT: returning here would destroy the future of std::async, which waits for a
    // writer still blocked on the full pipe, and the test would hang.
    EXPECT_GT(taken, 4096u) << c.name;

    // Runs on its own thread so that a start waiting for the lock shows as a timeout below instead
    // of blocking the test.
    std::future<std::string> refusal =
        std::async(std::launch::async, [&] { return commandResult(c.control, "start " + mount_ + "/log"); });
    const bool answered = refusal.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(answered) << c.name << ": the start waited for the log's lock";

    // Drain the pipe until the writer is through, then end the log.
    char buffer[1 << 16];
    // The zero wait just asks whether the writer has finished. The limit is the earlier deadline
    // plus another 30 seconds, so a writer that never ends cannot keep the loop going.
    while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline + kDeadline) {
      // On an empty pipe, waits at most 100 ms for more bytes and then looks at the writer again,
      // which avoids a busy loop.
      if (::read(reader, buffer, sizeof(buffer)) < 0) {
        pollfd readable{reader, POLLIN, 0};
        ::poll(&readable, 1, 100);
      }
    }
    writer.get();
    // Fetched after the writer is through: even a start that did wait for the lock can finish by
    // now.
    EXPECT_EQ(refusal.get(), "failed to write to " + c.name + " control file\n  caused by: could not open file '" +
                                 mount_ + "/log' for logging");
    // The reader stays open until the log has stopped, since a write to a FIFO without a reader
    // raises SIGPIPE.
    EXPECT_EQ(commandResult(c.control, "stop"), "");
    ::close(reader);
  }
  EXPECT_FALSE(std::filesystem::exists(mount_ + "/log"));
}

TEST_F(LogControlTest, TheOperationLogsFileGetsANewSessionOnEveryStart) {
  const std::string file = directory_.file("oplog");
  std::ofstream(file) << "old\n";
  ASSERT_EQ(commandResult(oplogctl_, "start " + file), "");
  // The file is read while the log is still on, so the entry has to reach it without a stop.
  oplog_.addEntry("one");
  // Matched against the whole file: the old content stays, one session line follows, then the
  // entry after two words that are left open.
  const std::regex expected(R"(old\n----- NEW SESSION \([^)]*\) -----\n\S+ \S+ one\n)");
  EXPECT_TRUE(std::regex_match(contentOf(file), expected)) << contentOf(file);
}

TEST_F(LogControlTest, TheExecutionLogsStartTruncates) {
  const std::string file = directory_.file("events");
  std::ofstream(file) << "old\n";
  ASSERT_EQ(commandResult(execlogctl_, "start " + file), "");
  // Stopped before reading: the stop ends the writer thread, so the empty file is the final result
  // and holds no session line either.
  ASSERT_EQ(commandResult(execlogctl_, "stop"), "");
  EXPECT_EQ(contentOf(file), "");
}

TEST_F(LogControlTest, TheLogFileWritesOneInfoEntry) {
  LogSpecialFile log;
  struct Case {
    const char* command;
    const char* entries;
  } cases[] = {
      {"word\n", "[INFO] word\n"},
      // Anyone may write here: an inner line break stays inside the one entry.
      {"first line\nsecond line\n", "[INFO] first line\\nsecond line\n"},
      {" \n", "[INFO] \n"},
  };
  // Grows with each case because entries() returns all that was captured so far; a command that
  // produced two entries or none would break the comparison.
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(commandResult(log, c.command), "");
    expected += c.entries;
    EXPECT_EQ(processLog_.entries(), expected);
  }
  // Below the minimum severity the entry is dropped, yet the write still succeeds, so whoever
  // writes is not told.
  LoggerProvider::internalInstance()->setMinSeverity(LogSeverity::kWarning);
  EXPECT_EQ(commandResult(log, "hidden"), "");
  EXPECT_EQ(processLog_.entries(), expected);
  EXPECT_EQ(commandResult(log, "x\n"), "");
  // The read itself is refused; the mode does not show it, since 0666 grants reading as well as
  // writing.
  EXPECT_THROW(log.open()->pread(nullptr, 0, 1), QarError);
  EXPECT_EQ(log.getattr().mode, 0666);
}

}  // namespace
}  // namespace qar
