// Faults from outside: a cluster in a process of its own (each chunkserver a process), stopped,
// killed, restarted and failed over through its control channel while a client reads through a
// mount. What a person does with `qar-testbed --control DIR ...`; later fault tests build on it.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "integration/mount_harness.h"
#include "testbed/chunkserver/chunk_store.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

// Reads one file through the mount again and again, from the daemon each time (its pages
// dropped), counting whole reads that gave the expected bytes, until the first that did not.
class Reader {
 public:
  Reader(std::string path, std::vector<uint8_t> expected) : path_(std::move(path)), expected_(std::move(expected)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  // Waits until `more` further whole reads have passed (true), or the deadline.
  bool waitForReads(size_t more, SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t target = good_ + more;
    return changed_.wait_until(lock, deadline, [&] { return good_ >= target || bad_ > 0; }) && bad_ == 0;
  }
  size_t bad() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_;
  }
  std::string lastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
  }

 private:
  void run() {
    std::vector<uint8_t> bytes(expected_.size() + 1);
    while (!stop_) {
      std::string error;
      const int fd = ::open(path_.c_str(), O_RDONLY);
      size_t total = 0;
      if (fd < 0) {
        error = std::string("open: ") + std::strerror(errno);
      } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        for (ssize_t n; (n = ::read(fd, bytes.data() + total, bytes.size() - total)) != 0;) {
          if (n < 0) {
            error = std::string("read: ") + std::strerror(errno);
            break;
          }
          total += static_cast<size_t>(n);
        }
        ::close(fd);
        if (error.empty() && (total != expected_.size() || !std::equal(expected_.begin(), expected_.end(), bytes.begin()))) {
          error = "other bytes (" + std::to_string(total) + " read)";
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      changed_.notify_all();
      if (!error.empty()) {
        // The first failure fails the test; reading on would only repeat it.
        ++bad_;
        lastError_ = error;
        return;
      }
      ++good_;
    }
  }

  std::string path_;
  std::vector<uint8_t> expected_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t good_ = 0;
  size_t bad_ = 0;
  std::string lastError_;
  std::thread thread_;
};

bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Writes `text` to a new file and syncs it, so that it has reached the chunkservers; the first
// failing call's name and errno, or "".
std::string writeAndSync(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string failure;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    failure = std::string("write: ") + std::strerror(errno);
  } else if (::fsync(fd) != 0) {
    failure = std::string("fsync: ") + std::strerror(errno);
  }
  if (::close(fd) != 0 && failure.empty()) failure = std::string("close: ") + std::strerror(errno);
  return failure;
}

