// qar-client through a real mount: start-up and stop, the namespace, data, extended attributes,
// locks, control files and kernel invalidation, as a program sees them.
#include <dirent.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "integration/mount_harness.h"
#include "mount/run_fuse.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar::mount_test {
namespace {

using testbed::LocalCluster;

constexpr uint32_t kRegisterClient = 4400;
constexpr uint32_t kCloseForm = 2;  // the registration message's form that closes a session
constexpr uint32_t kLockFile = 4570;

// One cluster for the suite: its start (the object store's included) is the slow part.
class MountTest : public MountClusterTest {
 protected:

  static std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  }
  // The bytes of a file; what was read before an error, which then fails the test.
  static std::vector<uint8_t> readAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      ADD_FAILURE() << path << ": " << std::strerror(errno);
      return bytes;
    }
    uint8_t buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
  }
  static bool writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // Odd-sized writes at odd offsets, so that requests straddle blocks and chunks.
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t piece = std::min<size_t>(bytes.size() - done, 333333);
      if (::pwrite(fd, bytes.data() + done, piece, static_cast<off_t>(done)) != static_cast<ssize_t>(piece)) {
        ::close(fd);
        return false;
      }
      done += piece;
    }
    return ::close(fd) == 0;
  }
  static std::set<std::string> list(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    ::closedir(dir);
    return names;
  }

};

// ---- Start-up and stop. ----

// The daemon's parent returns 0 once the mount is up and, like every mount command that works,
// prints nothing: the daemon's start-up lines go to the system log with its later ones.
TEST_F(MountTest, DaemonParentExitsZeroAfterTheMountAndPrintsNothing) {
  ClientMount::Options options;
  options.foreground = false;
  std::unique_ptr<ClientMount> client = mounted(options);
  EXPECT_TRUE(isMounted(client->mountPoint()));
  EXPECT_EQ(client->log(), "");
  EXPECT_EQ(readAll(client->path("/plain/hello.txt")), cluster().seeded().at("/plain/hello.txt"));
}

// -f and -d mean what they mean to every FUSE program: the process serves in the foreground (it is
// still running once the mount is up), and with -d the library prints every request.
TEST_F(MountTest, ForegroundAndDebugFlags) {
  for (const std::string flag : {"-f", "-d"}) {
    SCOPED_TRACE(flag);
    ClientMount::Options options;
    options.foreground = false;
    options.arguments = {flag};
    std::unique_ptr<ClientMount> client = std::make_unique<ClientMount>(cluster(), options);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->waitForMount(in(30s))) << client->log();
    EXPECT_EQ(readAll(client->path("/plain/hello.txt")), cluster().seeded().at("/plain/hello.txt"));
    EXPECT_EQ(client->process().wait(std::chrono::steady_clock::now()), std::nullopt) << "the process serves";
    EXPECT_EQ(client->log().find("opcode: INIT") != std::string::npos, flag == "-d") << client->log();
    EXPECT_NE(client->log().find("[INFO] Successfully registered new session"), std::string::npos) << client->log();
    ASSERT_EQ(runTool({"fusermount", "-u", client->mountPoint()}), 0);
    EXPECT_EQ(client->process().wait(in(30s)), std::optional<int>(0)) << client->log();
  }
}

// An fstab line of libfuse's form ("qar-client#HOST:PORT MOUNTPOINT fuse OPTIONS"), mounted with
// mount(8) through mount.fuse, and the same through the client's own mount helper, which mount
// runs for "-t qar-client": the client's options come by their long names among mount's and FUSE's,
// and umount takes the mount down again.
TEST_F(MountTest, MountToolsMountWithTheClientsOptionsInDashO) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount(8) mounts FUSE file systems for root only";
  const ClusterEndpoint endpoint = ClusterEndpoint::of(cluster());
  const std::string source = "127.0.0.1:" + std::to_string(endpoint.port);
  const std::string options = "rw,nofail,_netdev,defaults,user=" + endpoint.user +
                              ",password-file=" + endpoint.passwordPath + ",show-real-owners,allow_other";
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string& mountPoint)> command;
  };
  const std::vector<Case> cases = {
      {"mount -t fuse SOURCE#HOST:PORT",
       [&](const std::string& mountPoint) {
         return std::vector<std::string>{"/bin/mount", "-t", "fuse", std::string(QAR_CLIENT_BINARY) + "#" + source,
                                         mountPoint, "-o", options};
       }},
      {"mount.qar-client as mount runs it",
       [&](const std::string& mountPoint) {
         return std::vector<std::string>{QAR_MOUNT_HELPER, source, mountPoint, "-n", "-o", options};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientMount place(cluster(), {});
    ChildProcess mountCommand;
    ASSERT_TRUE(mountCommand.start(c.command(place.mountPoint()), place.logPath(), {}));
    ASSERT_EQ(mountCommand.wait(in(30s)), std::optional<int>(0)) << place.log();
    EXPECT_EQ(place.log(), "") << "a mount that works prints nothing";
    ASSERT_TRUE(isMounted(place.mountPoint()));
    EXPECT_EQ(readAll(place.path("/plain/hello.txt")), cluster().seeded().at("/plain/hello.txt"));
    // allow_other went on to FUSE, while user= and password-file= logged the client in.
    std::string line;
    std::istringstream mountinfo(readWholeFile("/proc/self/mountinfo"));
    while (std::getline(mountinfo, line) && line.find(" " + place.mountPoint() + " ") == std::string::npos) {
    }
    EXPECT_NE(line.find("allow_other"), std::string::npos) << line;
    EXPECT_EQ(runTool({"umount", place.mountPoint()}), 0);
    EXPECT_FALSE(isMounted(place.mountPoint()));
  }
}

// mount's "fake" run (-f) of the helper does everything but the mount.
TEST_F(MountTest, TheMountHelpersFakeRunMountsNothing) {
  ClientMount place(cluster(), {});
  EXPECT_EQ(runTool({QAR_MOUNT_HELPER, "127.0.0.1:1", place.mountPoint(), "-f", "-o", "user=u"}), 0);
  EXPECT_FALSE(isMounted(place.mountPoint()));
  EXPECT_EQ(runTool({QAR_MOUNT_HELPER, "127.0.0.1:1"}), 1);
}

// A FUSE option the library does not know fails the start and leaves nothing mounted, whatever
// the log target: the mount point is free for the next mount as soon as the command has returned.
TEST_F(MountTest, AnUnknownFuseOptionLeavesNothingMounted) {
  struct Case {
    const char* name;
    bool foreground;
    bool logFile;
    bool afterMountPoint;  // "MOUNTPOINT -- -o ...", straight to FUSE
  };
  const std::vector<Case> cases = {
      {"daemon, log on standard error", false, false, false},
      {"daemon, log on standard error, after --", false, false, true},
      {"daemon, log file", false, true, false},
      {"foreground", true, false, false},
      {"foreground, after --", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> option = {"-o", "no_such_fuse_opt"};
    ClientMount::Options options;
    options.foreground = c.foreground;
    if (c.afterMountPoint) options.fuseArguments = option;
    ClientMount client(cluster(), options);
    if (c.logFile) client.addArguments({"--log-file", client.dir() + "/daemon.log"});
    if (!c.afterMountPoint) client.addArguments(option);
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.process().wait(in(30s)), std::optional<int>(1)) << client.log();
    EXPECT_FALSE(isMounted(client.mountPoint())) << client.log();
    struct stat status {};
    EXPECT_EQ(::stat(client.mountPoint().c_str(), &status), 0) << std::strerror(errno);
    EXPECT_NE(client.log().find("fuse: unknown option `no_such_fuse_opt'"), std::string::npos) << client.log();
  }
}

// A master that takes the connection and never answers is named as such, with its address and the
// time waited, instead of a message number.
TEST_F(MountTest, AMasterThatNeverAnswersIsNamed) {
  master().script().add(510, testbed::ScriptAction::goSilent(), testbed::FaultScript::kForever);
  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "daemon");
    ClientMount client(cluster(), {.foreground = foreground, .arguments = {"--master-connect-timeout=300ms"}});
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.process().wait(in(30s)), std::optional<int>(1)) << client.log();
    EXPECT_NE(client.log().find("[CRITICAL] Failed to initialize client: "), std::string::npos) << client.log();
    EXPECT_NE(client.log().find("caused by: master 127.0.0.1:" + std::to_string(cluster().masterPort()) +
                                " accepted the connection but sent no answer to message 510 within 300 milliseconds"
                                " (--master-connect-timeout)\n"),
              std::string::npos)
        << client.log();
    EXPECT_FALSE(isMounted(client.mountPoint()));
  }
}

