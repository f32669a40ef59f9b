// End-to-end tests through a real mount: qar-client runs as a process on a fresh temporary
// directory against a LocalCluster run in the test process, or in a process of its own
// (ClusterProcess, cluster_process.h). Every wait has a deadline, a watchdog
// aborts the FUSE connection of a test that overruns (so that a hung call fails instead of hanging),
// and teardown always unmounts (fusermount -u, then umount -l, then the connection's abort file)
// and checks that no mount is left.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/child_process.h"
#include "integration/cluster_process.h"
#include "testbed/local_cluster.h"

extern char** environ;

namespace qar::mount_test {

using namespace std::chrono_literals;

inline bool underCi() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Why FUSE cannot be used here, or "" when /dev/fuse opens and fusermount exists.
inline std::string fuseUnusableReason() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  return "";
}

// Ends the test when FUSE is unusable: a skip saying why, a failure under CI (which has FUSE).
#define QAR_REQUIRE_FUSE()                                              \
  do {                                                                  \
    const std::string reason = ::qar::mount_test::fuseUnusableReason(); \
    if (!reason.empty()) {                                              \
      if (::qar::mount_test::underCi()) FAIL() << reason;               \
      GTEST_SKIP() << reason;                                           \
    }                                                                   \
  } while (false)

// Waits until `holds()` answers true, asking again at every event of `mask` on the file or folder
// `watched`, woken by the kernel; false when the deadline comes first.
template <typename Condition>
bool holdsBefore(const std::string& watched, uint32_t mask, SteadyTime deadline, Condition&& holds) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  // Watched before the first look, so that no change between the two goes unnoticed.
  const bool watching = ::inotify_add_watch(watch, watched.c_str(), mask) >= 0;
  bool held = false;
  while (watching && !(held = holds())) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd event{watch, POLLIN, 0};
    if (::poll(&event, 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    while (::read(watch, events, sizeof(events)) > 0) {
    }
  }
  ::close(watch);
  return held;
}

// Waits until nothing is at `path` (it may be gone already), woken at every removal or rename in its
// folder; false when the deadline comes first. For the files that a process which is not the test's
// removes when it ends.
inline bool waitForRemoval(const std::string& path, SteadyTime deadline) {
  return holdsBefore(std::filesystem::path(path).parent_path().string(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF,
                     deadline, [&] {
                       struct stat status {};
                       return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
                     });
}

// A descriptor of a file in a mount, closed when it goes (also when a failed assertion leaves the
// test early), so that the mount can go. Holds -1 when the open failed: fd() says so, errno why.
class HeldDescriptor {
 public:
  explicit HeldDescriptor(int fd) : fd_(fd) {}
  HeldDescriptor(const std::string& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags, mode)) {}
  ~HeldDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;

  int fd() const { return fd_; }
  // Closes it now, for a test that looks at what the close does; close(2)'s result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// What a program reads of a whole file, read(2) after read(2) to its end, or the errno of the open
// or the read that failed. With `dropPages` the kernel's pages of the file go first, so that the
// bytes come from the client.
struct ReadResult {
  int error = 0;
  std::vector<uint8_t> bytes;
};
inline ReadResult readToTheEnd(const std::string& path, bool dropPages) {
  ReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return ReadResult{errno, {}};
  if (dropPages) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      result.error = errno;
      break;
    }
    result.bytes.insert(result.bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return result;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The FUSE connection number of the mount at `path` (the minor device of its mountinfo line), or
// -1 when nothing is mounted there. Reads the mount table, never the mount itself.
inline int fuseConnectionOf(const std::string& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path) return std::stoi(device.substr(device.find(':') + 1));
  }
  return -1;
}

inline bool isMounted(const std::string& path) { return fuseConnectionOf(path) >= 0; }

