#include "testbed/testbed_command_line.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qar::testbed {

namespace {

TEST(TestbedCommandLineTest, ParsesEveryKnob) {
  TestbedCommandLine line = parseTestbedCommandLine(
      {"--masters", "3", "--port", "9421", "--user", "u", "--password", "p", "--version", "2.10.2",
       "--heartbeat-ms", "500", "--chunk-size-bits", "20", "--chunkserver", "10.0.0.1:9422",
       "--chunkserver", "10.0.0.2:9423:256.0.0", "--no-token", "--no-advertiser", "--trace",
       "--tls-ca-out", "/tmp/ca.pem", "--kerberos-keytab", "/tmp/k"});
  EXPECT_EQ(line.world.masters, 3u);
  EXPECT_FALSE(line.world.advertiser);
  EXPECT_EQ(line.world.master.port, 9421);
  EXPECT_EQ(line.world.master.user, "u");
  EXPECT_EQ(line.world.master.password, "p");
  EXPECT_EQ(line.world.master.version, TestbedVersion(2, 10, 2));
  EXPECT_EQ(line.world.master.heartbeatPeriod, std::chrono::milliseconds(500));
  EXPECT_EQ(line.world.master.chunkSizeBits, 20);
  ASSERT_EQ(line.world.master.chunkservers.size(), 2u);
  EXPECT_EQ(line.world.master.chunkservers[0].ip, 0x0A000001u);
  EXPECT_EQ(line.world.master.chunkservers[0].port, 9422);
  EXPECT_EQ(line.world.master.chunkservers[1].version, TestbedVersion(256, 0, 0));
  EXPECT_FALSE(line.world.master.issueToken);
  EXPECT_TRUE(line.world.master.trace);
  EXPECT_EQ(line.world.tlsAuthorityOut, "/tmp/ca.pem");
  EXPECT_EQ(line.world.kerberosKeytab, "/tmp/k");
}

TEST(TestbedCommandLineTest, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {"--masters", "0"},        {"--masters"},           {"--port", "70000"},
      {"--version", "2.x.1"},    {"--chunkserver", "1.2.3.4"},
      {"--chunkserver", "1.2.3:5"}, {"--bogus"},          {"--heartbeat-ms", "-1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_THROW(parseTestbedCommandLine(args), std::invalid_argument);
  }
}

std::string testbedBinary() {
  std::string dir = QAR_CLIENT_BINARY;
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string& candidate : {dir + "/tests/qar-testbed", dir + "/qar-testbed"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The executable prints its servers, then "ready", and stops cleanly on SIGTERM.
TEST(TestbedExecutableTest, StartsAClusterAndStopsOnSigterm) {
  std::string binary = testbedBinary();
  ASSERT_FALSE(binary.empty());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string caPath = ::testing::TempDir() + "/qar-testbed-exe-ca.pem";
  std::vector<std::string> args = {binary, "--masters", "2", "--heartbeat-ms", "0", "--tls-ca-out",
                                   caPath};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // A process that hangs fails the test within its deadline instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto remainingMs = [&] {
    return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     deadline - std::chrono::steady_clock::now())
                                                     .count()));
  };
  std::string text;
  for (;;) {
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, remainingMs()) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, n);
    if (text.find("ready\n") != std::string::npos) break;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // readable once it ended
  ASSERT_GE(process, 0);
  pollfd ending{process, POLLIN, 0};
  const bool ended = ::poll(&ending, 1, remainingMs()) == 1;
  ::close(process);
  if (ended) {
    ::waitpid(pid, &status, 0);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the test servers did not stop on SIGTERM";
  }
  ::close(out[0]);
  EXPECT_NE(text.find("advertiser "), std::string::npos) << text;
  EXPECT_NE(text.find("master "), std::string::npos) << text;
  EXPECT_NE(text.find("shadow "), std::string::npos) << text;
  EXPECT_NE(text.find("ready"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(::access(caPath.c_str(), R_OK), 0);
  ::unlink(caPath.c_str());
}

}  // namespace

}  // namespace qar::testbed