// The FUSE option max_readahead is the mount's read-ahead in the kernel, larger than the kernel's
// default of 128 KiB included (which the kernel alone would cut to that default); without it the
// kernel's default stands. A reader who may not change the setting gets a WARNING instead.
TEST_F(MountTest, MaxReadaheadIsTheMountsReadAhead) {
  const bool privileged = ::geteuid() == 0;
  const std::vector<std::pair<std::vector<std::string>, long>> cases = {
      {{}, 128},
      {{"-o", "max_readahead=1048576"}, privileged ? 1024 : 128},
      {{"-o", "use_ino,max_readahead=262144,big_writes"}, privileged ? 256 : 128},
      {{"-o", "max_readahead=65536"}, 64},
  };
  for (const auto& [arguments, kib] : cases) {
    std::unique_ptr<ClientMount> client = mounted({.arguments = arguments});
    const std::string control =
        "/sys/class/bdi/0:" + std::to_string(fuseConnectionOf(client->mountPoint())) + "/read_ahead_kb";
    long setting = -1;
    std::ifstream(control) >> setting;
    EXPECT_EQ(setting, kib) << (arguments.empty() ? "no option" : arguments.back());
    EXPECT_EQ(client->log().find("Cannot set the kernel's read-ahead") == std::string::npos,
              privileged || kib != 128 || arguments.empty())
        << client->log();
    EXPECT_EQ(readAll(client->path("/plain/hello.txt")), cluster().seeded().at("/plain/hello.txt"));
  }
}

// The kernel lets as many reads ahead wait on the client as the mount says, more than its own
// default of 12 when the mount names none.
TEST_F(MountTest, MaxBackgroundIsTheMountsOrMoreThanTheKernels) {
  const std::vector<std::pair<std::vector<std::string>, long>> cases = {
      {{}, static_cast<long>(qar_fuse::kDefaultMaxBackground)},
      {{"-o", "max_background=20"}, 20},
  };
  for (const auto& [arguments, expected] : cases) {
    std::unique_ptr<ClientMount> client = mounted({.arguments = arguments});
    const std::string folder = fuseControlFolder(client->mountPoint());
    ASSERT_FALSE(folder.empty());
    long setting = -1;
    std::ifstream(folder + "/max_background") >> setting;
    EXPECT_EQ(setting, expected) << (arguments.empty() ? "no option" : arguments.back());
    EXPECT_EQ(readAll(client->path("/plain/hello.txt")), cluster().seeded().at("/plain/hello.txt"));
  }
}

// Every local user may read a process's arguments: a password given with -p is gone from them once
// the client has started, and the session it opened with it stands. A value given before it (the
// last one counts) goes too: it may be the password mistyped.
TEST_F(MountTest, APasswordOnTheCommandLineIsNotLeftInTheArguments) {
  const std::string password = cluster().options().password;
  const std::string mistyped = password + "-mistyped";
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"-p", mistyped, "-p", password}});
  ASSERT_TRUE(isMounted(client->mountPoint())) << client->log();
  const std::string arguments = readWholeFile("/proc/" + std::to_string(client->process().pid()) + "/cmdline");
  EXPECT_NE(arguments.find(std::string("-p\0", 3)), std::string::npos);
  EXPECT_EQ(arguments.find(password), std::string::npos);
  EXPECT_EQ(readAll(client->path("/plain/hello.txt")), cluster().seeded().at("/plain/hello.txt"));
}

// Failures before the mount: a daemon reports through its parent, which points at the log file;
// in the foreground the failure is logged where the log goes.
TEST_F(MountTest, ANonEmptyMountPointFailsTheStart) {
  for (bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "daemon");
    ClientMount::Options options;
    options.foreground = foreground;
    options.nonEmptyMountPoint = true;
    ClientMount used(cluster(), options);
    const std::string logFile = used.dir() + "/daemon.log";
    if (!foreground) used.addArguments({"--log-file", logFile});
    ASSERT_TRUE(used.start());
    EXPECT_EQ(used.process().wait(in(30s)), std::optional<int>(1)) << used.log();
    EXPECT_NE(used.log().find("fuse: mountpoint is not empty"), std::string::npos) << used.log();
    if (foreground) {
      EXPECT_NE(used.log().find("[CRITICAL] Failed to initialize client: failed to mount FUSE mountpoint"),
                std::string::npos)
          << used.log();
    } else {
      EXPECT_NE(used.log().find("Failed to initialize client; see the log file '" + logFile + "' for details.\n"),
                std::string::npos)
          << used.log();
      EXPECT_NE(readWholeFile(logFile).find("[CRITICAL] Failed to initialize client: failed to mount FUSE mountpoint"),
                std::string::npos);
    }
    EXPECT_FALSE(isMounted(used.mountPoint()));
  }
}

// The kernel gives the root the mount point's type and fails every call on a root of another
// type: such a start fails, naming both, with nothing left mounted. A file mounted on a file is
// served.
TEST_F(MountTest, ARootOfAnotherTypeThanTheMountPointFailsTheStart) {
  struct Case {
    bool fileMountPoint;
    std::vector<std::string> arguments;
    std::string failure;  // "" for a mount that serves
  };
  const std::vector<Case> cases = {
      {true, {}, "is a regular file but the folder mounted, '/', is a directory"},
      {false, {"-S", "/plain/hello.txt"}, "is a directory but the folder mounted, '/plain/hello.txt', is a regular file"},
      {true, {"-S", "/plain/hello.txt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ClientMount client(cluster(), {.foreground = false, .arguments = c.arguments, .fileMountPoint = c.fileMountPoint});
    ASSERT_TRUE(client.start());
    const std::optional<int> status = client.process().wait(in(30s));
    if (!c.failure.empty()) {
      EXPECT_EQ(status, std::optional<int>(1)) << client.log();
      EXPECT_NE(client.log().find("mount point '" + client.mountPoint() + "' " + c.failure), std::string::npos)
          << client.log();
      EXPECT_FALSE(isMounted(client.mountPoint()));
      continue;
    }
    ASSERT_EQ(status, std::optional<int>(0)) << client.log();
    ASSERT_TRUE(client.waitForMount(in(30s))) << client.log();
    EXPECT_EQ(readAll(client.mountPoint()), cluster().seeded().at("/plain/hello.txt"));
  }
}

// The FUSE connection breaks while the client is still being built (its registration is held up at
// the master): the loop ends by itself without the kernel's init, which is a failure. (An unmount or
// a stop signal there is an end asked for: mount_linux_user_test.cc.)
TEST_F(MountTest, ALoopEndingBeforeInitIsAFailure) {
  master().script().add(kRegisterClient, testbed::ScriptAction::delayed(3000ms));
  ClientMount client(cluster(), {});
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(client.waitForMount(in(20s))) << client.log();
  abortConnection(client.mountPoint());
  EXPECT_EQ(client.process().wait(in(30s)), std::optional<int>(1)) << client.log();
  EXPECT_NE(client.log().find("[CRITICAL] An internal FUSE error has occurred; check that mount point " +
                              client.mountPoint() + " is empty."),
            std::string::npos)
      << client.log();
}

// Each stop signal ends the loop, unmounts, and closes the session at the master once. The close
// form gets no answer, so it may reach the master after the client has gone.
TEST_F(MountTest, StopSignalsUnmountCleanly) {
  auto closeForms = [](const std::vector<testbed::LoggedPacket>& packets) {
    return std::count_if(packets.begin(), packets.end(), [](const testbed::LoggedPacket& logged) {
      return logged.packet.type == kRegisterClient && logged.packet.packetVersion() == kCloseForm;
    });
  };
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const auto closedBefore = closeForms(master().log().all());
    std::unique_ptr<ClientMount> client = mounted();
    client->process().signal(signal);
    EXPECT_EQ(client->process().wait(in(30s)), std::optional<int>(0)) << client->log();
    EXPECT_FALSE(isMounted(client->mountPoint()));
    EXPECT_TRUE(master().log().waitFor(
        [&](const std::vector<testbed::LoggedPacket>& packets) { return closeForms(packets) > closedBefore; }, 10s));
    EXPECT_EQ(closeForms(master().log().all()), closedBefore + 1);
  }
}

// A master that refuses both the reclaim of the old session and a new one: the client unmounts
// itself, as a SIGTERM would have it.
TEST_F(MountTest, ALostSessionUnmountsTheClient) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string password = cluster().options().password;
  master().sessions().forgetAll();
  master().updateOptions([](testbed::TestMasterOptions& o) { o.password = "changed"; });
  master().closeAllConnections();
  const std::optional<int> status = client->process().wait(in(30s));
  master().updateOptions([&password](testbed::TestMasterOptions& o) { o.password = password; });
  EXPECT_EQ(status, std::optional<int>(0)) << client->log();
  EXPECT_FALSE(isMounted(client->mountPoint()));
  EXPECT_NE(client->log().find("[ERROR] Could not reclaim the old session or acquire a new one. Unmounting."),
            std::string::npos)
      << client->log();
}

// ---- The namespace. ----

