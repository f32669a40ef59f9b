/*
 * Checks how qar-testbed's arguments become a TestbedCommandLine, LocalClusterOptions or a
 * ControlCommand by calling the parsers directly, then runs the built executable and talks to it
 * over loopback. The parser tests start no process: they compare fields for accepted arguments and
 * expect std::invalid_argument for refused ones. The executable tests share TestbedProcess, which
 * has to be used in order: construct, check started(), wait with readUntilReady(), and end with
 * stop(). The port to connect to is taken from the printed text or from the environment file the
 * cluster writes, so the text must be complete before it is parsed.
 */
#include "testbed/testbed_command_line.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>

#include "testbed/chunkserver/block_checksums.h"
#include "testbed/cluster_control.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/chunkserver/write_messages.h"
#include "testbed/engine/raw_client.h"

namespace qar::testbed {

namespace {

TEST(TestbedCommandLineTest, ParsesEveryKnob) {
  TestbedCommandLine line = parseTestbedCommandLine(
      {"--masters", "3", "--port", "9421", "--user", "u", "--password", "p", "--version", "2.10.2",
       "--heartbeat-ms", "500", "--chunk-size-bits", "20", "--chunkserver", "10.0.0.1:9422",
       "--chunkserver", "10.0.0.2:9423:256.0.0", "--no-token", "--no-advertiser", "--trace",
       "--tls-ca-out", "/tmp/ca.pem", "--kerberos-keytab", "/tmp/k", "--chunkservers", "6",
       "--chunkserver-port", "9500", "--chunk", "18446744073709551615:7:65536:11",
       "--file", "plain:1000:12", "--file", "wide:70000:13:4+2"});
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
  // The optional third field is that chunkserver's own version. Its major number 256 needs more
  // than eight bits, so a parser that narrowed it to a byte would fail here.
  EXPECT_EQ(line.world.master.chunkservers[1].version, TestbedVersion(256, 0, 0));
  EXPECT_FALSE(line.world.master.issueToken);
  EXPECT_TRUE(line.world.master.trace);
  EXPECT_EQ(line.world.tlsAuthorityOut, "/tmp/ca.pem");
  EXPECT_EQ(line.world.kerberosKeytab, "/tmp/k");
  EXPECT_EQ(line.world.chunkservers, 6u);
  EXPECT_EQ(line.world.chunkserver.port, 9500);
  // The single --trace flag sets this field as well as the master's.
  EXPECT_TRUE(line.world.chunkserver.trace);
  EXPECT_FALSE(line.chunkserverOnly);
  ASSERT_EQ(line.chunks.size(), 1u);
  // 18446744073709551615 is the largest 64-bit value, so the id has to be parsed as unsigned over
  // its full range.
  EXPECT_EQ(line.chunks[0].chunkId, UINT64_MAX);
  EXPECT_EQ(line.chunks[0].version, 7u);
  EXPECT_EQ(line.chunks[0].length, 65536u);
  EXPECT_EQ(line.chunks[0].seed, 11u);
  ASSERT_EQ(line.files.size(), 2u);
  EXPECT_EQ(line.files[0].name, "plain");
  EXPECT_EQ(line.files[0].length, 1000u);
  EXPECT_EQ(line.files[0].seed, 12u);
  // Without a fourth field a file has no stripe, so dataParts stays 0; "4+2" on the next file
  // splits into 4 and 2, which just fits the 6 chunkservers given.
  EXPECT_EQ(line.files[0].dataParts, 0);
  EXPECT_EQ(line.files[1].dataParts, 4);
  EXPECT_EQ(line.files[1].parityParts, 2);
  EXPECT_TRUE(parseTestbedCommandLine({"--chunkserver-only"}).chunkserverOnly);
  EXPECT_EQ(line.clusterDir, "");
  EXPECT_EQ(parseTestbedCommandLine({"--cluster", "/tmp/c", "--masters", "3"}).clusterDir, "/tmp/c");
  EXPECT_FALSE(line.world.chunkserver.sink);
  EXPECT_TRUE(line.world.chunkserver.logPackets);
  const TestbedCommandLine stored = parseTestbedCommandLine({"--chunkserver-only", "--data-dir", "/tmp/d"});
  EXPECT_EQ(stored.world.chunkserver.dataDir, "/tmp/d");
  // --data-dir is stored twice, for a chunkserver running alone and for the world, and both have
  // to agree.
  EXPECT_EQ(stored.world.dataDir, "/tmp/d");
  const TestbedCommandLine sink = parseTestbedCommandLine({"--chunkserver-only", "--sink"});
  EXPECT_TRUE(sink.world.chunkserver.sink);
  // --sink also turns the packet log off, although no --no-packet-log was given.
  EXPECT_FALSE(sink.world.chunkserver.logPackets);
}

TEST(TestbedCommandLineTest, WriteLockLocations) {
  EXPECT_EQ(parseTestbedCommandLine({}).world.writeLocks, WriteLockLocations::kStandardCopies);
  EXPECT_EQ(parseTestbedCommandLine({"--chunkservers", "1", "--write-locks", "none"}).world.writeLocks,
            WriteLockLocations::kNone);
  // Four chunkservers are enough for two-widths; RefusesBadArguments checks that three are not.
  EXPECT_EQ(parseTestbedCommandLine({"--chunkservers", "4", "--write-locks", "two-widths"}).world.writeLocks,
            WriteLockLocations::kTwoWidths);
  // When the option is repeated the last value wins.
  EXPECT_EQ(parseTestbedCommandLine({"--write-locks", "none", "--write-locks", "standard"}).world.writeLocks,
            WriteLockLocations::kStandardCopies);
}

// Every knob of the command line reaches the cluster; what it leaves out keeps the cluster's own
// default (chunks of 1 MiB, 6 chunkservers, in one process).
TEST(TestbedCommandLineTest, ClusterTakesEveryKnob) {
  // One row: arguments added after "--cluster /tmp/c", and the expectations on the options that
  // result.
  struct Case {
    std::vector<std::string> args;
    std::function<void(const LocalClusterOptions&)> check;
  };
  const std::vector<Case> cases = {
      {{}, [](const LocalClusterOptions& o) {
         EXPECT_EQ(o.chunkSizeBits, 20);
         EXPECT_EQ(o.chunkservers, 6u);
         EXPECT_EQ(o.masters, 1u);
         EXPECT_FALSE(o.processes);
         EXPECT_FALSE(o.masterProcess);
         EXPECT_FALSE(o.sink);
         EXPECT_TRUE(o.logPackets);
         EXPECT_FALSE(o.version.has_value());
         EXPECT_EQ(o.writeLocks, WriteLockLocations::kStandardCopies);
         EXPECT_EQ(o.s3BigFileLength, uint64_t{256} << 20);
       }},
      {{"--chunk-size-bits", "26"}, [](const LocalClusterOptions& o) { EXPECT_EQ(o.chunkSizeBits, 26); }},
      {{"--sink"}, [](const LocalClusterOptions& o) {
         EXPECT_TRUE(o.sink);
         EXPECT_FALSE(o.logPackets);
       }},
      {{"--processes"}, [](const LocalClusterOptions& o) {
         // The one flag moves both the chunkservers and the master into processes of their own.
         // The port list stays empty, since it is filled from --master-side.
         EXPECT_TRUE(o.processes);
         EXPECT_TRUE(o.masterProcess);
         EXPECT_TRUE(o.chunkserverPorts.empty());
       }},
      {{"--processes", "--masters", "2"}, [](const LocalClusterOptions& o) {
         EXPECT_TRUE(o.processes);
         EXPECT_TRUE(o.masterProcess);
         EXPECT_EQ(o.masters, 2u);
       }},
      {{"--master-side", "41001,41002,41003,41004,41005,41006,41007", "--supervised"}, [](const LocalClusterOptions& o) {
         // A master side runs with both process flags off, so it does not start processes for a
         // cluster that already has them.
         EXPECT_FALSE(o.processes);
         EXPECT_FALSE(o.masterProcess);
         EXPECT_EQ(o.chunkserverPorts, (std::vector<uint16_t>{41001, 41002, 41003, 41004, 41005, 41006, 41007}));
         EXPECT_EQ(o.masterIndex, 0u);
         EXPECT_FALSE(o.shadow);
       }},
      {{"--master-side", "41001,41002,41003,41004,41005,41006", "--masters", "3", "--master-index", "2", "--shadow"},
       [](const LocalClusterOptions& o) {
         EXPECT_EQ(o.masters, 3u);
         // Indices count from 0, so 2 is the highest that --masters 3 allows.
         EXPECT_EQ(o.masterIndex, 2u);
         EXPECT_TRUE(o.shadow);
       }},
      {{"--masters", "3", "--chunkservers", "8"}, [](const LocalClusterOptions& o) {
         EXPECT_EQ(o.masters, 3u);
         EXPECT_EQ(o.chunkservers, 8u);
       }},
      {{"--version", "4.2.0"}, [](const LocalClusterOptions& o) { EXPECT_EQ(o.version, TestbedVersion(4, 2, 0)); }},
      {{"--write-locks", "two-widths"}, [](const LocalClusterOptions& o) { EXPECT_EQ(o.writeLocks, WriteLockLocations::kTwoWidths); }},
      {{"--no-packet-log"}, [](const LocalClusterOptions& o) { EXPECT_FALSE(o.logPackets); }},
      {{"--big-file-length", "67108864"}, [](const LocalClusterOptions& o) { EXPECT_EQ(o.bigFileLength, 64u << 20); }},
      {{"--s3-big-file-length", "0"}, [](const LocalClusterOptions& o) { EXPECT_EQ(o.s3BigFileLength, 0u); }},
      {{"--s3-big-file-length", "3000007"}, [](const LocalClusterOptions& o) { EXPECT_EQ(o.s3BigFileLength, 3000007u); }},
      {{"--port", "9421", "--chunkserver-port", "9500", "--user", "u", "--password", "p"}, [](const LocalClusterOptions& o) {
         EXPECT_EQ(o.port, 9421);
         EXPECT_EQ(o.chunkserverPort, 9500);
         EXPECT_EQ(o.user, "u");
         EXPECT_EQ(o.password, "p");
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--cluster", "/tmp/c"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace names a failing row by its first argument; the default row has none, so indexing
    // it has to be avoided.
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[0]);
    const LocalClusterOptions options = clusterOptionsOf(parseTestbedCommandLine(args));
    EXPECT_EQ(options.dir, "/tmp/c");
    c.check(options);
  }
}

// A master side started anew while the cluster holds replication is told so on its command line.
TEST(TestbedCommandLineTest, AMasterSideStartsWithReplicationHeldWhenTold) {
  const std::vector<std::string> side = {"--cluster", "/tmp/c", "--master-side", "41001,41002,41003,41004,41005,41006"};
  // Both lists differ by one flag alone, so a difference in replicationHeld can come from nothing
  // else.
  std::vector<std::string> held = side;
  held.push_back("--hold-replication");
  EXPECT_FALSE(clusterOptionsOf(parseTestbedCommandLine(side)).replicationHeld);
  EXPECT_TRUE(clusterOptionsOf(parseTestbedCommandLine(held)).replicationHeld);
}

TEST(TestbedCommandLineTest, ControlTakesTheRestAsItsCommand) {
  const TestbedCommandLine line = parseTestbedCommandLine({"--control", "/tmp/c", "stop-chunkserver", "3"});
  EXPECT_EQ(line.controlDir, "/tmp/c");
  EXPECT_EQ(line.controlWords, (std::vector<std::string>{"stop-chunkserver", "3"}));
  // The loop below compares the verb and the chunkserver number, not the arguments, which is why
  // the fault row can leave its expected arguments empty. Verbs that take no chunkserver expect 0.
  const std::vector<std::pair<std::vector<std::string>, ControlCommand>> verbs = {
      {{"status"}, {ControlVerb::kStatus, 0, {}}},
      {{"stop-chunkserver", "3"}, {ControlVerb::kStopChunkserver, 3, {}}},
      {{"kill-chunkserver", "0"}, {ControlVerb::kKillChunkserver, 0, {}}},
      {{"start-chunkserver", "12"}, {ControlVerb::kStartChunkserver, 12, {}}},
      {{"pause-chunkserver", "1"}, {ControlVerb::kPauseChunkserver, 1, {}}},
      {{"resume-chunkserver", "1"}, {ControlVerb::kResumeChunkserver, 1, {}}},
      {{"fault-chunkserver", "2", "crc-bit-flip"}, {ControlVerb::kFaultChunkserver, 2, {}}},
      {{"clear-faults", "5"}, {ControlVerb::kClearChunkserverFaults, 5, {}}},
      {{"stop-master"}, {ControlVerb::kStopMaster, 0, {}}},
      {{"restart-master"}, {ControlVerb::kRestartMaster, 0, {}}},
      {{"pause-master"}, {ControlVerb::kPauseMaster, 0, {}}},
      {{"resume-master"}, {ControlVerb::kResumeMaster, 0, {}}},
      {{"hold-replication"}, {ControlVerb::kHoldReplication, 0, {}}},
      {{"release-replication"}, {ControlVerb::kReleaseReplication, 0, {}}},
      {{"lose-notices"}, {ControlVerb::kLoseNotices, 0, {}}},
      {{"forget-sessions"}, {ControlVerb::kForgetSessions, 0, {}}},
  };
  for (const auto& [words, expected] : verbs) {
    const ControlCommand command = parseControlCommand(words);
    EXPECT_EQ(command.verb, expected.verb) << words[0];
    EXPECT_EQ(command.chunkserver, expected.chunkserver) << words[0];
    // Ties the parser to the help text: a verb listed here that is missing from testbedUsage()
    // fails the test.
    EXPECT_NE(testbedUsage().find(words[0]), std::string::npos) << words[0] << " is not in --help";
  }
  // What a cluster's process tells its master sides takes every word, and is not for people.
  const ControlCommand topology = parseControlCommand({"set-topology", "7", "shadow", "master:ab-12:41001", "shadow:cd-34:41002"});
  EXPECT_EQ(topology.verb, ControlVerb::kSetTopology);
  // The leading "7" stays a word among the arguments and is not taken as a chunkserver number.
  EXPECT_EQ(topology.arguments, (std::vector<std::string>{"7", "shadow", "master:ab-12:41001", "shadow:cd-34:41002"}));
  EXPECT_EQ(testbedUsage().find("set-topology"), std::string::npos);
  // A fault takes the words after the chunkserver; no other verb takes any.
  const ControlCommand fault = parseControlCommand({"fault-chunkserver", "4", "slow", "1500"});
  EXPECT_EQ(fault.verb, ControlVerb::kFaultChunkserver);
  EXPECT_EQ(fault.chunkserver, 4u);
  EXPECT_EQ(fault.arguments, (std::vector<std::string>{"slow", "1500"}));
  EXPECT_NE(testbedUsage().find("huge-length L"), std::string::npos);
  // In order: the chunkserver is missing, it is not a number, and twice a word is left over after
  // it.
  const std::vector<std::vector<std::string>> refused = {
      {"fault-chunkserver"},
      {"fault-chunkserver", "x", "silent"},
      {"clear-faults", "1", "x"},
      {"stop-chunkserver", "1", "x"},
  };
  for (const auto& words : refused) EXPECT_THROW(parseControlCommand(words), std::invalid_argument) << words[0];
}

TEST(TestbedCommandLineTest, RefusesBadArguments) {
  // Several rows sit just past a limit: 67108865 is 64 MiB plus one byte, port 65536 is one above
  // the 16-bit range, chunk size 27 is one above the accepted 26, and master index 2 is one too
  // many for two masters. The 3+1 stripe needs four servers but gets three, while 1+1 and 2+5 are
  // refused even with nine, so there the part counts themselves are at fault. Others combine modes
  // that exclude each other, or give an option without the one it depends on.
  const std::vector<std::vector<std::string>> bad = {
      {"--masters", "0"},
      {"--masters"},
      {"--cluster", "/tmp/c", "--shadow"},
      {"--cluster", "/tmp/c", "--hold-replication"},
      {"--cluster", "/tmp/c", "--masters", "2", "--master-index", "1"},
      {"--cluster", "/tmp/c", "--master-side", "1,2,3,4,5,6", "--masters", "2", "--master-index", "2"},
      {"--port", "70000"},
      {"--version", "2.x.1"},
      {"--chunkserver", "1.2.3.4"},
      {"--chunkserver", "1.2.3:5"},
      {"--bogus"},
      {"--heartbeat-ms", "-1"},
      {"--chunk", "1:2:3"},
      {"--chunk", "0:1:10:1"},
      {"--chunk", "1:1:67108865:1"},
      {"--file", "f:10:1"},
      {"--chunkservers", "3", "--file", "f:10:1:3+1"},
      {"--chunkservers", "9", "--file", "f:10:1:1+1"},
      {"--chunkservers", "9", "--file", "f:10:1:2+5"},
      {"--chunkservers", "9", "--file", ":10:1"},
      {"--chunkserver-only", "--file", "f:1:1"},
      {"--cluster"},
      {"--cluster", ""},
      {"--cluster", "d", "--chunkservers", "5"},
      {"--cluster", "d", "--file", "f:10:1"},
      {"--cluster", "d", "--chunkserver-only"},
      {"--write-locks", "mixed"},
      {"--chunkservers", "3", "--write-locks", "two-widths"},
      {"--write-locks"},
      {"--processes"},
      {"--chunkserver-only", "--processes"},
      {"--master-side", "41001,41002,41003,41004,41005,41006"},
      {"--cluster", "d", "--master-side", "41001,41002,41003,41004,41005,x"},
      {"--cluster", "d", "--master-side", "41001,41002,41003,41004,41005,65536"},
      {"--cluster", "d", "--processes", "--master-side", "41001,41002,41003,41004,41005,41006"},
      {"--cluster", "d", "--chunk-size-bits", "15"},
      {"--cluster", "d", "--chunk-size-bits", "27"},
      {"--control"},
      {"--control", "d"},
      {"--control", "", "status"},
      {"--control", "d", "stop-chunkserver"},
      {"--control", "d", "stop-chunkserver", "-1"},
      {"--control", "d", "stop-master", "0"},
      {"--control", "d", "reboot"},
      {"--cluster", "d", "--control", "d", "status"},
      {"--big-file-length", "10"},
      {"--cluster", "d", "--big-file-length", "0"},
      {"--data-dir", ""},
      {"--cluster", "d", "--data-dir", "e"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    // The exception type matters: std::stoul and its like throw std::out_of_range for large
    // numbers, which is not a std::invalid_argument and would fail the row.
    EXPECT_THROW(parseTestbedCommandLine(args), std::invalid_argument);
  }
}

// Tells whether something is listening on the loopback port. The tests use it before and after
// stopping a cluster, closing the probe connection at once.
bool canConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// Finds the executable from the path in QAR_CLIENT_BINARY: for "/b/x" it tries
// "/b/tests/qar-testbed", then "/b/qar-testbed". An empty result makes TestbedProcess return
// early, which shows as started() being false.
std::string testbedBinary() {
  std::string dir = QAR_CLIENT_BINARY;
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string& candidate : {dir + "/tests/qar-testbed", dir + "/qar-testbed"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A qar-testbed process whose standard output the test reads. A process that hangs fails the test
// within the deadline instead of hanging it.
class TestbedProcess {
 public:
  // Failures are not thrown: pid_ stays -1 and the caller has to check started(). The arguments
  // are taken by value because argv needs writable strings that live until the spawn.
  explicit TestbedProcess(std::vector<std::string> args) {
    const std::string binary = testbedBinary();
    if (binary.empty()) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child in this order: the pipe's write end becomes its standard
    // output, then its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The program name has to go in before pointers are taken, since inserting moves the strings
    // and would leave earlier pointers dangling.
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The argument array of posix_spawn ends with a null pointer.
    argv.push_back(nullptr);
    // posix_spawn returns an error number, and after a failure the pid it was given is
    // unspecified, so it is set back to -1.
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The write end is closed in this process right after. If it stayed open, read() would never
    // report the end of the output, even after the child had ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~TestbedProcess() {
    // Covers a test that returns early or a stop() that timed out: the child is killed and reaped.
    // After a successful stop() pid_ is -1 and nothing is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  // Reads standard output until a whole line starting with "ready" (true) or the deadline or its
  // end (false).
  bool readUntilReady() {
    for (;;) {
      const size_t ready = text_.rfind("ready");
      // The word counts at the start of the text or right after a newline, so "already" does not
      // match. The newline after it is needed because callers parse the rest of that line: "ready:
      // master 127.0" could still be cut off in the middle of an address.
      if (ready != std::string::npos && (ready == 0 || text_[ready - 1] == '\n') &&
          text_.find('\n', ready) != std::string::npos) {
        return true;
      }
      pollfd readable{out_, POLLIN, 0};
      // Zero means the deadline passed and a negative value an error; both end the wait.
      if (::poll(&readable, 1, remainingMs()) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof(buffer));
      // When the child closes its output poll() also wakes up, and read() then returns 0, so a
      // child that dies early fails at once instead of using up the deadline.
      if (n <= 0) return false;
      // Text is accumulated across reads, so a line split between two of them is still found.
      text_.append(buffer, n);
    }
  }
  const std::string& text() const { return text_; }
  // Sends `signal` and waits for the end; the wait status, or nothing when it did not end.
  std::optional<int> stop(int signal) {
    ::kill(pid_, signal);
    // waitpid() has no timeout, whereas a process descriptor can be polled with one.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // readable once ended
    if (process < 0) return std::nullopt;
    pollfd ending{process, POLLIN, 0};
    const bool ended = ::poll(&ending, 1, remainingMs()) == 1;
    ::close(process);
    // pid_ is kept here, so the destructor still kills and reaps the process.
    if (!ended) return std::nullopt;
    // The process has ended but is not reaped yet, so the waitpid() that follows returns without
    // blocking.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it.
    pid_ = -1;
    return status;
  }

 private:
  // Clamped at 0 because poll() takes a negative timeout as waiting without limit; 0 makes it look
  // once and return.
  int remainingMs() const {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now())
               .count()));
  }

  // Set at construction and shared by the waits that follow: if getting ready takes 15 seconds,
  // stop() has 5 left.
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The executable prints its servers, then "ready", and stops cleanly on SIGTERM.
TEST(TestbedExecutableTest, StartsAClusterAndStopsOnSigterm) {
  std::string caPath = ::testing::TempDir() + "/qar-testbed-exe-ca.pem";
  // Two masters are asked for so that both a "master" and a "shadow" line appear, and the file
  // makes a "file f inode" line appear.
  TestbedProcess process({"--masters", "2", "--heartbeat-ms", "0", "--tls-ca-out", caPath,
                          "--chunkservers", "2", "--file", "f:70000:5"});
  ASSERT_TRUE(process.started());
  EXPECT_TRUE(process.readUntilReady()) << process.text();
  const std::optional<int> status = process.stop(SIGTERM);
  ASSERT_TRUE(status) << "the test servers did not stop on SIGTERM";
  const std::string& text = process.text();
  EXPECT_NE(text.find("advertiser "), std::string::npos) << text;
  EXPECT_NE(text.find("master "), std::string::npos) << text;
  EXPECT_NE(text.find("shadow "), std::string::npos) << text;
  EXPECT_NE(text.find("chunkserver 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("file f inode "), std::string::npos) << text;
  EXPECT_NE(text.find("ready"), std::string::npos) << text;
  // A process that SIGTERM killed by default would show as signalled; a normal exit with code 0
  // means it handled the signal.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The certificate file outlives the process, so the test removes it itself.
  EXPECT_EQ(::access(caPath.c_str(), R_OK), 0);
  ::unlink(caPath.c_str());
}

// One chunkserver alone: it prints its port, serves the chunk of its command line, and once
// killed its port refuses connections.
TEST(TestbedExecutableTest, RunsOneChunkserverAloneThatCanBeKilled) {
  // Chunk 5, version 3, 70000 bytes of seed 9: longer than one block of 65536 bytes, so the second
  // block is only partly filled.
  TestbedProcess process({"--chunkserver-only", "--chunk", "5:3:70000:9"});
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(process.readUntilReady()) << process.text();
  const std::string& text = process.text();
  const size_t at = text.find("chunkserver 127.0.0.1:");
  ASSERT_EQ(at, 0u) << text;
  const uint16_t port = static_cast<uint16_t>(std::stoul(text.substr(at + 22)));
  {
    // The inner scope ends this client before the server is killed.
    RawClient client(port);
    client.send(chunkReadPacket(ChunkReadRequest{5, 3, ChunkPart(), 65536, 65536, 2}));
    std::optional<TestbedPacket> block = client.receive(std::chrono::seconds(5));
    ASSERT_TRUE(block);
    ASSERT_EQ(block->type, 1202u);
    // The block read starts at 65536, so it holds the last 70000 - 65536 = 4464 bytes of the
    // chunk, and the remaining 61072 bytes are expected as zeros.
    std::vector<uint8_t> wanted = ChunkContents::generateBytes(70000, 9);
    wanted.erase(wanted.begin(), wanted.begin() + 65536);
    wanted.resize(65536, 0);
    // The block's bytes start 28 bytes into the packet's data.
    EXPECT_EQ(std::vector<uint8_t>(block->data.begin() + 28, block->data.end()), wanted);
  }
  const std::optional<int> status = process.stop(SIGKILL);
  ASSERT_TRUE(status);
  // SIGKILL cannot be handled, so the wait status has to show an end by signal.
  EXPECT_TRUE(WIFSIGNALED(*status));
  // The braces matter: RawClient(port) as a statement would declare a new variable named port
  // instead of connecting.
  EXPECT_THROW(RawClient{port}, StreamClosedError);
}

// One sink chunkserver alone, as the benchmarks start it: writes are checked and answered, their
// bytes are not kept, so a read of the part finds nothing written.
TEST(TestbedExecutableTest, RunsOneSinkChunkserverThatAnswersWritesAndKeepsNothing) {
  TestbedProcess process({"--chunkserver-only", "--sink"});
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(process.readUntilReady()) << process.text();
  const std::string& text = process.text();
  ASSERT_EQ(text.find("chunkserver 127.0.0.1:"), 0u) << text;
  const uint16_t port = static_cast<uint16_t>(std::stoul(text.substr(22)));
  constexpr uint64_t kChunk = 0x0102030405060708;
  const ChunkPart part = ChunkPart::getDataChunkPart(3, 2);
  const std::vector<uint8_t> bytes(3000, 0x5A);
  // The checksum is a parameter so that the same bytes can be sent once with the right one and
  // once with a wrong one.
  auto writeData = [&](uint32_t writeId, uint32_t crc) {
    WireWriter body;
    body.u64(kChunk).u32(writeId).u16(4).u32(100).u32(static_cast<uint32_t>(bytes.size())).u32(2).u32(crc);
    body.raw(bytes);
    return TestbedPacket::make(chunk_message::kWriteData, chunk_message::kWriteDataVersion, body);
  };
  // (write id, status) of the next status; {0xFFFFFFFF, 0xFF} when none came.
  auto nextStatus = [](RawClient& client) -> std::pair<uint32_t, uint8_t> {
    std::optional<TestbedPacket> packet = client.receive(std::chrono::seconds(5));
    // The fallback pair matches none of the write ids 0, 1 and 2 expected below, so a missing or
    // different packet fails the comparison.
    if (!packet || packet->type != chunk_message::kWriteStatus || packet->data.size() != 17) return {0xFFFFFFFF, 0xFF};
    WireReader in = packet->fields();
    // The first field is read just to get past it to the write id.
    in.u64();
    const uint32_t id = in.u32();
    return {id, in.u8()};
  };
  RawClient client(port);
  client.send(writeInitPacket(WriteInitRequest{kChunk, 7, part, {}}));
  // Opening the write is answered under write id 0, so the data writes start at 1.
  EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
  client.send(writeData(1, crc32cOf(bytes.data(), bytes.size())));
  EXPECT_EQ(std::make_pair(1u, uint8_t{0}), nextStatus(client));
  // The checksum 1 does not belong to these bytes. The answer carries a non-zero status under the
  // same write id, which shows that a sink still verifies what it discards.
  client.send(writeData(2, 1));
  EXPECT_EQ(std::make_pair(2u, uint8_t{29}), nextStatus(client));
  client.send(writeEndPacket(kChunk));
  // Reads from 4 * 65536, matching the 4 put into the write messages, so this is where the
  // accepted bytes would be had they been kept.
  client.send(chunkReadPacket(ChunkReadRequest{kChunk, 7, part, 4 * 65536, 65536, 2}));
  std::optional<TestbedPacket> answer = client.receive(std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, chunk_message::kReadStatus);
  // A status instead of data, and not zero: the read fails rather than returning zeros.
  EXPECT_NE(answer->data.back(), 0);
  ASSERT_TRUE(process.stop(SIGTERM));
}

// The whole world as one process: one ready line, an environment file naming the master that
// answers, a password file only its owner may read, the object store's variables when there is
// one; SIGTERM stops everything, the object-store server it started included.
TEST(TestbedExecutableTest, RunsTheSeededClusterAndStopsItAll) {
  const std::string dir = ::testing::TempDir() + "/qar-testbed-cluster-XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated buffer,
  // which afterwards holds the real path.
  std::vector<char> pattern(dir.begin(), dir.end());
  pattern.push_back('\0');
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string clusterDir = pattern.data();
  // Declared before the process, so it is destroyed after it: the child is gone before its
  // directory is removed, also when an assertion returns early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{clusterDir};

  // Without the large object-store file, whose seeding would only slow the start down here.
  TestbedProcess process(
      {"--cluster", clusterDir, "--user", "alice", "--password", "s3cret", "--s3-big-file-length", "0"});
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(process.readUntilReady()) << process.text();
  const std::string text = process.text();
  // Position 0 means that nothing is printed ahead of the ready line.
  EXPECT_EQ(text.find("ready: master 127.0.0.1:"), 0u) << text;
  EXPECT_NE(text.find("6 chunkservers"), std::string::npos) << text;
  EXPECT_NE(text.find("environment in " + clusterDir + "/cluster.env"), std::string::npos) << text;

  std::ifstream envFile(clusterDir + "/cluster.env");
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(envFile, line);) {
    // Splits at the first '=', so a value may contain further ones.
    env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  // Indexing adds an empty string for a missing variable, which then fails as a plain mismatch.
  EXPECT_EQ(env["QAR_CLUSTER_MASTER_HOST"], "127.0.0.1");
  EXPECT_EQ(env["QAR_CLUSTER_USER"], "alice");
  EXPECT_EQ(env["QAR_CLUSTER_PASSWORD_FILE"], clusterDir + "/password");
  ASSERT_FALSE(env["QAR_CLUSTER_MASTER_PORT"].empty());
  const uint16_t port = static_cast<uint16_t>(std::stoul(env["QAR_CLUSTER_MASTER_PORT"]));
  // The comma closes the number, so port 4100 would not match a printed 41001.
  EXPECT_NE(text.find("master 127.0.0.1:" + std::to_string(port) + ","), std::string::npos) << text;
  struct stat password {};
  ASSERT_EQ(::stat((clusterDir + "/password").c_str(), &password), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(password.st_mode & 0777, 0600u);
  std::ifstream passwordFile(clusterDir + "/password");
  // The extra parentheses keep this from being parsed as a function declaration. The whole content
  // is compared, so a trailing newline would fail.
  std::string secret((std::istreambuf_iterator<char>(passwordFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(secret, "s3cret");

  // Whether there is an object store depends on the machine, so the printed line decides which set
  // of variables to expect.
  const bool objectStore = text.find("object store none") == std::string::npos;
  if (objectStore) {
    EXPECT_EQ(env["QAR_AWS_ENDPOINT_SCHEME_OVERRIDE"], "http");
    EXPECT_EQ(env["QAR_AWS_USE_PATH_STYLE_S3"], "true");
    EXPECT_NE(text.find("object store " + env["QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE"] + ";"), std::string::npos);
  } else {
    // count() adds no entry, unlike indexing, so it can show that the variable is absent.
    EXPECT_EQ(env.count("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE"), 0u);
  }
  // Shows that the port answers while the cluster runs; without this, the refusal after stop()
  // would prove nothing.
  EXPECT_TRUE(canConnect(port));

  const std::optional<int> status = process.stop(SIGTERM);
  ASSERT_TRUE(status) << "the cluster did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(canConnect(port));
  // A server the cluster started itself is gone with it.
  if (objectStore && ::getenv("QAR_TEST_S3_ENDPOINT") == nullptr) {
    const std::string endpoint = env["QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE"];
    const uint16_t s3Port = static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
    EXPECT_FALSE(canConnect(s3Port));
  }
}

}  // namespace

}  // namespace qar::testbed