// Runs a tool to its end (bounded by the tool itself); its exit status, or -1.
inline int runTool(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command to its end and returns its exit status and standard output (standard error is
// dropped); status -1 when it could not start or did not exit. A command on a hung mount is
// ended by the test's watchdog, which aborts the connection.
struct CommandResult {
  int status = -1;
  std::string output;
};
inline CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (error == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipeFds[0]);
  return result;
}

// The fusectl folder of the FUSE connection of `path` (the file system is mounted when absent), or
// "" when `path` is no FUSE mount.
inline std::string fuseControlFolder(const std::string& path) {
  const int connection = fuseConnectionOf(path);
  if (connection < 0) return "";
  const std::string connections = "/sys/fs/fuse/connections";
  const std::string folder = connections + "/" + std::to_string(connection);
  if (!std::filesystem::exists(folder)) ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
  return folder;
}

// Aborts the FUSE connection of `path` through the fusectl file system: every call on the mount
// fails from then on, and the mount can be detached.
inline void abortConnection(const std::string& path) {
  const std::string folder = fuseControlFolder(path);
  if (!folder.empty()) std::ofstream(folder + "/abort") << "1";
}

// Whatever is mounted at `path` goes: the polite way first, then by force.
inline void unmountByAllMeans(const std::string& path) {
  if (isMounted(path)) runTool({"fusermount", "-u", "-q", path});
  if (isMounted(path)) runTool({"umount", "-l", path});
  if (isMounted(path)) {
    abortConnection(path);
    runTool({"umount", "-l", path});
  }
}

// A process's end, watched through a process descriptor so that a wait can have a deadline.
// One qar-client process and its mount point in a temporary directory of its own.
class ClientMount {
 public:
  struct Options {
    bool foreground = true;
    std::vector<std::string> arguments{};  // more client options
    bool nonEmptyMountPoint = false;
    bool fileMountPoint = false;        // the mount point is an empty regular file, not a folder
    std::chrono::seconds watchdog{90};  // the connection is aborted after this
    bool allowOther = false;            // users other than the client's may use the mount
    std::vector<std::string> fuseArguments{};  // after "--" behind the mount point, for FUSE alone
  };

  ClientMount(testbed::LocalCluster& cluster, Options options) : ClientMount(ClusterEndpoint::of(cluster), std::move(options)) {}
  // A cluster in another process (ClusterProcess::endpoint()).
  ClientMount(ClusterEndpoint cluster, Options options) : cluster_(std::move(cluster)), options_(std::move(options)) {
    std::string pattern = ::testing::TempDir() + "qar-mount-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = std::filesystem::canonical(pattern).string();
    // Other users (the tests' uid 65534) reach the mount point and the files beside it.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    mountPoint_ = dir_ + "/mnt";
    if (options_.fileMountPoint) {
      std::ofstream created(mountPoint_);
    } else {
      std::filesystem::create_directory(mountPoint_);
    }
    if (options_.nonEmptyMountPoint) std::ofstream(mountPoint_ + "/occupied") << "x";
    watchdog_ = std::thread([this] { watch(); });
  }

  ~ClientMount() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    unmountByAllMeans(mountPoint_);
    EXPECT_FALSE(isMounted(mountPoint_)) << "a mount is left at " << mountPoint_;
    // The client ends by itself once unmounted; one that does not is stopped.
    if (process_.running() && !process_.wait(std::chrono::steady_clock::now() + 20s)) {
      ADD_FAILURE() << "qar-client did not end after the unmount";
    }
    if (!isMounted(mountPoint_)) {
      // A daemonised client may still be removing its own files (its proxy socket) as the folder goes:
      // a file gone meanwhile is not an error, and the next pass takes what is left.
      std::error_code error;
      for (int pass = 0; pass < 3; ++pass) {
        std::filesystem::remove_all(dir_, error);
        if (!error) break;
      }
    }
  }

  const std::string& mountPoint() const { return mountPoint_; }
  std::string path(const std::string& inside) const { return mountPoint_ + inside; }
  std::string logPath() const { return dir_ + "/client.log"; }
  std::string log() const { return readWholeFile(logPath()); }
  // Waits until the log holds `text`, woken by the kernel at every write to the log file; false when
  // the deadline comes first.
  bool waitForLog(const std::string& text, SteadyTime deadline) const {
    return holdsBefore(logPath(), IN_MODIFY, deadline, [&] { return log().find(text) != std::string::npos; });
  }
  std::string dir() const { return dir_; }
  ChildProcess& process() { return process_; }
  // More client options, for those that name files of the mount's directory; before start().
  void addArguments(const std::vector<std::string>& arguments) {
    options_.arguments.insert(options_.arguments.end(), arguments.begin(), arguments.end());
  }

  // Starts qar-client: foreground with "-- -f", else the daemon's waiting parent; the FUSE
  // arguments last.
  bool start() {
    std::vector<std::string> argv = {QAR_CLIENT_BINARY,
                                     "-H", "127.0.0.1",
                                     "-P", std::to_string(cluster_.port),
                                     "-U", cluster_.user,
                                     "--password-file", cluster_.passwordPath};
    argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
    if (options_.allowOther) argv.insert(argv.end(), {"-o", "allow_other"});
    argv.push_back(mountPoint_);
    if (options_.foreground || !options_.fuseArguments.empty()) argv.push_back("--");
    if (options_.foreground) argv.push_back("-f");
    argv.insert(argv.end(), options_.fuseArguments.begin(), options_.fuseArguments.end());
    // Log lines and the control files' times in one zone, whatever the machine's.
    std::vector<std::string> environment = {"TZ=UTC"};
    for (const auto& [name, value] : cluster_.environment) environment.push_back(name + "=" + value);
    return process_.start(argv, logPath(), environment);
  }

  // Waits until the mount appears (true), or the process ends or the deadline passes (false).
  bool waitForMount(SteadyTime deadline) { return waitForMountOrExit(mountPoint_, process_, deadline); }

  // Starts the client and waits for its mount; a foreground client must also have served a
  // request (the kernel's init has arrived once a stat answers).
  bool mount(SteadyTime deadline = std::chrono::steady_clock::now() + 30s) {
    if (!start()) return false;
    if (!options_.foreground) {
      const std::optional<int> status = process_.wait(deadline);
      if (!status || *status != 0) return false;
    }
    if (!waitForMount(deadline)) return false;
    struct stat root {};
    return ::stat(mountPoint_.c_str(), &root) == 0;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, options_.watchdog, [this] { return done_; })) return;
    ADD_FAILURE() << "the test overran its time; aborting the FUSE connection";
    abortConnection(mountPoint_);
  }

  ClusterEndpoint cluster_;
  Options options_;
  std::string dir_;
  std::string mountPoint_;
  ChildProcess process_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watchdog_;
};