TEST_F(MountTest, NamespaceCallsReachTheVolume) {
  std::unique_ptr<ClientMount> client =
      mounted({.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes"}});
  const std::string d = client->path("/plain/ns");
  ASSERT_EQ(::mkdir(d.c_str(), 0750), 0) << std::strerror(errno);
  ASSERT_TRUE(writeAll(d + "/a", pattern(10, 1)));
  struct stat a {};
  ASSERT_EQ(::stat((d + "/a").c_str(), &a), 0);
  EXPECT_EQ(a.st_size, 10);
  EXPECT_TRUE(S_ISREG(a.st_mode));
  EXPECT_EQ(list(d), (std::set<std::string>{".", "..", "a"}));

  ASSERT_EQ(::rename((d + "/a").c_str(), (d + "/b").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(list(d), (std::set<std::string>{".", "..", "b"}));
  ASSERT_EQ(::symlink("b", (d + "/s").c_str()), 0) << std::strerror(errno);
  char target[16] = {};
  EXPECT_EQ(::readlink((d + "/s").c_str(), target, sizeof(target)), 1);
  EXPECT_STREQ(target, "b");
  ASSERT_EQ(::link((d + "/b").c_str(), (d + "/h").c_str()), 0) << std::strerror(errno);
  struct stat b {
  }, h{};
  ASSERT_EQ(::stat((d + "/b").c_str(), &b), 0);
  ASSERT_EQ(::stat((d + "/h").c_str(), &h), 0);
  EXPECT_EQ(b.st_ino, h.st_ino);
  EXPECT_EQ(h.st_nlink, 2u);

  ASSERT_EQ(::chmod((d + "/b").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::chown((d + "/b").c_str(), 1234, 5678), 0) << std::strerror(errno);
  const struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/b").c_str(), times, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::stat((d + "/b").c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(b.st_uid, 1234u);
  EXPECT_EQ(b.st_gid, 5678u);
  EXPECT_EQ(b.st_mtime, 2000000);

  EXPECT_EQ(::rmdir(d.c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  for (const char* name : {"/b", "/h", "/s"}) EXPECT_EQ(::unlink((d + name).c_str()), 0) << name;
  EXPECT_EQ(::rmdir(d.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::stat(d.c_str(), &a), -1);
  EXPECT_EQ(errno, ENOENT);
}

// touch sets both times to now (the mask's "now" bits with time fields of 0); a file whose times
// were set while its data was still on the way (cp -p, tar, rsync -t) keeps them once written.
TEST_F(MountTest, TouchSetsNowAndTimesSetDuringAWriteStay) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string touched = client->path("/plain/touched");
  ASSERT_TRUE(writeAll(touched, pattern(10, 2)));
  const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), old, 0), 0) << std::strerror(errno);
  const time_t before = ::time(nullptr);
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), nullptr, 0), 0) << std::strerror(errno);
  struct stat status {};
  ASSERT_EQ(::stat(touched.c_str(), &status), 0);
  EXPECT_GE(status.st_mtime, before);
  EXPECT_GE(status.st_atime, before);

  const std::string copied = client->path("/plain/copied");
  const int fd = ::open(copied.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<uint8_t> bytes = pattern(100000, 3);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const struct timespec kept[2] = {{1500000, 0}, {1234567, 0}};
  EXPECT_EQ(::futimens(fd, kept), 0) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0);
  testbed::TestNamespace& files = cluster().world().files();
  uint32_t inode = 0;
  ASSERT_EQ(files.lookup(testbed::TestNamespace::kRootInode, "plain/copied", false, inode), testbed::ns_status::kOk);
  testbed::NodeAttributes attributes;
  ASSERT_EQ(files.attributes(inode, attributes), testbed::ns_status::kOk);
  EXPECT_EQ(attributes.length, bytes.size());
  EXPECT_EQ(attributes.mtime, 1234567u);
  ASSERT_EQ(::stat(copied.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1234567);
  for (const std::string& path : {touched, copied}) EXPECT_EQ(::unlink(path.c_str()), 0) << path;
}

// With allow_other (and no default_permissions) the kernel leaves permissions to the file system:
// another user gets what the mode bits give him at the master, and nothing more.
TEST_F(MountTest, AnotherUserGetsWhatTheModeBitsGive) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a command as uid 65534";
  std::unique_ptr<ClientMount> client = mounted({.allowOther = true});
  const std::string secret = client->path("/perm-secret");
  const std::string open = client->path("/perm-open");
  for (const auto& [path, mode, text] : {std::tuple{secret, 0600, "secret\n"}, std::tuple{open, 0644, "public\n"}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ASSERT_EQ(::close(fd), 0);
  }
  struct Case {
    std::string command;
    bool succeeds;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"cat " + secret, false, ""},
      {"cat " + open, true, "public\n"},
      {"echo more >> " + open, false, ""},
      {"echo more >> " + secret, false, ""},
  };
  const std::string output = client->dir() + "/nobody.out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::optional<CommandResult> result = runAsNobody(c.command, output, in(20s));
    ASSERT_TRUE(result) << "the command did not end";
    if (c.succeeds) {
      EXPECT_EQ(result->status, 0) << result->output;
      EXPECT_EQ(result->output, c.shown);
    } else {
      EXPECT_NE(result->status, 0) << result->output;
      EXPECT_NE(result->output.find("Permission denied"), std::string::npos) << result->output;
    }
  }
  // The owner still reads and writes what the other user could not.
  const std::vector<uint8_t> secretBytes = readAll(secret);
  EXPECT_EQ(std::string(secretBytes.begin(), secretBytes.end()), "secret\n");
  for (const std::string& path : {secret, open}) EXPECT_EQ(::unlink(path.c_str()), 0) << path;
}

// Root's lookups and listings inside his 0700 folder stay his: another user's lookup of a name in it
// goes to the master, which refuses him, however long the client keeps root's answers. The kernel
// keeps no entry of its own here (entry_timeout=0).
TEST_F(MountTest, AnotherUserGetsNothingRootFoundInAFolderClosedToHim) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a command as uid 65534";
  std::unique_ptr<ClientMount> client =
      mounted({.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes", "-o",
                             "entry_timeout=0,attr_timeout=0,negative_timeout=0"},
               .allowOther = true});
  const std::string top = client->path("/closed-to-others");
  const std::string pub = top + "/pub";
  const std::string secret = top + "/secret";
  const std::string doc = pub + "/doc";
  const std::string planted = pub + "/planted";
  const std::string link = top + "/link";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(pub.c_str(), 0777), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(pub.c_str(), 0777), 0) << std::strerror(errno);
  for (const auto& [path, mode, text] : {std::tuple{secret, 0644, "secret\n"}, std::tuple{doc, 0666, "root's data\n"}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::symlink("secret", link.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(top.c_str(), 0700), 0) << std::strerror(errno);
  auto listAsRoot = [](const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    ASSERT_NE(listing, nullptr) << directory << ": " << std::strerror(errno);
    size_t names = 0;
    while (::readdir(listing) != nullptr) ++names;
    ::closedir(listing);
    EXPECT_GT(names, 2u) << directory;
  };
  const std::string output = client->dir() + "/nobody.out";
  for (const std::string& command :
       {"cat " + secret, "echo x > " + doc, "echo planted > " + planted, "ls " + pub, "cat " + link}) {
    SCOPED_TRACE(command);
    for (const std::string& directory : {top, pub}) ASSERT_NO_FATAL_FAILURE(listAsRoot(directory));
    const std::optional<CommandResult> result = runAsNobody(command, output, in(20s));
    ASSERT_TRUE(result) << "the command did not end";
    EXPECT_NE(result->status, 0) << result->output;
    EXPECT_NE(result->output.find("Permission denied"), std::string::npos) << result->output;
  }
  for (const auto& [path, text] : {std::pair{secret, "secret\n"}, std::pair{doc, "root's data\n"}}) {
    const std::vector<uint8_t> bytes = readAll(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text) << path;
  }
  struct stat status {};
  EXPECT_NE(::lstat(planted.c_str(), &status), 0) << planted;
  for (const std::string& path : {secret, doc, link}) EXPECT_EQ(::unlink(path.c_str()), 0) << path;
  for (const std::string& path : {pub, top}) EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
}

// What the master must do for the calls below to behave as POSIX says through this mount: with
// allow_other and no default_permissions the kernel leaves every check to the file system, and
// with every cache off what stat shows is what the master holds.
class MountSemanticsTest : public MountTest {
 protected:
  // Undoes a change of the shared cluster's model when the test ends, however it ends.
  struct Undo {
    std::function<void()> undo;
    ~Undo() { undo(); }
  };

  std::unique_ptr<ClientMount> mountedWithoutCaches() {
    return mounted({.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes",
                                  "--file-attributes-cache-timeout=0s", "-o",
                                  "entry_timeout=0,attr_timeout=0,negative_timeout=0"},
                    .allowOther = true});
  }
  static struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return status;
  }
  static void makeFile(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << std::strerror(errno);
  }
  // Runs `command` through sh as uid 65534, FILE standing for `file`, and expects it to succeed or
  // fail.
  static void runAsNobodyOn(const ClientMount& client, std::string command, const std::string& file,
                            bool succeeds) {
    command.replace(command.find("FILE"), 4, file);
    const std::optional<CommandResult> result = runAsNobody(command, client.dir() + "/nobody.out", in(20s));
    ASSERT_TRUE(result) << "the command did not end";
    EXPECT_EQ(result->status == 0, succeeds) << result->output;
  }
};