TEST(ClusterControlTest, StopsRestartsAndFailsOverServersWhileAClientReads) {
  QAR_REQUIRE_FUSE();
  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes", "--masters", "2"}, in(60s));
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  std::map<std::string, std::string> env = cluster.environment();
  ASSERT_EQ(env["QAR_CLUSTER_CHUNKSERVERS"], "6");
  const pid_t first = std::atoi(env["QAR_CLUSTER_CHUNKSERVER_0_PID"].c_str());
  const std::string firstAddress = env["QAR_CLUSTER_CHUNKSERVER_0"];
  ASSERT_TRUE(processExists(first));
  ASSERT_NE(first, cluster.pid()) << "a chunkserver runs in a process of its own";

  ClientMount client(cluster.endpoint(), {});
  ASSERT_TRUE(client.mount()) << client.log();
  // /plain/big.bin: two copies, on chunkservers 0 and 1.
  Reader reader(client.path("/plain/big.bin"),
                testbed::ChunkContents::generateBytes(testbed::LocalClusterOptions().bigFileLength, 1));
  ASSERT_TRUE(reader.waitForReads(1, in(30s))) << reader.lastError();

  // A clean stop: the process is gone, cluster.env says so, the other copy serves.
  EXPECT_EQ(cluster.control({"stop-chunkserver", "0"}), "ok chunkserver 0 stopped");
  EXPECT_FALSE(processExists(first));
  EXPECT_EQ(cluster.environment()["QAR_CLUSTER_CHUNKSERVER_0_PID"], "-1");
  EXPECT_TRUE(reader.waitForReads(2, in(30s))) << reader.lastError();
  // Writes go on with the servers left: the stopped one is named in no new location.
  EXPECT_EQ(writeAndSync(client.path("/plain/while-0-is-down.txt"), "written without chunkserver 0"), "");
  EXPECT_EQ(readWholeFile(client.path("/plain/while-0-is-down.txt")), "written without chunkserver 0");

  // Back on its port as a new process.
  EXPECT_EQ(cluster.control({"start-chunkserver", "0"}), "ok chunkserver 0 started on " + firstAddress);
  env = cluster.environment();
  const pid_t restarted = std::atoi(env["QAR_CLUSTER_CHUNKSERVER_0_PID"].c_str());
  EXPECT_TRUE(processExists(restarted));
  EXPECT_NE(restarted, first);
  EXPECT_EQ(env["QAR_CLUSTER_CHUNKSERVER_0"], firstAddress);
  EXPECT_TRUE(reader.waitForReads(2, in(30s))) << reader.lastError();

  // With its data: once the other copy's server is killed, the restarted one serves alone.
  const pid_t second = std::atoi(env["QAR_CLUSTER_CHUNKSERVER_1_PID"].c_str());
  EXPECT_EQ(cluster.control({"kill-chunkserver", "1"}), "ok chunkserver 1 killed");
  EXPECT_FALSE(processExists(second));
  EXPECT_TRUE(reader.waitForReads(2, in(30s))) << reader.lastError();
  EXPECT_EQ(cluster.control({"start-chunkserver", "1"}).rfind("ok chunkserver 1 started", 0), 0u);

  // The active master goes: the shadow's process takes over, and the client still reads and makes
  // files; then the first comes back as a shadow and takes over in turn, with what was written
  // through the second.
  const std::string written = "written through the first shadow";
  const struct Failover {
    size_t stopped;
    size_t promoted;
  } failovers[] = {{0, 1}, {1, 0}};
  for (const Failover& failover : failovers) {
    const std::string stopped = std::to_string(failover.stopped);
    const std::string promoted = std::to_string(failover.promoted);
    SCOPED_TRACE("master " + stopped + " stopped");
    env = cluster.environment();
    const pid_t stoppedPid = std::atoi(env["QAR_CLUSTER_MASTER_" + stopped + "_PID"].c_str());
    const pid_t promotedPid = std::atoi(env["QAR_CLUSTER_MASTER_" + promoted + "_PID"].c_str());
    ASSERT_TRUE(processExists(stoppedPid));
    ASSERT_TRUE(processExists(promotedPid));
    EXPECT_NE(stoppedPid, cluster.pid()) << "each master runs in a process of its own";
    EXPECT_NE(promotedPid, cluster.pid()) << "each master runs in a process of its own";
    EXPECT_NE(cluster.control({"status"}).find("master " + stopped + " 127.0.0.1:" +
                                               env["QAR_CLUSTER_MASTER_" + stopped].substr(10) + " active pid " +
                                               std::to_string(stoppedPid) + " running"),
              std::string::npos);

    EXPECT_EQ(cluster.control({"stop-master"}), "ok master " + stopped + " stopped");
    EXPECT_FALSE(processExists(stoppedPid));
    env = cluster.environment();
    EXPECT_EQ(env["QAR_CLUSTER_MASTER_" + stopped + "_PID"], "-1");
    EXPECT_EQ(env["QAR_CLUSTER_MASTER_" + promoted + "_PID"], std::to_string(promotedPid));
    EXPECT_NE(cluster.control({"status"}).find("master " + promoted + " 127.0.0.1:" +
                                               env["QAR_CLUSTER_MASTER_" + promoted].substr(10) + " active pid " +
                                               std::to_string(promotedPid) + " running"),
              std::string::npos);
    EXPECT_TRUE(reader.waitForReads(2, in(60s))) << reader.lastError();
    if (failover.stopped == 0) {
      EXPECT_EQ(writeAndSync(client.path("/plain/after-failover.txt"), written), "");
    }
    EXPECT_EQ(readWholeFile(client.path("/plain/after-failover.txt")), written);

    EXPECT_EQ(cluster.control({"restart-master"}), "ok master restarted");
    env = cluster.environment();
    const pid_t restarted = std::atoi(env["QAR_CLUSTER_MASTER_" + stopped + "_PID"].c_str());
    EXPECT_TRUE(processExists(restarted));
    EXPECT_NE(restarted, stoppedPid);
    EXPECT_NE(cluster.control({"status"}).find("master " + stopped + " 127.0.0.1:" +
                                               env["QAR_CLUSTER_MASTER_" + stopped].substr(10) + " shadow pid " +
                                               std::to_string(restarted) + " running"),
              std::string::npos);
    EXPECT_TRUE(reader.waitForReads(1, in(30s))) << reader.lastError();
  }

  EXPECT_EQ(reader.bad(), 0u) << reader.lastError();
}

