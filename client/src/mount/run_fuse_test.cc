#include "mount/run_fuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mount/fuse_callbacks.h"

namespace qar {
namespace {

TEST(RunFuseTest, FailureTextPointsAtTheLog) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-", ""},
      {"syslog", "Failed to initialize client; see the system log for details."},
      {"Syslog", "Failed to initialize client; see the log file 'Syslog' for details."},
      {"/var/log/q.log", "Failed to initialize client; see the log file '/var/log/q.log' for details."},
  };
  for (const auto& [logFile, text] : cases) EXPECT_EQ(failedToInitializeText(logFile), text) << logFile;
}

// The waiting parent: text before the status byte is passed on, text after it dropped; 0x01 is
// success, 0x00 and the end of the pipe failure with a pointer to the log (unless the log went to
// standard error and so already came through).
TEST(RunFuseTest, TheWaitingParentReadsTheNotificationPipe) {
  struct Case {
    std::vector<std::string> writes;  // each a separate write; the pipe then closes
    std::string logFile;
    int status;
    std::string err;
  };
  const std::string failure = "Failed to initialize client; see the log file 'f.log' for details.\n";
  const std::vector<Case> cases = {
      {{std::string("abc\x01xyz", 7)}, "f.log", 0, "abc"},
      {{std::string("abc\x00"
                    "def",
                    7)},
       "f.log",
       1,
       "abc" + failure},
      {{"ab", "cd"}, "f.log", 1, "abcd" + failure},
      {{"line\n", std::string("\x01", 1)}, "f.log", 0, "line\n"},
      {{std::string("abc\x00", 4)}, "-", 1, "abc"},
      {{}, "-", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (const std::string& write : c.writes) {
      ASSERT_EQ(::write(fds[1], write.data(), write.size()), static_cast<ssize_t>(write.size()));
    }
    ::close(fds[1]);
    std::ostringstream err;
    EXPECT_EQ(waitForMountNotification(fds[0], c.logFile, err), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(::close(fds[0]), -1) << "the read end is closed";
  }
}

// A loop ended on purpose is a clean end, whether or not the kernel's init came; a loop that ended by
// itself before init, or could not read the device, is a failure.
TEST(RunFuseTest, OnlyALoopEndingByItselfBeforeInitOrOnADeviceErrorIsAFailure) {
  struct Case {
    LoopEnd end;
    bool failure;
  };
  const std::vector<Case> cases = {
      {{.initialized = false, .stopSignalled = false, .unmounted = false}, true},
      {{.initialized = false, .stopSignalled = true, .unmounted = false}, false},
      {{.initialized = false, .stopSignalled = false, .unmounted = true}, false},
      {{.initialized = true, .stopSignalled = false, .unmounted = false}, false},
      {{.initialized = true, .stopSignalled = true, .unmounted = true}, false},
      {{.initialized = true, .stopSignalled = false, .unmounted = false, .deviceFailed = true}, true},
      {{.initialized = true, .stopSignalled = false, .unmounted = true, .deviceFailed = true}, true},
      {{.initialized = false, .stopSignalled = false, .unmounted = true, .deviceFailed = true}, true},
      {{.initialized = true, .stopSignalled = true, .unmounted = false, .deviceFailed = true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopEndIsFailure(c.end), c.failure)
        << c.end.initialized << c.end.stopSignalled << c.end.unmounted << c.end.deviceFailed;
  }
}

// The kernel gives the root the mount point's type: a root of another type is refused with both
// named, and one of the same type (a file mounted on a file) is served.
TEST(RunFuseTest, ARootOfAnotherTypeThanTheMountPointIsRefused) {
  struct Case {
    mode_t mountPoint;
    mode_t root;
    std::string subfolder;
    std::string text;
  };
  const std::vector<Case> cases = {
      {S_IFDIR, S_IFDIR, "", ""},
      {S_IFREG, S_IFREG, "/plain/hello.txt", ""},
      {S_IFREG, S_IFDIR, "",
       "mount point '/m/p' is a regular file but the folder mounted, '/', is a directory; the kernel would fail "
       "every call on such a mount"},
      {S_IFDIR, S_IFREG, "/plain/hello.txt",
       "mount point '/m/p' is a directory but the folder mounted, '/plain/hello.txt', is a regular file; the kernel "
       "would fail every call on such a mount"},
      {S_IFDIR, S_IFLNK, "/link",
       "mount point '/m/p' is a directory but the folder mounted, '/link', is a symbolic "
       "link; the kernel would fail every call on such a mount"},
      {S_IFCHR, S_IFIFO, "/q",
       "mount point '/m/p' is a character device but the folder mounted, '/q', is a named "
       "pipe; the kernel would fail every call on such a mount"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rootTypeMismatch(c.mountPoint, c.root, "/m/p", c.subfolder), c.text) << c.subfolder;
  }
}

TEST(RunFuseTest, TheMountTableIsReadWithItsEscapes) {
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "431 30 0:77 / /tmp/qar-mount-a1/mnt rw,nosuid,nodev,relatime - fuse.qar QAR rw,user_id=0\n"
      "432 30 0:78 / /tmp/with\\040space/x\\134y rw - fuse.qar QAR rw\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tmp/qar-mount-a1/mnt", true},
      {"/tmp/qar-mount-a1", false},
      {"/tmp/qar-mount-a1/mnt/", false},
      {"/tmp/with space/x\\y", true},
      {"/tmp/with\\040space/x\\134y", false},
      {"/proc", true},
  };
  for (const auto& [mountPoint, listed] : cases) {
    std::istringstream mountinfo(table);
    EXPECT_EQ(mountTableLists(mountinfo, mountPoint), listed) << mountPoint;
  }
}

// Init in the daemon reports the mount once and takes standard output and error off the pipe; in
// the foreground it leaves them alone. Either way it asks for the caller's umask when offered.
class RunFuseInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(notify_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    devNull_ = ::open("/dev/null", O_RDWR);
    ASSERT_GE(devNull_, 0);
  }
  void TearDown() override {
    for (int fd : {notify_[0], notify_[1], out_[0], out_[1], devNull_}) ::close(fd);
  }
  // Writes a byte to the "standard output" the test handed to init and reports whether it came
  // through the pipe behind it.
  bool outputReachesThePipe() {
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
    char c = 'x';
    if (::write(out_[1], &c, 1) != 1) return false;
    return ::read(out_[0], &c, 1) == 1;
  }

  int notify_[2];
  int out_[2];
  int devNull_ = -1;
};
TEST(RunFuseTest, TheReadAheadControlIsTheMountsOwn) {
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "431 30 0:77 / /tmp/qar-mount-a1/mnt rw,nosuid,nodev,relatime - fuse.qar QAR rw,user_id=0\n"
      "432 30 0:78 / /tmp/with\\040space/mnt rw - fuse.qar QAR rw\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/qar-mount-a1/mnt", "/sys/class/bdi/0:77/read_ahead_kb"},
      {"/tmp/with space/mnt", "/sys/class/bdi/0:78/read_ahead_kb"},
      {"/tmp/qar-mount-a1", ""},
  };
  for (const auto& [mountPoint, path] : cases) {
    std::istringstream mountinfo(table);
    EXPECT_EQ(readAheadControlPath(mountinfo, mountPoint), path) << mountPoint;
  }
}