// Each change stamps the times of the directories it changes, of the node it links or moves, and
// of a node that keeps other names when one of them goes (pjdfstest's link, unlink and rename
// cases). The master's clock is the test's: every case starts from a/f (also b/g) and a/x made at
// kBefore, and changes at kAfter.
TEST_F(MountSemanticsTest, ChangesStampTheTimesOfWhatTheyChange) {
  constexpr time_t kBefore = 1000000;
  constexpr time_t kAfter = 2000000;
  std::unique_ptr<ClientMount> client = mountedWithoutCaches();
  testbed::TestNamespace& files = cluster().world().files();
  std::atomic<uint32_t> clock{kBefore};
  files.setTimeSource([&clock] { return clock.load(); });
  const Undo undo{[&files] { files.setTimeSource(nullptr); }};
  struct Case {
    const char* what;
    std::function<int(const std::string& top)> change;
    // Path below the case's folder -> "" untouched, "c" its change time, "mc" both.
    std::vector<std::pair<std::string, std::string>> stamped;
  };
  const std::vector<Case> cases = {
      {"link", [](const std::string& t) { return ::link((t + "/a/x").c_str(), (t + "/b/y").c_str()); }, {{"a", ""}, {"b", "mc"}, {"b/y", "c"}, {"a/f", ""}}},
      {"unlink of one name of two", [](const std::string& t) { return ::unlink((t + "/a/f").c_str()); }, {{"a", "mc"}, {"b", ""}, {"b/g", "c"}, {"a/x", ""}}},
      {"rename over a name of a file with two",
       [](const std::string& t) { return ::rename((t + "/a/x").c_str(), (t + "/b/g").c_str()); },
       {{"a", "mc"}, {"b", "mc"}, {"a/f", "c"}, {"b/g", "c"}}},
      {"rename across folders",
       [](const std::string& t) { return ::rename((t + "/a/x").c_str(), (t + "/b/x").c_str()); },
       {{"a", "mc"}, {"b", "mc"}, {"b/x", "c"}, {"a/f", ""}}},
      {"mkdir", [](const std::string& t) { return ::mkdir((t + "/a/d").c_str(), 0755); }, {{"a", "mc"}, {"b", ""}, {"a/d", "mc"}}},
      {"rmdir", [](const std::string& t) { return ::rmdir((t + "/e").c_str()); }, {{"", "mc"}, {"a", ""}}},
      {"symlink", [](const std::string& t) { return ::symlink("x", (t + "/b/s").c_str()); }, {{"a", ""}, {"b", "mc"}}},
      {"mknod of a FIFO", [](const std::string& t) { return ::mkfifo((t + "/a/p").c_str(), 0644); }, {{"a", "mc"}, {"b", ""}, {"a/p", "mc"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string top = client->path("/times-" + std::to_string(i));
    clock = kBefore;
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << std::strerror(errno);
    for (const char* folder : {"/a", "/b", "/e"}) ASSERT_EQ(::mkdir((top + folder).c_str(), 0755), 0);
    for (const char* file : {"/a/f", "/a/x"}) ASSERT_NO_FATAL_FAILURE(makeFile(top + file, 0644, 0, 0));
    ASSERT_EQ(::link((top + "/a/f").c_str(), (top + "/b/g").c_str()), 0) << std::strerror(errno);
    clock = kAfter;
    ASSERT_EQ(c.change(top), 0) << std::strerror(errno);
    for (const auto& [path, times] : c.stamped) {
      SCOPED_TRACE("/" + path);
      const struct stat status = statusOf(path.empty() ? top : top + "/" + path);
      EXPECT_EQ(status.st_mtime, times == "mc" ? kAfter : kBefore);
      EXPECT_EQ(status.st_ctime, times.empty() ? kBefore : kAfter);
    }
  }
}

// A write or a truncation by someone other than the owner makes the kernel ask for the file's
// set-user-id and set-group-id bits to go (a setattr of the mode less them): the call succeeds and
// the bits go. Any other change of the mode stays the owner's (pjdfstest's chmod/12.t).
TEST_F(MountSemanticsTest, AWriteByAnotherUserTakesTheSetIdBitsAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a command as uid 65534";
  std::unique_ptr<ClientMount> client = mountedWithoutCaches();
  struct Case {
    const char* what;
    mode_t mode;
    std::string command;  // FILE stands for the file's path
    bool succeeds;
    mode_t after;
  };
  const std::vector<Case> cases = {
      {"a write, set-user-id", 04777, "printf x >> FILE", true, 0777},
      {"a write, set-group-id", 02777, "printf x >> FILE", true, 0777},
      {"a write, both", 06777, "printf x >> FILE", true, 0777},
      {"a truncation, both", 06777, "truncate -s 0 FILE", true, 0777},
      {"a change of other bits", 06777, "chmod 0755 FILE", false, 06777},
      {"a write without the right to write", 06755, "printf x >> FILE", false, 06755},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string file = client->path("/set-id-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(makeFile(file, c.mode, 0, 0));
    ASSERT_EQ(statusOf(file).st_mode & 07777, c.mode);
    ASSERT_NO_FATAL_FAILURE(runAsNobodyOn(*client, c.command, file, c.succeeds));
    EXPECT_EQ(statusOf(file).st_mode & 07777, c.after);
  }
}

// With allow_other and no default_permissions the kernel leaves these checks to the file system
// too: another user may not tag root's file that he may only read, nor pin root's file under a name
// of his in a sticky folder unless he may read and write it; the refusals reach him with the errno
// a local file system gives (EACCES for the mode bits, EPERM for what is root's or the owner's),
// and nothing changes.
TEST_F(MountSemanticsTest, AnotherUserMayNotTagNorPinRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as uid 65534";
  std::unique_ptr<ClientMount> client = mountedWithoutCaches();
  const std::string top = client->path("/tag-and-pin");
  const std::string sticky = top + "/sticky";
  const std::string readable = top + "/readable";
  const std::string secret = top + "/secret";
  const std::string writable = top + "/writable";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(makeFile(readable, 0644, 0, 0));
  ASSERT_NO_FATAL_FAILURE(makeFile(secret, 0600, 0, 0));
  ASSERT_NO_FATAL_FAILURE(makeFile(writable, 0666, 0, 0));
  ASSERT_EQ(::setxattr(readable.c_str(), "user.kept", "root's", 6, 0), 0) << std::strerror(errno);
  auto set = [](const std::string& path, const char* name) {
    return [=] { return ::setxattr(path.c_str(), name, "nobody", 6, 0); };
  };
  auto link = [](const std::string& from, const std::string& to) {
    return [=] { return ::link(from.c_str(), to.c_str()); };
  };
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;  // 0: succeeds
  };
  const Case cases[] = {
      {"sets user.* on a 0644 file", set(readable, "user.other"), EACCES},
      {"removes user.* of a 0644 file", [&] { return ::removexattr(readable.c_str(), "user.kept"); }, EACCES},
      {"sets trusted.* on a 0666 file", set(writable, "trusted.other"), EPERM},
      {"sets user.* on a 0666 file", set(writable, "user.writer"), 0},
      {"links a 0600 file into a sticky folder", link(secret, sticky + "/pinned-secret"), EPERM},
      {"links a 0644 file into a sticky folder", link(readable, sticky + "/pinned-readable"), EPERM},
      {"links a 0666 file into a sticky folder", link(writable, sticky + "/pinned-writable"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int error = errnoAsNobody(c.call);
    EXPECT_EQ(error, c.error) << std::strerror(error);
  }
  auto names = [](const std::string& path) {
    std::string list(256, '\0');
    const ssize_t length = ::listxattr(path.c_str(), list.data(), list.size());
    EXPECT_GE(length, 0) << path << ": " << std::strerror(errno);
    list.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return list;
  };
  EXPECT_EQ(names(readable), std::string("user.kept\0", 10));
  EXPECT_EQ(names(writable), std::string("user.writer\0", 12));
  EXPECT_EQ(statusOf(secret).st_nlink, 1u);
  EXPECT_EQ(statusOf(writable).st_nlink, 2u);
  struct stat status {};
  for (const char* pinned : {"/pinned-secret", "/pinned-readable"}) {
    EXPECT_NE(::lstat((sticky + pinned).c_str(), &status), 0) << pinned;
  }
  // Root, and so the owner here, may do all that was refused.
  EXPECT_EQ(::link(secret.c_str(), (sticky + "/root-secret").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::removexattr(readable.c_str(), "user.kept"), 0) << std::strerror(errno);
  EXPECT_EQ(::setxattr(writable.c_str(), "trusted.root", "r", 1, 0), 0) << std::strerror(errno);
  for (const std::string& path : {sticky + "/root-secret", sticky + "/pinned-writable", readable, secret, writable}) {
    EXPECT_EQ(::unlink(path.c_str()), 0) << path;
  }
  for (const std::string& path : {sticky, top}) EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
}

// Reading tags follows Linux too: another user reads user.* only where he may read the file, never
// sees trusted.*, and lists the names of files he may not read. With the client's caches on, what
// root read before answers nobody else.
TEST_F(MountSemanticsTest, AnotherUserReadsOnlyTheTagsHeMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as uid 65534";
  std::unique_ptr<ClientMount> client =
      mounted({.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes"}, .allowOther = true});
  const std::string top = client->path("/tag-reading");
  const std::string readable = top + "/readable";
  const std::string secret = top + "/secret";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(makeFile(readable, 0644, 0, 0));
  ASSERT_NO_FATAL_FAILURE(makeFile(secret, 0600, 0, 0));
  for (const std::string& path : {readable, secret}) {
    ASSERT_EQ(::setxattr(path.c_str(), "user.kept", "kept", 4, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(path.c_str(), "trusted.root", "root", 4, 0), 0) << std::strerror(errno);
  }
  auto value = [](const std::string& path, const char* name) {
    std::string bytes(16, '\0');
    const ssize_t length = ::getxattr(path.c_str(), name, bytes.data(), bytes.size());
    bytes.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return std::make_pair(length < 0 ? errno : 0, bytes);
  };
  auto names = [](const std::string& path) {
    std::string list(256, '\0');
    const ssize_t length = ::listxattr(path.c_str(), list.data(), list.size());
    list.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return std::make_pair(length < 0 ? errno : 0, list);
  };
  // Root's reads come first, so that a cache not kept per user would answer the others.
  for (const std::string& path : {readable, secret}) {
    EXPECT_EQ(value(path, "user.kept"), std::make_pair(0, std::string("kept"))) << path;
    EXPECT_EQ(value(path, "trusted.root"), std::make_pair(0, std::string("root"))) << path;
    EXPECT_EQ(names(path), std::make_pair(0, std::string("trusted.root\0user.kept\0", 23))) << path;
  }
  struct Case {
    const char* what;
    std::function<std::pair<int, std::string>()> call;
    std::pair<int, std::string> expected;
  };
  const Case cases[] = {
      {"user.* of a 0644 file", [&] { return value(readable, "user.kept"); }, {0, "kept"}},
      {"user.* of a 0600 file", [&] { return value(secret, "user.kept"); }, {EACCES, ""}},
      {"trusted.* of a 0644 file", [&] { return value(readable, "trusted.root"); }, {ENODATA, ""}},
      {"the names of a 0644 file", [&] { return names(readable); }, {0, std::string("user.kept\0", 10)}},
      {"the names of a 0600 file", [&] { return names(secret); }, {0, std::string("user.kept\0", 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::pair<int, std::string> got;
    EXPECT_EQ(errnoAsNobody([&] {
                got = c.call();
                return 0;
              }),
              0);
    EXPECT_EQ(got, c.expected) << std::strerror(got.first);
  }
  for (const std::string& path : {readable, secret}) EXPECT_EQ(::unlink(path.c_str()), 0) << path;
  EXPECT_EQ(::rmdir(top.c_str()), 0);
}

// The master's user database puts uid 65534 in group 65533 too (a request carries one gid): the
// owner may give his file that group, not one he is not in (pjdfstest's chown cases).
TEST_F(MountSemanticsTest, TheOwnerGivesHisFileAnyGroupHeIsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a command as uid 65534";
  std::unique_ptr<ClientMount> client = mountedWithoutCaches();
  testbed::TestNamespace& files = cluster().world().files();
  files.setUserGroupSource([](uint32_t uid) {
    return uid == 65534 ? std::vector<uint32_t>{65533} : std::vector<uint32_t>{};
  });
  const Undo undo{[&files] { files.setUserGroupSource(testbed::hostGroupsOf); }};
  struct Case {
    const char* what;
    uid_t owner;
    std::string command;
    bool succeeds;
    gid_t after;
  };
  const std::vector<Case> cases = {
      {"a group of his", 65534, "chgrp 65533 FILE", true, 65533},
      {"his request's group", 65534, "chgrp 65534 FILE", true, 65534},
      {"a group he is not in", 65534, "chgrp 65532 FILE", false, 65535},
      {"a group of his on a file of another", 65535, "chgrp 65533 FILE", false, 65535},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string file = client->path("/groups-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(makeFile(file, 0644, c.owner, 65535));
    ASSERT_NO_FATAL_FAILURE(runAsNobodyOn(*client, c.command, file, c.succeeds));
    EXPECT_EQ(statusOf(file).st_gid, c.after);
  }
}

TEST_F(MountTest, StatvfsReportsTheWholeVolume) {
  std::unique_ptr<ClientMount> client = mounted();
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(client->mountPoint().c_str(), &volume), 0);
  EXPECT_EQ(static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize, cluster().options().volumeSize);
  EXPECT_GT(volume.f_bfree, 0u);
}

// Another client's create and delete show through the mount at once, once this client has handled
// the master's notification of them. The kernel keeps nothing of its own (time-outs 0), so what is
// tried is the client's caches; the kernel's default 1 s caches would add a delay that nothing
// signals. The client answers its first notification, after dropping its caches, with a warning
// that this FUSE library cannot pass it on: the event each fresh mount below waits for.
TEST_F(MountTest, AnotherClientsChangesShowThroughTheMount) {
  // The line after the notice's handling is at DEBUG: the start-up line tells the kernel's bounds.
  const ClientMount::Options kernelKeepsNothing{
      .arguments = {"--min-log-severity=debug", "-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"}};
  const std::string handled = "Metadata change notification arrived, but ";
  testbed::TestNamespace& files = cluster().world().files();
  uint32_t plain = 0;
  ASSERT_EQ(files.lookup(testbed::TestNamespace::kRootInode, "plain", false, plain), testbed::ns_status::kOk);
  const std::string name = "other";
  struct stat status {};
  {
    SCOPED_TRACE("create");
    std::unique_ptr<ClientMount> client = mounted(kernelKeepsNothing);
    const std::string path = client->path("/plain/" + name);
    ASSERT_EQ(::stat(path.c_str(), &status), -1) << "the client now holds the name's absence";
    uint32_t inode = 0;
    ASSERT_EQ(files.create(plain, name, 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
    ASSERT_TRUE(client->waitForLog(handled, in(30s))) << client->log();
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << std::strerror(errno);
  }
  {
    SCOPED_TRACE("delete");
    std::unique_ptr<ClientMount> client = mounted(kernelKeepsNothing);
    const std::string path = client->path("/plain/" + name);
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << "the client now holds the file's attributes";
    ASSERT_EQ(files.unlink(plain, name, false), testbed::ns_status::kOk);
    ASSERT_TRUE(client->waitForLog(handled, in(30s))) << client->log();
    EXPECT_EQ(::stat(path.c_str(), &status), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// ---- Data. ----

// What one client writes (across chunk boundaries, or a few bytes of one block), a fresh client
// reads back from the chunkservers.
TEST_F(MountTest, WrittenFilesReadBackThroughAnotherClient) {
  for (const std::string directory : {"plain", "ec"}) {
    for (size_t size : {size_t{(5u << 20) / 2 + 12345}, size_t{32}}) {
      SCOPED_TRACE(directory + " " + std::to_string(size));
      const std::vector<uint8_t> bytes = pattern(size, directory.size());
      const std::string inside = "/" + directory + "/written.bin";
      {
        std::unique_ptr<ClientMount> writer = mounted();
        ASSERT_TRUE(writeAll(writer->path(inside), bytes)) << std::strerror(errno);
      }
      std::unique_ptr<ClientMount> reader = mounted();
      struct stat status {};
      ASSERT_EQ(::stat(reader->path(inside).c_str(), &status), 0);
      EXPECT_EQ(static_cast<size_t>(status.st_size), bytes.size());
      EXPECT_TRUE(readAll(reader->path(inside)) == bytes) << reader->log();
      EXPECT_EQ(::unlink(reader->path(inside).c_str()), 0);
    }
  }
}

// Close-to-open between two mounts: after A's fsync and close, or its close alone with
// flush-on-close, B's next open and read give A's length and bytes at once, for a file B had read and
// cached before. B's kernel keeps no attributes of its own (time-outs 0), so that what is tried is
// the client's caches; with the kernel's default 1 s the kernel's own copy may be that old.
TEST_F(MountTest, AnOpenAfterAnotherMountsCloseSeesItsLengthAndBytes) {
  std::unique_ptr<ClientMount> a = mounted({.arguments = {"--flush-on-close=yes"}});
  std::unique_ptr<ClientMount> b = mounted({.arguments = {"-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"}});
  struct Case {
    const char* directory;
    size_t before;
    size_t after;
    bool fsync;
  };
  const Case cases[] = {{"plain", 3'000, 70'000, true}, {"plain", 100'000, 50, true}, {"ec", 3'000, 70'000, true}, {"ec", 100'000, 50, true}, {"plain", 3'000, 70'000, false}, {"ec", 100'000, 50, false}};
  for (const Case& c : cases) {
    const auto number = static_cast<unsigned>(&c - cases);
    const std::string inside = "/" + std::string(c.directory) + "/close-to-open-" + std::to_string(number) + ".bin";
    SCOPED_TRACE(inside);
    const std::vector<uint8_t> old = pattern(c.before, 2 * number);
    const std::vector<uint8_t> fresh = pattern(c.after, 2 * number + 1);
    ASSERT_TRUE(writeAll(a->path(inside), old)) << std::strerror(errno);
    ASSERT_TRUE(readAll(b->path(inside)) == old);
    struct stat status {};
    ASSERT_EQ(::stat(b->path(inside).c_str(), &status), 0);
    ASSERT_EQ(static_cast<size_t>(status.st_size), c.before);

    // A rewrites the file in place.
    const int fd = ::open(a->path(inside).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, fresh.data(), fresh.size(), 0), static_cast<ssize_t>(fresh.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(c.after)), 0);
    if (c.fsync) {
      EXPECT_EQ(::fsync(fd), 0);
    }
    ASSERT_EQ(::close(fd), 0);

    EXPECT_TRUE(readAll(b->path(inside)) == fresh) << b->log();
    ASSERT_EQ(::stat(b->path(inside).c_str(), &status), 0);
    EXPECT_EQ(static_cast<size_t>(status.st_size), c.after);
  }
}

// The names of a hard-linked file answer for the node: links, mode and owner change under every name
// whichever name they were changed through. The kernel keeps no attributes of its own here.
TEST_F(MountTest, EveryNameOfAHardLinkedFileShowsItsChanges) {
  std::unique_ptr<ClientMount> client =
      mounted({.arguments = {"--allow-changing-permissions=yes", "--show-real-owners=yes", "-o",
                             "entry_timeout=0,attr_timeout=0,negative_timeout=0"}});
  const std::string a = client->path("/plain/linked-a");
  const std::string b = client->path("/plain/linked-b");
  const std::string c = client->path("/plain/linked-c");
  ASSERT_TRUE(writeAll(a, pattern(10, 7)));
  auto statusOf = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
  };
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(statusOf(a).st_nlink, 2u);
  EXPECT_EQ(statusOf(b).st_nlink, 2u);
  ASSERT_EQ(::unlink(b.c_str()), 0);
  EXPECT_EQ(statusOf(a).st_nlink, 1u);
  ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);
  EXPECT_EQ(statusOf(a).st_nlink, 2u);
  ASSERT_EQ(::chmod(c.c_str(), 0600), 0);
  EXPECT_EQ(statusOf(a).st_mode & 07777, 0600u);
  ASSERT_EQ(::chown(c.c_str(), 4321, 8765), 0) << std::strerror(errno);
  EXPECT_EQ(statusOf(a).st_uid, 4321u);
  EXPECT_EQ(statusOf(a).st_gid, 8765u);
  EXPECT_EQ(::unlink(a.c_str()), 0);
  EXPECT_EQ(statusOf(c).st_nlink, 1u);
  EXPECT_EQ(::unlink(c.c_str()), 0);
}

// A data part's server is down: the stripe is rebuilt from parity.
TEST_F(MountTest, ErasureCodedReadWithOneChunkserverStopped) {
  cluster().world().chunkserver(2).stop();
  std::unique_ptr<ClientMount> client = mounted();
  const bool same = readAll(client->path("/ec/big.bin")) == cluster().seeded().at("/ec/big.bin");
  cluster().world().chunkserver(2).start();
  EXPECT_TRUE(same);
  EXPECT_TRUE(readAll(client->path("/plain/big.bin")) == cluster().seeded().at("/plain/big.bin"));
}

// Both copies of a file on silent chunkservers, and eleven programs cat it at once: each fails (at
// its open, in line for the file behind the first read, or at its read) within about one request
// time-out, not after those ahead of it. The kernel lets the readers of one page in one at a time,
// each with a read of its own, and asks again for a page whose read-ahead failed; those reads come
// within a moment of the one that ran out of time and fail at once. The bound is under two
// time-outs, so a cat that waited a whole time-out of its own after another fails the test. The
// slowest figure is reported.
TEST_F(MountTest, EveryCatOfAFileWithoutALiveCopyFailsWithinTheRequestTimeout) {
  using Steady = std::chrono::steady_clock;
  constexpr std::chrono::seconds kRequestTimeout{6};
  constexpr std::chrono::seconds kBound = kRequestTimeout + std::chrono::seconds(4);
  constexpr int kReaders = 11;
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"--request-timeout", "6s"}});
  const std::string path = client->path("/plain/hello.txt");
  struct stat attributes {};
  ASSERT_EQ(::stat(path.c_str(), &attributes), 0) << std::strerror(errno);
  ASSERT_EQ(attributes.st_size, 30);
  struct Resume {
    ~Resume() {
      for (size_t i : {0u, 1u}) cluster().pauseChunkserver(i, false);
    }
  } const resume;
  for (size_t i : {0u, 1u}) cluster().pauseChunkserver(i, true);
  struct Outcome {
    std::string failure;  // "open: <error>" or "read: <error>"; empty when the bytes came
    Steady::duration took;
  };
  std::vector<std::future<Outcome>> cats;
  for (int i = 0; i < kReaders; ++i) {
    // A hung read is ended by the mount's watchdog, which fails the test.
    cats.push_back(std::async(std::launch::async, [&path] {
      const Steady::time_point start = Steady::now();
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return Outcome{std::string("open: ") + std::strerror(errno), Steady::now() - start};
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      const std::string failure = n < 0 ? std::string("read: ") + std::strerror(errno) : "";
      ::close(fd);
      return Outcome{failure, Steady::now() - start};
    }));
  }
  Steady::duration slowest{};
  std::map<std::string, int> failures;
  for (std::future<Outcome>& cat : cats) {
    const Outcome outcome = cat.get();
    ++failures[outcome.failure];
    slowest = std::max(slowest, outcome.took);
  }
  for (const auto& [failure, count] : failures) {
    EXPECT_TRUE(failure == "open: Input/output error" || failure == "read: Input/output error")
        << count << " cats ended with \"" << failure << "\"";
  }
  const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  RecordProperty("slowest_failed_cat_ms", static_cast<int>(slowestMs));
  std::cout << "[ figure   ] slowest of " << kReaders << " failed cats: " << slowestMs << " ms (request time-out "
            << kRequestTimeout.count() << " s; " << failures["open: Input/output error"] << " failed at open)"
            << std::endl;
  EXPECT_LT(slowest, kBound) << client->log();
}

TEST_F(MountTest, ObjectStoreFilesRead) {
  if (!cluster().hasObjectStore()) {
    if (underCi()) FAIL() << testbed::MotoS3::missingText();
    GTEST_SKIP() << testbed::MotoS3::missingText();
  }
  std::unique_ptr<ClientMount> client = mounted();
  EXPECT_EQ(readAll(client->path("/s3/hello.txt")), cluster().seeded().at("/s3/hello.txt"));
}

// ---- Extended attributes. ----

TEST_F(MountTest, ExtendedAttributes) {
  // ACLs are served only to a client that may change permissions.
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"--allow-changing-permissions=yes"}});
  const std::string file = client->path("/plain/xattrs");
  ASSERT_TRUE(writeAll(file, pattern(3, 3)));
  struct Step {
    const char* value;
    int flags;
    int error;  // 0: success
  };
  const std::vector<Step> steps = {
      {"one", XATTR_REPLACE, ENODATA},
      {"one", XATTR_CREATE, 0},
      {"two", XATTR_CREATE, EEXIST},
      {"three", XATTR_REPLACE, 0},
      {"four", 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.value) + " " + std::to_string(step.flags));
    const int result = ::setxattr(file.c_str(), "user.k", step.value, std::strlen(step.value), step.flags);
    EXPECT_EQ(result == 0 ? 0 : errno, step.error);
  }
  char value[64] = {};
  ASSERT_EQ(::getxattr(file.c_str(), "user.k", value, sizeof(value)), 4);
  EXPECT_STREQ(value, "four");
  char names[256] = {};
  const ssize_t listed = ::listxattr(file.c_str(), names, sizeof(names));
  EXPECT_NE(std::string(names, std::max<ssize_t>(0, listed)).find("user.k"), std::string::npos);
  EXPECT_EQ(::removexattr(file.c_str(), "user.k"), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "user.k", value, sizeof(value)), -1);
  EXPECT_EQ(errno, ENODATA);

  EXPECT_GT(::getxattr(file.c_str(), "system.com.ostrel.clientversion", value, sizeof(value)), 0);
  EXPECT_EQ(::getxattr(file.c_str(), "security.capability", value, sizeof(value)), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  // An access ACL with a named user, as setfacl -m u:1234:r would set it (version 2, entries of
  // tag, permissions, id).
  const std::vector<uint8_t> acl = {2, 0, 0, 0,                              //
                                    0x01, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // user::rw-
                                    0x02, 0, 4, 0, 0xD2, 0x04, 0, 0,         // user:1234:r--
                                    0x04, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // group::r--
                                    0x10, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,   // mask::r--
                                    0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};  // other::---
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
  std::vector<uint8_t> read(128);
  const ssize_t size = ::getxattr(file.c_str(), "system.posix_acl_access", read.data(), read.size());
  ASSERT_GT(size, 0) << std::strerror(errno);
  read.resize(size);
  EXPECT_EQ(read, acl);
  EXPECT_EQ(::removexattr(file.c_str(), "system.posix_acl_access"), 0) << std::strerror(errno);
  EXPECT_EQ(::getxattr(file.c_str(), "system.posix_acl_access", read.data(), read.size()), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::unlink(file.c_str()), 0);
}

// ---- Locks. ----

// Whole-file locks between two open files: a conflict, then the holder's close releases.
TEST_F(MountTest, FlockConflictsAndReleaseOnClose) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string file = client->path("/plain/flocked");
  ASSERT_TRUE(writeAll(file, pattern(3, 4)));
  const size_t lockRequests = master().log().count(kLockFile);
  const int first = ::open(file.c_str(), O_RDWR);
  const int second = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(::flock(first, LOCK_EX), 0) << std::strerror(errno);
  EXPECT_EQ(::flock(second, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(first);
  // The kernel sends the release that drops the lock after close() has returned: a waiting request is
  // granted once the release has arrived.
  std::future<int> shared = std::async(std::launch::async, [second] {
    return ::flock(second, LOCK_SH) == 0 ? 0 : errno;
  });
  ASSERT_TRUE(test_deadline::isReadyInTime(shared, 10s)) << "the lock was not released";
  const int error = shared.get();
  EXPECT_EQ(error, 0) << std::strerror(error);
  ::close(second);
  EXPECT_GT(master().log().count(kLockFile), lockRequests);
}

// Runs `lock` on a descriptor of `file` of its own in another process while `holder` holds a lock
// there: the other process gets no lock while it is held, and the lock once closing `holder`
// releases it. The child closes its copy of `holder`: a whole-file lock belongs to the open file,
// which a copy of the descriptor would keep open. Closes `holder`.
void expectWaiterLocksOnceTheHolderCloses(const std::string& file, int holder, const std::function<bool(int)>& lock) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    ::close(holder);
    ::close(pipeFds[0]);
    const int fd = ::open(file.c_str(), O_RDWR);
    const char result = fd >= 0 && lock(fd) ? 'y' : 'n';
    if (::write(pipeFds[1], &result, 1) != 1) _exit(1);
    _exit(0);
  }
  ::close(pipeFds[1]);
  pollfd answer{pipeFds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 0), 0) << "the waiter got the lock while it was held";
  ::close(holder);
  char result = 0;
  EXPECT_EQ(::poll(&answer, 1, 20000), 1);
  EXPECT_EQ(::read(pipeFds[0], &result, 1), 1);
  EXPECT_EQ(result, 'y');
  ::close(pipeFds[0]);
  ::kill(waiter, SIGKILL);
  ::waitpid(waiter, nullptr, 0);
}

// flock(LOCK_EX) in another process waits for the holder and gets the lock once the holder's close
// releases it. The child closes the holder's descriptor it inherits: a whole-file lock belongs to
// the open file, which a copy of the descriptor would keep open.
TEST_F(MountTest, FlockWaitsInAnotherProcessUntilTheHolderCloses) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string file = client->path("/plain/flock-wait");
  ASSERT_TRUE(writeAll(file, pattern(3, 8)));
  const int holder = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0) << std::strerror(errno);
  expectWaiterLocksOnceTheHolderCloses(file, holder, [](int fd) { return ::flock(fd, LOCK_EX) == 0; });
}

// With distributed whole-file locks off the kernel keeps flock to itself.
TEST_F(MountTest, FlockStaysLocalWhenDistributedLocksAreOff) {
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"--enable-distributed-file-locks=no"}});
  const std::string file = client->path("/plain/local-flock");
  ASSERT_TRUE(writeAll(file, pattern(3, 5)));
  const size_t lockRequests = master().log().count(kLockFile);
  const int first = ::open(file.c_str(), O_RDWR);
  const int second = ::open(file.c_str(), O_RDWR);
  EXPECT_EQ(::flock(first, LOCK_EX), 0);
  EXPECT_EQ(::flock(second, LOCK_EX | LOCK_NB), -1);
  ::close(first);
  ::close(second);
  EXPECT_EQ(master().log().count(kLockFile), lockRequests);
}

// POSIX range locks between two processes: the other process sees the conflict through F_GETLK
// and F_SETLK, and gets the lock once the holder closes.
TEST_F(MountTest, RangeLocksBetweenProcesses) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string file = client->path("/plain/ranged");
  ASSERT_TRUE(writeAll(file, pattern(100, 6)));
  const int holder = ::open(file.c_str(), O_RDWR);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 10;
  range.l_len = 20;
  ASSERT_EQ(::fcntl(holder, F_SETLK, &range), 0) << std::strerror(errno);
  // The other process answers with bits: 1 F_GETLK saw the write lock, 2 F_SETLK was refused.
  auto otherProcess = [&]() -> int {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(file.c_str(), O_RDWR);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = 0;
      probe.l_len = 15;
      char bits = 0;
      if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_start == 10) bits |= 1;
      probe.l_type = F_WRLCK;
      probe.l_start = 0;
      probe.l_len = 15;
      if (::fcntl(fd, F_SETLK, &probe) == -1 && (errno == EAGAIN || errno == EACCES)) bits |= 2;
      if (::write(pipeFds[1], &bits, 1) != 1) _exit(1);
      _exit(0);
    }
    ::close(pipeFds[1]);
    pollfd answer{pipeFds[0], POLLIN, 0};
    char bits = -1;
    if (::poll(&answer, 1, 20000) != 1 || ::read(pipeFds[0], &bits, 1) != 1) bits = -1;
    ::close(pipeFds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return bits;
  };
  EXPECT_EQ(otherProcess(), 3);

  // F_SETLKW in the other process waits for the holder: no lock while the range is held, the lock
  // once the holder's close releases it.
  expectWaiterLocksOnceTheHolderCloses(file, holder, [](int fd) {
    struct flock wanted {};
    wanted.l_type = F_WRLCK;
    wanted.l_whence = SEEK_SET;
    wanted.l_start = 0;
    wanted.l_len = 15;
    return ::fcntl(fd, F_SETLKW, &wanted) == 0;
  });
  EXPECT_EQ(otherProcess(), 0);
}