// With --processes and one master, the master is a process of its own too: stopped, it keeps the
// volume in the cluster's directory; started again on its port, it serves the same files, to the
// client that read on meanwhile and to a client mounted afresh, and takes new ones.
TEST(ClusterControlTest, AMasterProcessKeepsItsVolumeAcrossARestartWhileAClientReads) {
  QAR_REQUIRE_FUSE();
  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes"}, in(60s));
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  std::map<std::string, std::string> env = cluster.environment();
  const pid_t master = std::atoi(env["QAR_CLUSTER_MASTER_0_PID"].c_str());
  const std::string port = env["QAR_CLUSTER_MASTER_PORT"];
  ASSERT_TRUE(processExists(master));
  ASSERT_NE(master, cluster.pid()) << "the master runs in a process of its own";

  ClientMount client(cluster.endpoint(), {});
  ASSERT_TRUE(client.mount()) << client.log();
  Reader reader(client.path("/plain/big.bin"),
                testbed::ChunkContents::generateBytes(testbed::LocalClusterOptions().bigFileLength, 1));
  ASSERT_TRUE(reader.waitForReads(1, in(30s))) << reader.lastError();
  const std::string before = "written before the master stopped";
  ASSERT_EQ(writeAndSync(client.path("/plain/before.txt"), before), "");

  EXPECT_EQ(cluster.control({"stop-master"}), "ok master 0 stopped");
  EXPECT_FALSE(processExists(master));
  EXPECT_EQ(cluster.environment()["QAR_CLUSTER_MASTER_0_PID"], "-1");
  EXPECT_EQ(cluster.control({"restart-master"}), "ok master restarted");
  env = cluster.environment();
  const pid_t restarted = std::atoi(env["QAR_CLUSTER_MASTER_0_PID"].c_str());
  EXPECT_TRUE(processExists(restarted));
  EXPECT_NE(restarted, master);
  EXPECT_EQ(env["QAR_CLUSTER_MASTER_PORT"], port);
  EXPECT_TRUE(reader.waitForReads(2, in(60s))) << reader.lastError();

  const std::string after = "written after the master came back";
  EXPECT_EQ(writeAndSync(client.path("/plain/after.txt"), after), "");
  ClientMount fresh(cluster.endpoint(), {});
  ASSERT_TRUE(fresh.mount()) << fresh.log();
  EXPECT_EQ(readWholeFile(fresh.path("/plain/before.txt")), before);
  EXPECT_EQ(readWholeFile(fresh.path("/plain/after.txt")), after);
  EXPECT_EQ(readWholeFile(fresh.path("/plain/hello.txt")), "hello from /plain: two copies\n");
  EXPECT_EQ(reader.bad(), 0u) << reader.lastError();
}