// A mount point may carry a mount already (a remount on top of a stale one): the device is that of
// the mount on top, the last line.
TEST(RunFuseTest, TheMountedDeviceIsThatOfTheMountOnTop) {
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "431 30 0:77 / /tmp/m rw,nosuid,nodev,relatime - fuse.qar QAR rw,user_id=0\n"
      "435 30 0:79 / /tmp/other rw - fuse.qar QAR rw\n"
      "538 431 0:80 / /tmp/m rw - fuse.qar QAR rw\n"
      "540 30 0:81x / /tmp/odd rw - fuse.qar QAR rw\n"
      "602 30 259:1048577 / /tmp/with\\040space rw - fuse.qar QAR rw\n";
  const std::vector<std::pair<std::string, std::optional<dev_t>>> cases = {
      {"/tmp/m", makedev(0, 80)},
      {"/tmp/other", makedev(0, 79)},
      {"/tmp/with space", makedev(259, 1048577)},
      {"/tmp/odd", std::nullopt},
      {"/tmp/none", std::nullopt},
  };
  for (const auto& [mountPoint, device] : cases) {
    std::istringstream mountinfo(table);
    EXPECT_EQ(mountedDevice(mountinfo, mountPoint), device) << mountPoint;
  }
}

TEST(RunFuseTest, TheRequestedReadAheadIsTheLastMaxReadahead) {
  struct Case {
    std::vector<std::string> arguments;
    uint32_t bytes;
  };
  const std::vector<Case> cases = {
      {{"qar-client"}, 0},
      {{"qar-client", "-o", "use_ino,big_writes"}, 0},
      {{"qar-client", "-o", "use_ino", "-o", "max_readahead=1048576"}, 1048576},
      {{"qar-client", "-obig_writes,max_readahead=262144,use_ino"}, 262144},
      {{"qar-client", "-o", "max_readahead=262144", "-o", "max_readahead=65536"}, 65536},
      {{"qar-client", "-o", "max_readahead=lots"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    const fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(requestedReadAhead(args), c.bytes) << c.arguments.back();
    EXPECT_EQ(args.argv[static_cast<size_t>(args.argc) - 1], c.arguments.back()) << "the arguments stay as given";
  }
}

// The kernel's time-outs in every form libfuse takes them, the last one given winning; libfuse's
// defaults for those not given.
TEST(RunFuseTest, TheKernelsTimeOutsComeFromTheFuseOptions) {
  struct Case {
    std::vector<std::string> arguments;
    KernelCacheTimeouts timeouts;
  } const cases[] = {
      {{"qar-client", "-o", "use_ino"}, {1.0, 1.0, 0.0}},
      {{"qar-client", "-o", "attr_timeout=0.25,use_ino", "-o", "negative_timeout=2", "-oentry_timeout=0,attr_timeout=3"},
       {3.0, 0.0, 2.0}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    const fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(requestedKernelCacheTimeouts(args), c.timeouts) << c.arguments.back();
  }
  EXPECT_EQ(kernelCacheBoundsText({0.5, 2.0, 4.0}),
            "This FUSE library cannot tell the kernel of other clients' changes: the kernel keeps file attributes for "
            "0.5 s, names for 2 s and absent names for 4 s (attr_timeout, entry_timeout, negative_timeout) after this "
            "client learns of a change; an open after another client's close reads what that client had stored when "
            "its close returned (what it synced, or all it wrote with flush-on-close)");
}

// A larger read-ahead than the kernel offers is written to the mount's own setting (in KiB) before
// it is answered; one the kernel already allows is left to the kernel, and one that cannot be set
// is not answered.
TEST(RunFuseTest, InitRaisesTheMountsReadAheadBeforeAnsweringIt) {
  char folder[] = "/tmp/qar-read-ahead-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string control = std::string(folder) + "/read_ahead_kb";
  struct Case {
    uint32_t requested;
    std::string control;
    uint32_t answered;
    std::string written;
  };
  const std::vector<Case> cases = {
      {1048576, control, 1048576, "1024\n"},
      {262144, control, 262144, "256\n"},
      {65536, control, 131072, "untouched"},
      {0, control, 131072, "untouched"},
      {1048576, std::string(folder) + "/missing/read_ahead_kb", 131072, "untouched"},
      {1048576, "", 131072, "untouched"},
  };
  for (const Case& c : cases) {
    std::ofstream(control) << "untouched";
    FuseMountContext data;
    data.requestedReadAhead = c.requested;
    data.readAheadControl = c.control;
    fuse_conn_info connection{};
    connection.max_readahead = 131072;
    qar_fuse::initialize(data, &connection, StandardStreams{});
    EXPECT_EQ(connection.max_readahead, c.answered) << c.requested << " " << c.control;
    if (!c.written.empty()) {
      std::ifstream in(control);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, c.written) << c.requested;
    }
  }
  std::remove(control.c_str());
  ::rmdir(folder);
}

// More readers than the kernel's default of 12 background requests each get a request the client
// sees at once; a number given with -o max_background (which libfuse puts in the connection before
// init) is kept, a smaller one as well.
TEST(RunFuseTest, InitRaisesMaxBackgroundUnlessTheMountNamesOne) {
  const std::vector<std::pair<unsigned, unsigned>> cases = {
      {0, qar_fuse::kDefaultMaxBackground},
      {5, 5},
      {300, 300},
  };
  for (const auto& [given, answered] : cases) {
    FuseMountContext data;
    fuse_conn_info connection{};
    connection.max_background = given;
    qar_fuse::initialize(data, &connection, StandardStreams{});
    EXPECT_EQ(connection.max_background, answered) << given;
  }
  EXPECT_GT(qar_fuse::kDefaultMaxBackground, 12u) << "no more than the kernel's own default";
}

TEST_F(RunFuseInitTest, TheDaemonReportsTheMountOnce) {
  FuseMountContext data;
  data.notificationFd = notify_[1];
  notify_[1] = -1;  // init closes it
  fuse_conn_info connection{};
  connection.capable = FUSE_CAP_DONT_MASK;
  qar_fuse::initialize(data, &connection, StandardStreams{devNull_, out_[1], out_[1]});
  EXPECT_TRUE(data.initialized);
  EXPECT_EQ(data.notificationFd, -1);
  EXPECT_TRUE(data.haveUmask);
  EXPECT_NE(connection.want & FUSE_CAP_DONT_MASK, 0u);
  char buffer[4];
  EXPECT_EQ(::read(notify_[0], buffer, sizeof(buffer)), 1);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(::read(notify_[0], buffer, sizeof(buffer)), 0) << "the pipe is closed";
  EXPECT_FALSE(outputReachesThePipe());
}

// The log moves to the system log (what was to change once the parent is released) once, while
// the parent has heard nothing yet and standard error is still its pipe: a line logged between the
// report and the move would otherwise go into a pipe whose reader has left.
TEST_F(RunFuseInitTest, TheLogMovesBeforeTheParentIsReleased) {
  int released = 0;
  FuseMountContext data;
  data.notificationFd = notify_[1];
  data.parentReleased = [&] {
    ++released;
    pollfd report{notify_[0], POLLIN, 0};
    EXPECT_EQ(::poll(&report, 1, 0), 0) << "the parent was told before the log moved";
    EXPECT_TRUE(outputReachesThePipe());
  };
  notify_[1] = -1;
  qar_fuse::initialize(data, nullptr, StandardStreams{devNull_, out_[1], out_[1]});
  EXPECT_EQ(released, 1);
  char seen = 0;
  EXPECT_EQ(::read(notify_[0], &seen, 1), 1);
  EXPECT_EQ(seen, 0x01);
  FuseMountContext foreground;
  foreground.parentReleased = [&] { ++released; };
  qar_fuse::initialize(foreground, nullptr, StandardStreams{devNull_, out_[1], out_[1]});
  EXPECT_EQ(released, 1) << "a foreground client keeps its standard error";
}

TEST_F(RunFuseInitTest, TheForegroundKeepsItsOutput) {
  FuseMountContext data;
  fuse_conn_info connection{};
  data.haveUmask = true;
  qar_fuse::initialize(data, &connection, StandardStreams{devNull_, out_[1], out_[1]});
  EXPECT_TRUE(data.initialized);
  EXPECT_FALSE(data.haveUmask);
  EXPECT_EQ(connection.want & FUSE_CAP_DONT_MASK, 0u);
  EXPECT_TRUE(outputReachesThePipe());
  ::close(notify_[1]);
  notify_[1] = -1;
  char buffer[4];
  EXPECT_EQ(::read(notify_[0], buffer, sizeof(buffer)), 0) << "nothing was written";
}

}  // namespace
}  // namespace qar