// Runs `shellCommand` through sh as uid and gid 65534 without supplementary groups; its output
// passes through `outputPath` (made by the caller's user, removed after). Nothing at the deadline:
// the command is then killed.
inline std::optional<CommandResult> runAsNobody(const std::string& shellCommand, const std::string& outputPath,
                                                SteadyTime deadline) {
  std::filesystem::remove(outputPath);
  std::optional<CommandResult> result;
  {
    ChildProcess command;
    if (!command.start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                        shellCommand},
                       outputPath, {})) {
      return std::nullopt;
    }
    const std::optional<int> status = command.wait(deadline);
    if (status) result = CommandResult{*status, ""};
  }
  if (result) result->output = readWholeFile(outputPath);
  std::filesystem::remove(outputPath);
  return result;
}

// Runs `call` (a system call returning -1 with errno on failure) on a thread of its own whose
// file-system uid and gid are 65534, the identity the kernel hands a FUSE file system with the
// request; the thread keeps root's other capabilities, so that checks the kernel makes by them
// (trusted.* names) pass on to the file system. Returns 0, or the errno the call left. Root only;
// a hung call is ended by the mount's watchdog.
inline int errnoAsNobody(const std::function<int()>& call) {
  int result = -1;
  std::thread worker([&] {
    ::setfsgid(65534);
    ::setfsuid(65534);
    // Each call returns the identity before it: asking again shows whether the change took.
    if (::setfsuid(65534) != 65534 || ::setfsgid(65534) != 65534) {
      ADD_FAILURE() << "the thread did not take uid and gid 65534";
      return;
    }
    errno = 0;
    result = call() < 0 ? errno : 0;
  });
  worker.join();
  return result;
}

// A LocalCluster for one test suite, in a temporary directory, with the object-store test server
// the environment names, else one it starts itself.
class ClusterHolder {
 public:
  explicit ClusterHolder(size_t masters = 1) {
    std::string pattern = ::testing::TempDir() + "qar-cluster-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    testbed::LocalClusterOptions options;
    options.dir = dir_;
    options.masters = masters;
    options.motoScript = QAR_SOURCE_DIR "/scripts/test-servers/start-moto.sh";
    cluster_ = std::make_unique<testbed::LocalCluster>(options);
    cluster_->start();
  }
  ~ClusterHolder() {
    cluster_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  testbed::LocalCluster& cluster() { return *cluster_; }

 private:
  std::string dir_;
  std::unique_ptr<testbed::LocalCluster> cluster_;
};

// The base of a suite that mounts clients of one cluster: the cluster is made once for the suite
// (its start, the object store's included, is the slow part) and the masters' fault scripts are
// cleared after each test. A suite that wants another cluster sets holder_ in its own
// SetUpTestSuite.
class MountClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { holder_ = new ClusterHolder(); }
  static void TearDownTestSuite() {
    delete holder_;
    holder_ = nullptr;
  }
  void SetUp() override { QAR_REQUIRE_FUSE(); }
  void TearDown() override {
    for (testbed::TestMaster* master : cluster().world().masterServers()) master->script().clearAll();
  }

  static testbed::LocalCluster& cluster() { return holder_->cluster(); }
  static testbed::TestMaster& master() { return *cluster().world().master(); }
  static SteadyTime in(std::chrono::seconds seconds) { return mount_test::in(seconds); }

  std::unique_ptr<ClientMount> mounted(ClientMount::Options options = {}) {
    auto client = std::make_unique<ClientMount>(cluster(), std::move(options));
    EXPECT_TRUE(client->mount()) << client->log();
    return client;
  }

  static inline ClusterHolder* holder_ = nullptr;
};

}  // namespace qar::mount_test