// Two mounts append to one file in turns, each append as mail delivery makes it: open with
// O_APPEND, lock, write a line, fsync, unlock, close. Each writer opens its next descriptor before
// the other's append, so that only the lock's grant can tell it where the file ends now. Every
// line must be in the file once, in the order of the turns.
class AppendTurns {
 public:
  static constexpr int kAppendsEach = 8;
  static constexpr int kTurns = 2 * kAppendsEach;

  // Writer `writer`'s appends to `file` (its mount's path of the shared file); `lock` takes or
  // gives back the whole-file lock of a descriptor, true when it did.
  bool run(int writer, const std::string& file, const std::function<bool(int, bool)>& lock) {
    for (int turn = writer; turn < kTurns; turn += 2) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) return fail("open", turn);
      {
        std::unique_lock<std::mutex> guard(mutex_);
        ++opened_[writer];
        changed_.notify_all();
        // The other writer's next descriptor is open before this append: its open cannot know it.
        const int other = 1 - writer;
        const int otherOpensNeeded = turn + 1 < kTurns ? (turn + 1 - other) / 2 + 1 : 0;
        if (!changed_.wait_for(guard, test_deadline::kPatience,
                               [&] { return failed_ || (turn_ == turn && opened_[other] >= otherOpensNeeded); })) {
          return fail("waiting for the turn", turn);
        }
        if (failed_) return false;
      }
      const std::string text = line(turn);
      if (!lock(fd, true)) return fail("lock", turn);
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return fail("write", turn);
      if (::fsync(fd) != 0) return fail("fsync", turn);
      if (!lock(fd, false)) return fail("unlock", turn);
      if (::close(fd) != 0) return fail("close", turn);
      std::lock_guard<std::mutex> guard(mutex_);
      ++turn_;
      changed_.notify_all();
    }
    return true;
  }

  static std::string line(int turn) {
    return "mount " + std::string(1, static_cast<char>('A' + turn % 2)) + " line " + std::to_string(turn) + "\n";
  }
  static std::string expected() {
    std::string all;
    for (int turn = 0; turn < kTurns; ++turn) all += line(turn);
    return all;
  }
  std::string failure() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failure_;
  }

 private:
  bool fail(const char* what, int turn) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!failed_) failure_ = std::string(what) + " at turn " + std::to_string(turn) + ": " + std::strerror(errno);
    failed_ = true;
    changed_.notify_all();
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int turn_ = 0;
  int opened_[2] = {0, 0};
  bool failed_ = false;
  std::string failure_;
};