// With --processes each chunkserver and the master is a process of its own, listed with its
// address in cluster.env, running with the cluster's knobs, and gone with the cluster.
TEST(ClusterControlTest, ListsItsProcessesInTheEnvironmentFile) {
  std::vector<pid_t> servers;
  {
    ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes", "--chunkservers", "7", "--sink"}, in(60s));
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::map<std::string, std::string> env = cluster.environment();
    EXPECT_EQ(env["QAR_CLUSTER_PID"], std::to_string(cluster.pid()));
    EXPECT_EQ(env["QAR_CLUSTER_CONTROL"], cluster.dir() + "/control.sock");
    EXPECT_EQ(env["QAR_CLUSTER_MASTER_0"], "127.0.0.1:" + env["QAR_CLUSTER_MASTER_PORT"]);
    ASSERT_EQ(env["QAR_CLUSTER_CHUNKSERVERS"], "7");
    std::set<std::string> addresses;
    for (size_t i = 0; i < 7; ++i) {
      const std::string name = "QAR_CLUSTER_CHUNKSERVER_" + std::to_string(i);
      SCOPED_TRACE(name);
      const pid_t pid = std::atoi(env[name + "_PID"].c_str());
      EXPECT_TRUE(processExists(pid));
      EXPECT_NE(pid, cluster.pid());
      std::string commandLine = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
      EXPECT_NE(commandLine.find("--chunkserver-only"), std::string::npos) << commandLine;
      EXPECT_NE(commandLine.find("--sink"), std::string::npos) << commandLine;
      addresses.insert(env[name]);
      servers.push_back(pid);
    }
    EXPECT_EQ(addresses.size(), 7u);
    const pid_t master = std::atoi(env["QAR_CLUSTER_MASTER_0_PID"].c_str());
    EXPECT_TRUE(processExists(master));
    EXPECT_NE(master, cluster.pid());
    std::string commandLine = readWholeFile("/proc/" + std::to_string(master) + "/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    EXPECT_NE(commandLine.find("--master-side"), std::string::npos) << commandLine;
    EXPECT_NE(commandLine.find("--sink"), std::string::npos) << commandLine;
    servers.push_back(master);
    EXPECT_EQ(cluster.serverPids().size(), 9u);
  }
  for (pid_t pid : servers) EXPECT_FALSE(processExists(pid)) << pid;
}

// The state letter of /proc/PID/stat ('T' for a stopped process).
char processState(pid_t pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// The command a person types: its exit status and answer.
TEST(ClusterControlTest, AnswersEachVerbFromTheCommandLine) {
  ClusterProcess cluster(QAR_TESTBED_BINARY, {"--processes"}, in(60s));
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto control = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {QAR_TESTBED_BINARY, "--control", cluster.dir()});
    return runCommand(words);
  };
  const pid_t third = std::atoi(cluster.environment()["QAR_CLUSTER_CHUNKSERVER_3_PID"].c_str());
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string answer;  // its start
    char state;          // chunkserver 3's process afterwards ('-': gone)
  };
  const std::vector<Case> cases = {
      {{"pause-chunkserver", "3"}, 0, "ok chunkserver 3 paused", 'T'},
      {{"resume-chunkserver", "3"}, 0, "ok chunkserver 3 resumed", 'S'},
      {{"stop-chunkserver", "6"}, 1, "error no chunkserver 6", 'S'},
      {{"restart-master"}, 1, "error no master is stopped", 'S'},
      {{"pause-master"}, 0, "ok master paused", 'S'},
      {{"resume-master"}, 0, "ok master resumed", 'S'},
      {{"hold-replication"}, 0, "ok replication held", 'S'},
      {{"forget-sessions"}, 0, "ok master forgot every session", 'S'},
      {{"stop-master"}, 0, "ok master 0 stopped", 'S'},
      {{"forget-sessions"}, 1, "error the master is stopped", 'S'},
      {{"restart-master"}, 0, "ok master restarted", 'S'},
      {{"release-replication"}, 0, "ok replication released", 'S'},
      {{"kill-chunkserver", "3"}, 0, "ok chunkserver 3 killed", '-'},
      // Stopping a stopped server is no error: it is down either way.
      {{"stop-chunkserver", "3"}, 0, "ok chunkserver 3 stopped", '-'},
      {{"status"}, 0, "ok master 0 127.0.0.1:", '-'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    const CommandResult result = control(c.words);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output.rfind(c.answer, 0), 0u) << result.output;
    if (c.state == '-') {
      EXPECT_FALSE(processExists(third));
    } else {
      // A resumed server may be running or waiting; a paused one is stopped.
      const char state = processState(third);
      EXPECT_TRUE(state == c.state || (c.state == 'S' && state == 'R')) << state;
    }
  }
  EXPECT_NE(control({"status"}).output.find("chunkserver 3 127.0.0.1:"), std::string::npos);
  EXPECT_NE(control({"status"}).output.find("pid -1 stopped"), std::string::npos);
}

// No cluster there, or a verb it does not know: a clear error and status 1, before anything is sent.
TEST(ClusterControlTest, RefusesABadCommandOrAMissingCluster) {
  const struct {
    std::vector<std::string> words;
  } cases[] = {{{"explode"}}, {{"stop-chunkserver"}}, {{"stop-chunkserver", "x"}}, {{"stop-master", "1"}}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {QAR_TESTBED_BINARY, "--control", "/nonexistent-cluster"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(runCommand(argv).status, 1) << c.words[0];
  }
  EXPECT_EQ(runCommand({QAR_TESTBED_BINARY, "--control", "/nonexistent-cluster", "status"}).status, 1);
}

}  // namespace
}  // namespace qar::mount_test
