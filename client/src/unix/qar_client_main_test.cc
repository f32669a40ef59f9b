/*
 * Runs the client's entry point inside the test process with a port that is not a number, while an
 * execution log is being recorded. The run must return 1, report the exception on standard error
 * and leave the log stopped with its one entry written. The log is a process-wide instance, so its
 * writer period is set again at the end for whatever runs later.
 */
#include "unix/qar_client_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/execution_log.h"

namespace {

// An exception that reaches the client's entry ends a recording in progress,
// with everything queued before it in the file.
TEST(QarClientMainTest, UncaughtExceptionStopsTheExecutionLog) {
  char directory[] = "/tmp/qar-main-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string file = std::string(directory) + "/exec.log";

  ExecutionLog& log = ExecutionLog::instance();
  // With a period of an hour, the entry found below should come from the stop and not from a
  // periodic write.
  log.setWriterPeriodForTesting(std::chrono::hours(1));
  log.startRecording(file);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.addEntry(ExecutionLog::Entry{42, "startup", "before the failure", now, now}));

  std::vector<std::string> arguments = {"qar-client", "-H", "m", "--port=x", "/mnt"};
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  // As for main, a null pointer ends the array and is not part of the count.
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  const int status = qarClientMain(static_cast<int>(arguments.size()), argv.data());
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("[CRITICAL] Uncaught exception: 'x' is not a correct value"),
            std::string::npos)
      << err;
  EXPECT_FALSE(log.isRecording());
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  const std::string written = content.str();
  // rfind from position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(written.rfind("42\tstartup\t", 0), 0u) << written;
  const std::string end = "\tbefore the failure\n";
  EXPECT_TRUE(written.size() > end.size() &&
              written.compare(written.size() - end.size(), end.size(), end) == 0)
      << written;
  // The first newline is also the last character, so the file holds exactly one line.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;

  log.setWriterPeriodForTesting(std::chrono::milliseconds(200));
  ::unlink(file.c_str());
  ::rmdir(directory);
}

}  // namespace