// How many of `expected`'s lines `text` holds.
size_t linesFound(const std::string& text, int turns) {
  size_t found = 0;
  for (int turn = 0; turn < turns; ++turn) found += text.find(AppendTurns::line(turn)) != std::string::npos;
  return found;
}

TEST_F(MountTest, AppendsUnderALockOnTwoMountsKeepEveryLine) {
  std::unique_ptr<ClientMount> a = mounted({.arguments = {"--flush-on-close=yes"}});
  std::unique_ptr<ClientMount> b = mounted({.arguments = {"--flush-on-close=yes"}});
  const std::function<bool(int, bool)> byFlock = [](int fd, bool take) {
    return ::flock(fd, take ? LOCK_EX : LOCK_UN) == 0;
  };
  const std::function<bool(int, bool)> byFcntl = [](int fd, bool take) {
    struct flock whole {};
    whole.l_type = take ? F_WRLCK : F_UNLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    return ::fcntl(fd, F_SETLKW, &whole) == 0;
  };
  const std::pair<const char*, const std::function<bool(int, bool)>*> cases[] = {{"flock", &byFlock},
                                                                                 {"fcntl", &byFcntl}};
  for (const auto& [name, lock] : cases) {
    SCOPED_TRACE(name);
    const std::string inside = std::string("/plain/mbox-") + name;
    ASSERT_TRUE(writeAll(a->path(inside), {})) << std::strerror(errno);
    AppendTurns turns;
    auto first = std::async(std::launch::async, [&] { return turns.run(0, a->path(inside), *lock); });
    auto second = std::async(std::launch::async, [&] { return turns.run(1, b->path(inside), *lock); });
    ASSERT_TRUE(test_deadline::isReadyInTime(first, 2 * test_deadline::kPatience));
    ASSERT_TRUE(test_deadline::isReadyInTime(second, 2 * test_deadline::kPatience));
    const bool firstDone = first.get();
    const bool secondDone = second.get();
    ASSERT_TRUE(firstDone && secondDone) << turns.failure();
    const std::vector<uint8_t> stored = readAll(a->path(inside));
    const std::string text(stored.begin(), stored.end());
    EXPECT_EQ(linesFound(text, AppendTurns::kTurns), static_cast<size_t>(AppendTurns::kTurns))
        << "lines in the file:\n"
        << text;
    EXPECT_EQ(text, AppendTurns::expected());
  }
}

