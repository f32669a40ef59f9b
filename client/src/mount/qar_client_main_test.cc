#include "mount/qar_client_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "objectstore/aws_logging.h"
#include "diagnostics/execution_log.h"
#include "diagnostics/execution_log_test_peer.h"

namespace qar {

namespace {

// Runs the client entry on the arguments, returning its exit status and what it wrote to stderr.
int runMain(std::vector<std::string> arguments, std::string* err) {
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  const int status = qarClientMain(static_cast<int>(arguments.size()), argv.data());
  *err = testing::internal::GetCapturedStderr();
  return status;
}

// A start that fails (here on a bad option value, a usage mistake) ends a
// recording in progress, with everything queued before it in the file.
TEST(QarClientMainTest, AFailedStartStopsTheExecutionLog) {
  char directory[] = "/tmp/qar-main-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string file = std::string(directory) + "/exec.log";

  ExecutionLog& log = ExecutionLog::instance();
  ExecutionLogTestPeer(log).setWriterPeriod(std::chrono::hours(1));
  log.startRecording(file);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.addEntry(ExecutionLog::Entry{42, "startup", "before the failure", now, now}));

  std::string err;
  const int status = runMain({"qar-client", "-H", "m", "--port=x", "/mnt"}, &err);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "qar-client: 'x' is not a correct value for the --port option which expects number: not a number\n");
  EXPECT_FALSE(log.isRecording());
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  const std::string written = content.str();
  EXPECT_EQ(written.rfind("42\tstartup\t", 0), 0u) << written;
  const std::string end = "\tbefore the failure\n";
  EXPECT_TRUE(written.size() > end.size() &&
              written.compare(written.size() - end.size(), end.size(), end) == 0)
      << written;
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;

  ExecutionLogTestPeer(log).setWriterPeriod(ExecutionLog::kWriterPeriod);
  ::unlink(file.c_str());
  ::rmdir(directory);
}

// The object-store log switch follows the option, and is set before the password file is
// examined: a refused password file stops start-up after it.
TEST(QarClientMainTest, ObjectStorageDebugSwitchesForwardingBeforeThePasswordCheck) {
  const std::vector<std::string> common = {"qar-client", "-H", "m", "--password=p",
                                           "--password-file=/nonexistent/qar-main-test"};
  std::string err;

  std::vector<std::string> on = common;
  on.insert(on.begin() + 1, "--object-storage-debug");
  on.push_back("/mnt");
  EXPECT_EQ(runMain(on, &err), 1);
  EXPECT_EQ(err, "qar-client: Can't stat() password file '/nonexistent/qar-main-test': No such file or directory\n");
  EXPECT_NE(objectStoreLogSystem(), nullptr);

  std::vector<std::string> off = common;
  off.push_back("/mnt");
  EXPECT_EQ(runMain(off, &err), 1);
  EXPECT_EQ(err, "qar-client: Can't stat() password file '/nonexistent/qar-main-test': No such file or directory\n");
  EXPECT_EQ(objectStoreLogSystem(), nullptr);

  // Help and version requests end start-up before the switch.
  AwsLogging::setAwsDebugLogging(true);
  EXPECT_EQ(runMain({"qar-client", "--object-storage-debug=no", "--help"}, &err), 0);
  EXPECT_NE(objectStoreLogSystem(), nullptr);
  AwsLogging::setAwsDebugLogging(false);
}

}  // namespace

}  // namespace qar
