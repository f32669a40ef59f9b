// qar-client through a real mount as a Linux user meets it first: names kept byte for byte (and the
// rsync runs that depend on it), times outside the wire's range, a stop sent as soon as the mount
// shows, and where a daemon's log goes once its parent has returned.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <map>
#include <set>

#include "integration/mount_harness.h"

namespace qar::mount_test {
namespace {

using testbed::LocalCluster;

constexpr uint32_t kRegisterClient = 4400;

// "é" as one code point (what keyboards and Linux tools produce) and as e + combining acute.
const std::string kComposedE = "\xC3\xA9";
const std::string kDecomposedE = "e\xCC\x81";

class MountLinuxUserTest : public MountClusterTest {
 protected:
  // A directory of its own on the volume, so that tests do not see each other's names.
  static std::string freshDirectory(const ClientMount& client, const std::string& name) {
    const std::string dir = client.path("/" + name);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
    return dir;
  }
  static std::set<std::string> list(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }
  static int create(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && written ? 0 : EIO;
  }

};

// ---- Names. ----

// Names pass unchanged by default: the composed and the decomposed spelling of one word are two
// files, each listed and found under the bytes it was created with. With --decompose-paths the old
// behaviour stays: both spellings are one file, listed decomposed.
TEST_F(MountLinuxUserTest, NamesRoundTripByteForByte) {
  struct Case {
    std::vector<std::string> arguments;
    std::set<std::string> listed;
    std::string composedContent;  // what reading the composed name gives
  };
  const std::string composed = "caf" + kComposedE;
  const std::string decomposed = "caf" + kDecomposedE;
  const std::vector<Case> cases = {
      {{}, {composed, decomposed}, "composed\n"},
      {{"--decompose-paths=no"}, {composed, decomposed}, "composed\n"},
      {{"--decompose-paths=yes"}, {decomposed}, "decomposed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::unique_ptr<ClientMount> client = mounted({.arguments = c.arguments});
    const std::string dir = freshDirectory(*client, "names");
    ASSERT_EQ(create(dir + "/" + composed, "composed\n"), 0);
    ASSERT_EQ(create(dir + "/" + decomposed, "decomposed\n"), 0);
    EXPECT_EQ(list(dir), c.listed);
    EXPECT_EQ(readWholeFile(dir + "/" + composed), c.composedContent);
    EXPECT_EQ(readWholeFile(dir + "/" + decomposed), "decomposed\n");
    std::filesystem::remove_all(dir);
  }
}

// The name-length limit counts the bytes the user gave: 255 bytes of composed letters fit unless
// they are decomposed (which makes them 382 bytes), 256 bytes never do.
TEST_F(MountLinuxUserTest, TheNameLengthLimitCountsTheUsersBytes) {
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += kComposedE;
  longest += "x";
  ASSERT_EQ(longest.size(), 255u);
  const std::string tooLong = longest + "y";
  struct Case {
    std::vector<std::string> arguments;
    std::string name;
    int error;
  };
  const std::vector<Case> cases = {
      {{}, longest, 0},
      {{}, tooLong, ENAMETOOLONG},
      {{"--decompose-paths=yes"}, longest, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " " + std::to_string(c.name.size()) + " bytes");
    std::unique_ptr<ClientMount> client = mounted({.arguments = c.arguments});
    const std::string dir = freshDirectory(*client, "lengths");
    EXPECT_EQ(create(dir + "/" + c.name, "x"), c.error) << std::strerror(c.error);
    EXPECT_EQ(list(dir), c.error == 0 ? std::set<std::string>{c.name} : std::set<std::string>{});
    std::filesystem::remove_all(dir);
  }
}

// The sequence that once lost a file for good: copy, a dry run with --delete, then --delete. With
// names kept as given every file stays, with its bytes; with decomposition rsync sees each
// non-ASCII file as one to delete.
TEST_F(MountLinuxUserTest, RsyncWithDeleteKeepsEveryFile) {
  const std::map<std::string, std::string> files = {
      {"plain.txt", "ascii name\n"},
      {"r" + kComposedE + "sum" + kComposedE + ".txt", "composed name\n"},
      {"na\xC3\xAFve \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC.txt", "three scripts\n"},
  };
  for (const bool decompose : {false, true}) {
    SCOPED_TRACE(decompose ? "decompose-paths=yes" : "default");
    std::unique_ptr<ClientMount> client =
        mounted({.arguments = decompose ? std::vector<std::string>{"--decompose-paths=yes"} : std::vector<std::string>{}});
    const std::string source = client->dir() + "/src";
    std::filesystem::create_directory(source);
    for (const auto& [name, content] : files) std::ofstream(source + "/" + name) << content;
    const std::string target = freshDirectory(*client, "rsync");

    EXPECT_EQ(runCommand({"rsync", "-a", source + "/", target + "/"}).status, 0);
    const CommandResult dryRun = runCommand({"rsync", "-a", "-i", "--dry-run", "--delete", source + "/", target + "/"});
    EXPECT_EQ(dryRun.status, 0);
    // With its errors, which go to standard error.
    const CommandResult run =
        runCommand({"sh", "-c", "rsync -a --delete \"$0\" \"$1\" 2>&1", source + "/", target + "/"});
    if (!decompose) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(dryRun.output.find("deleting"), std::string::npos) << dryRun.output;
      std::set<std::string> names;
      for (const auto& [name, content] : files) {
        names.insert(name);
        EXPECT_EQ(readWholeFile(target + "/" + name), content) << name;
      }
      EXPECT_EQ(list(target), names);
    } else {
      // The old behaviour: the listing gives the decomposed spelling, which the source lacks.
      EXPECT_NE(dryRun.output.find("*deleting   r" + kDecomposedE + "sum" + kDecomposedE + ".txt"), std::string::npos)
          << dryRun.output;
      EXPECT_EQ(dryRun.output.find("*deleting   plain.txt"), std::string::npos) << dryRun.output;
      // rsync deletes the decomposed spelling, which removes the file, and then finds the composed
      // one absent when it opens it to set its mode, unless the kernel's entry for that name had
      // run out and rsync copied the file again: either it copied all or it names what it lost.
      if (run.status != 0) {
        EXPECT_EQ(run.status, 23) << run.output;
        EXPECT_NE(run.output.find("No such file or directory"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("plain.txt"), std::string::npos) << run.output;
      }
      // A name that decomposes to itself is never deleted.
      EXPECT_EQ(readWholeFile(target + "/plain.txt"), "ascii name\n");
    }
    std::filesystem::remove_all(target);
  }
}

// ---- Permissions. ----

// With the mount set to keep what programs ask for, `cp -a` keeps a file's mode: it sets the mode
// through the access ACL attribute, which the volume takes as the mode it stands for. (Without
// attr_timeout=0 the kernel shows the mode it cached at the create until its attribute time-out.)
TEST_F(MountLinuxUserTest, CopyingWithAttributesKeepsTheMode) {
  std::unique_ptr<ClientMount> client =
      mounted({.arguments = {"--allow-changing-permissions=yes", "--minimal-file-permissions=0000",
                             "--minimal-directory-permissions=0000", "-o", "attr_timeout=0"}});
  const std::string dir = freshDirectory(*client, "modes");
  ASSERT_EQ(create(dir + "/source", "m"), 0);
  ASSERT_EQ(::chmod((dir + "/source").c_str(), 0640), 0) << std::strerror(errno);
  const CommandResult copy = runCommand({"sh", "-c", "umask 077 && cp -a \"$0\" \"$1\"", dir + "/source", dir + "/copy"});
  ASSERT_EQ(copy.status, 0) << copy.output;
  struct stat status {};
  ASSERT_EQ(::stat((dir + "/copy").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // The ACL that stands for the mode alone is not kept as a list, as on any Linux file system.
  EXPECT_EQ(::getxattr((dir + "/copy").c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  std::filesystem::remove_all(dir);
}

// ---- Times. ----

// The wire carries unsigned 32-bit seconds from 1970: times beyond either end are clamped to it
// rather than wrapped, and a time inside it is kept as it is.
TEST_F(MountLinuxUserTest, TimesOutsideTheWiresRangeAreClamped) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string path = client->path("/plain/times");
  ASSERT_EQ(create(path, "t"), 0);
  struct Case {
    time_t set;
    time_t stored;
  };
  const std::vector<Case> cases = {
      {-157'766'400, 0},               // 1965-01-01, which used to come back as 2101
      {-1, 0},                         // one second before 1970
      {7'258'118'400, 4'294'967'295},  // 2200-01-01
      {4'294'967'296, 4'294'967'295},  // one second past the last
      {1'234'567'890, 1'234'567'890},  // inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const struct timespec times[2] = {{c.set, 0}, {c.set, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, c.stored);
    EXPECT_EQ(status.st_atime, c.stored);
  }
  // Access and modification times apart, so that a swap would show.
  const struct timespec apart[2] = {{-5, 0}, {5'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), apart, 0), 0) << std::strerror(errno);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_atime, 0);
  EXPECT_EQ(status.st_mtime, 4'294'967'295);
  EXPECT_EQ(::unlink(path.c_str()), 0);
}

// ---- Stopping. ----

// A stop sent the moment the mount appears (before the kernel's init may have been read) ends the
// client cleanly: exit 0, no report of an internal FUSE error, no mount left.
TEST_F(MountLinuxUserTest, AStopRightAfterTheMountAppearsEndsCleanly) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    SCOPED_TRACE(attempt);
    ClientMount client(cluster(), {});
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.waitForMount(in(20s))) << client.log();
    client.process().signal(SIGTERM);
    EXPECT_EQ(client.process().wait(in(30s)), std::optional<int>(0)) << client.log();
    EXPECT_EQ(client.log().find("An internal FUSE error"), std::string::npos) << client.log();
    EXPECT_FALSE(isMounted(client.mountPoint()));
    if (HasFailure()) break;
  }
}

// An unmount before the kernel's init is an end asked for: exit 0 and no error reported. (A
// connection that breaks by itself there stays a failure: MountTest.ALoopEndingBeforeInitIsAFailure.)
TEST_F(MountLinuxUserTest, AnUnmountBeforeInitIsACleanEnd) {
  // The registration is held up at the master, so the loop starts only after the unmount.
  master().script().add(kRegisterClient, testbed::ScriptAction::delayed(3000ms));
  ClientMount client(cluster(), {});
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(client.waitForMount(in(20s))) << client.log();
  ASSERT_EQ(runTool({"umount", "-l", client.mountPoint()}), 0);
  EXPECT_EQ(client.process().wait(in(30s)), std::optional<int>(0)) << client.log();
  EXPECT_EQ(client.log().find("An internal FUSE error"), std::string::npos) << client.log();
}

// ---- The daemon's log. ----

// With the default log target a daemon that comes up prints nothing through its parent: its
// start-up lines wait for the outcome and then go to the system log, which is the log once the
// parent has returned ("/.-logctl" says so); a line written then (a failed lookup, at DEBUG) does
// not come to the terminal either. A foreground client keeps standard error, its start-up lines
// included. The line is written before the lookup is answered, so it is there when stat returns.
TEST_F(MountLinuxUserTest, ADaemonLoggingToStandardErrorMovesToTheSystemLog) {
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "daemon");
    std::unique_ptr<ClientMount> client =
        mounted({.foreground = foreground, .arguments = {"--min-log-severity=debug"}});
    ASSERT_TRUE(isMounted(client->mountPoint()));
    const std::string startUp = client->log();
    for (const char* line : {"[INFO] Received current QAR cluster topology", "[INFO] Connecting to master at",
                             "[INFO] The chunk size is", "[INFO] Successfully registered new session"}) {
      EXPECT_EQ(startUp.find(line) != std::string::npos, foreground) << line << " in\n"
                                                                     << startUp;
    }
    if (!foreground) {
      EXPECT_EQ(startUp, "");
    }
    const std::string status = readWholeFile(client->path("/.-logctl"));
    EXPECT_EQ(status, foreground ? "logging to unknown stream; not teeing\n" : "logging to syslog; not teeing\n");
    struct stat missing {};
    EXPECT_EQ(::stat(client->path("/no-such-file-here").c_str(), &missing), -1);
    const bool onTerminal = client->log().find("Error in callback FUSE.getattr") != std::string::npos;
    EXPECT_EQ(onTerminal, foreground) << client->log();
  }
}

}  // namespace
}  // namespace qar::mount_test