// ---- Control files. ----

TEST_F(MountTest, ControlFilesArePresent) {
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"--block-files=/plain/hello.txt"}});
  for (const char* name : {"/.-master-connections", "/.-qos"}) {
    SCOPED_TRACE(name);
    struct stat status {};
    EXPECT_EQ(::stat(client->path(name).c_str(), &status), 0) << std::strerror(errno);
    std::ifstream in(client->path(name));
    EXPECT_TRUE(in.is_open());
  }
  const std::string connections = readWholeFile(client->path("/.-master-connections"));
  EXPECT_NE(connections.find(std::to_string(cluster().masterPort())), std::string::npos) << connections;
  struct stat status {};
  EXPECT_EQ(::stat(client->path("/plain/hello.txt").c_str(), &status), -1);
  EXPECT_EQ(errno, ENOENT);
  // A control path is never made or replaced (mkdir on one ends at the kernel, which sees it exist).
  EXPECT_EQ(::mkdir(client->path("/.-qos").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(writeAll(client->path("/plain/to-control"), pattern(1, 7)));
  EXPECT_EQ(::rename(client->path("/plain/to-control").c_str(), client->path("/.-qos").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::unlink(client->path("/plain/to-control").c_str()), 0);
}

// A write benchmark leaves a whole chunk of 'x' behind and its line in "/.-benchmark"; a read
// benchmark of that file follows it. While the file is open and flocked, the two tables show it.
TEST_F(MountTest, BenchmarkAndTableFilesServeTheRunningClient) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string results = client->path("/.-benchmark");
  const auto command = [&](const std::string& text) {
    return writeAll(results, std::vector<uint8_t>(text.begin(), text.end()));
  };
  // The client logs a result once it is listed in the file.
  const auto resultLogged = [&](const std::string& result) { return client->waitForLog(result, in(30s)); };
  ASSERT_TRUE(command("write_chunk /plain/bench\n")) << std::strerror(errno);
  ASSERT_TRUE(resultLogged("write_chunk succeeded: path=/plain/bench")) << client->log();
  const uint64_t chunkSize = uint64_t{1} << cluster().options().chunkSizeBits;
  std::string text = readWholeFile(results);
  EXPECT_EQ(text.rfind("write_chunk succeeded: path=/plain/bench, size=1 MiB, time_elapsed=", 0), 0u) << text;
  const std::vector<uint8_t> written = readAll(client->path("/plain/bench"));
  EXPECT_EQ(written.size(), chunkSize);
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](uint8_t c) { return c == 'x'; }));

  ASSERT_TRUE(command("read_stripes /plain/bench")) << std::strerror(errno);
  ASSERT_TRUE(resultLogged("read_stripes succeeded: path=/plain/bench")) << client->log();
  text = readWholeFile(results);
  EXPECT_NE(text.find("\nread_stripes succeeded: path=/plain/bench, size=1 MiB, time_elapsed="), std::string::npos)
      << text;

  const int fd = ::open(client->path("/plain/bench").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0) << std::strerror(errno);
  const std::string openFiles = readWholeFile(client->path("/.-open-files"));
  const std::string locks = readWholeFile(client->path("/.-locks"));
  ::close(fd);
  EXPECT_EQ(openFiles.rfind("descriptor  inode  mode", 0), 0u) << openFiles;
  EXPECT_NE(openFiles.find("RW"), std::string::npos) << openFiles;
  EXPECT_NE(openFiles.find("/plain/bench  \n"), std::string::npos) << openFiles;
  EXPECT_EQ(locks.rfind("Inode  ", 0), 0u) << locks;
  EXPECT_NE(locks.find("  sh "), std::string::npos) << locks;
  EXPECT_NE(locks.find("FLOCK"), std::string::npos) << locks;
  EXPECT_NE(locks.find("acquired"), std::string::npos) << locks;
  EXPECT_EQ(::unlink(client->path("/plain/bench").c_str()), 0);
}

// ---- Kernel invalidation. ----

// The FUSE library here cannot invalidate paths: the start-up says once, at INFO, how the kernel's
// caches are bounded instead, and notifications add no WARNING.
TEST_F(MountTest, KernelCacheBoundsAreToldAtStartUpNotAtNotifications) {
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"--min-log-severity=debug"}});
  testbed::TestNamespace& files = cluster().world().files();
  uint32_t plain = 0;
  ASSERT_EQ(files.lookup(testbed::TestNamespace::kRootInode, "plain", false, plain), testbed::ns_status::kOk);
  for (int i = 0; i < 5; ++i) {
    uint32_t inode = 0;
    ASSERT_EQ(files.create(plain, "notified-" + std::to_string(i), 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
  }
  // The first notice reached the kernel's side: it says, at DEBUG only, that it goes no further.
  const std::string unsupported = "does not support fuse_invalidate_path";
  EXPECT_TRUE(client->waitForLog(unsupported, in(10s))) << client->log();
  for (int i = 0; i < 5; ++i) files.unlink(plain, "notified-" + std::to_string(i), false);
  const std::string log = client->log();
  const std::string bounds =
      "[INFO] This FUSE library cannot tell the kernel of other clients' changes: the kernel keeps file "
      "attributes for 1 s, names for 1 s and absent names for 0 s";
  const size_t first = log.find(bounds);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(bounds, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("[WARNING] Metadata change notification"), std::string::npos) << log;
  EXPECT_EQ(log.find(unsupported, log.find(unsupported) + 1), std::string::npos) << log;
}

// ---- Failover. ----

// An HA cluster of two masters behind an advertiser.
class MountFailoverTest : public MountTest {
 protected:
  static void SetUpTestSuite() { holder_ = new ClusterHolder(2); }
  static testbed::TestCluster& masters() { return *cluster().world().cluster(); }
};

// A shadow is promoted in the middle of a long write: the program sees no error, and a fresh
// client reads the bytes back intact. A close only starts the write-back (flush-on-close is off),
// so the program asks with fsync for its data to be stored before another client looks.
TEST_F(MountFailoverTest, AShadowPromotedDuringALongWrite) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::vector<uint8_t> bytes = pattern(24u << 20, 11);
  const std::string file = client->path("/plain/failover-write.bin");
  const size_t half = bytes.size() / 2;
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(out, bytes.data(), half, 0), static_cast<ssize_t>(half)) << std::strerror(errno);
  const std::string before = masters().server(0).options().uuid;
  masters().kill(0);
  masters().promote(1);
  EXPECT_EQ(::pwrite(out, bytes.data() + half, bytes.size() - half, static_cast<off_t>(half)),
            static_cast<ssize_t>(bytes.size() - half))
      << std::strerror(errno);
  EXPECT_EQ(::fsync(out), 0) << std::strerror(errno) << client->log();
  EXPECT_EQ(::close(out), 0) << std::strerror(errno);
  EXPECT_NE(client->log().find("master UUID changed from " + before + " to "), std::string::npos) << client->log();
  masters().restart(0);
  std::unique_ptr<ClientMount> reader = mounted();
  const std::vector<uint8_t> back = readAll(reader->path("/plain/failover-write.bin"));
  size_t firstDifference = 0;
  while (firstDifference < std::min(back.size(), bytes.size()) && back[firstDifference] == bytes[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_EQ(firstDifference, bytes.size()) << "the first byte that differs";
  EXPECT_EQ(::unlink(reader->path("/plain/failover-write.bin").c_str()), 0) << std::strerror(errno);
}

// A shadow is promoted in the middle of a long read: the program sees no error and every byte.
// The writer is unmounted first: its close only started the write-back, and the reader must find
// the whole file stored.
TEST_F(MountFailoverTest, AShadowPromotedDuringALongRead) {
  const std::vector<uint8_t> bytes = pattern(24u << 20, 12);
  {
    std::unique_ptr<ClientMount> writer = mounted();
    ASSERT_TRUE(writeAll(writer->path("/plain/failover-read.bin"), bytes));
  }
  std::unique_ptr<ClientMount> reader = mounted();
  const int in = ::open(reader->path("/plain/failover-read.bin").c_str(), O_RDONLY);
  ASSERT_GE(in, 0) << std::strerror(errno);
  const size_t half = bytes.size() / 2;
  std::vector<uint8_t> read(bytes.size());
  EXPECT_EQ(::pread(in, read.data(), half, 0), static_cast<ssize_t>(half)) << std::strerror(errno);
  const size_t current = masters().masterIndex().value_or(0);
  masters().promote(1 - current);
  EXPECT_EQ(::pread(in, read.data() + half, read.size() - half, static_cast<off_t>(half)),
            static_cast<ssize_t>(read.size() - half))
      << std::strerror(errno);
  ::close(in);
  EXPECT_TRUE(read == bytes);
  EXPECT_EQ(::unlink(reader->path("/plain/failover-read.bin").c_str()), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace qar::mount_test
