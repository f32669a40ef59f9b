// The control files through a real mount, as a user and a program see them: statistics and their
// reset, who may steer the client, what a listing shows, logs that must not write into the mount,
// parameters reaching the master, the zero device, the operation-log tail and the benchmark.
#include <dirent.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "integration/instance_counter_names.h"
#include "integration/mount_harness.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar::mount_test {
namespace {

using testbed::LocalCluster;

class MountControlFilesTest : public MountClusterTest {
 protected:
  // Writes `text` to a control file as a shell's "echo text > file" does; 0 or the errno of the
  // first call that failed.
  static int command(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return errno;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = written < 0 ? errno : 0;
    ::close(fd);
    if (error == 0 && written != static_cast<ssize_t>(text.size())) return EIO;
    return error;
  }

  // Waits until the client's log holds `text`.
  static bool logged(const ClientMount& client, const std::string& text) {
    return client.waitForLog(text, std::chrono::steady_clock::now() + test_deadline::kPatience);
  }

  // The statistics file as name -> value; every line must be a 20-wide number, two blanks, a name.
  static std::map<std::string, uint64_t> statistics(const std::string& path) {
    static const std::regex line(R"(([ 0-9]{20})  (\S+))");
    std::map<std::string, uint64_t> values;
    std::istringstream text(readWholeFile(path));
    for (std::string row; std::getline(text, row);) {
      std::smatch match;
      if (!std::regex_match(row, match, line)) {
        ADD_FAILURE() << "not a statistics line: '" << row << "'";
        continue;
      }
      values[match[2]] = std::stoull(match[1]);
    }
    return values;
  }

  static std::set<std::string> listing(const std::string& directory) {
    std::set<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
      ADD_FAILURE() << directory << ": " << std::strerror(errno);
      return names;
    }
    while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    ::closedir(dir);
    return names;
  }
};

// What the reset's own close and the reading of the result count is all that may show after it.
TEST_F(MountControlFilesTest, StatisticsAreTwentyWideAndAResetZeroesAllButTheInstanceCounts) {
  std::unique_ptr<ClientMount> client = mounted();
  constexpr uint64_t kListings = 12;
  constexpr uint64_t kRequestsSinceTheReset = 8;
  for (uint64_t i = 0; i < kListings; ++i) listing(client->path("/plain"));
  const std::map<std::string, uint64_t> before = statistics(client->path("/.-stats"));
  ASSERT_GE(before.count("requests.total.readdir"), 1u);
  for (const char* name : instance_counters_test::kInstanceCounterNames) EXPECT_EQ(before.count(name), 1u) << name;
  EXPECT_GE(before.at("requests.total.readdir"), kListings);
  EXPECT_EQ(command(client->path("/.-stats"), "reset\n"), 0);
  const std::map<std::string, uint64_t> after = statistics(client->path("/.-stats"));
  // Counters of request kinds met for the first time (the write of the reset) join the table.
  EXPECT_GE(after.size(), before.size());
  // Instance counts come and go with their objects, so they are not compared with before; one the
  // reset had zeroed would have wrapped below zero once those objects died.
  uint64_t liveObjects = 0;
  for (const auto& [name, value] : after) {
    SCOPED_TRACE(name);
    if (name.rfind("objects.", 0) == 0) {
      EXPECT_LT(value, uint64_t{1} << 32);
      liveObjects += value;
    } else if (name.find("readdir") != std::string::npos || name.find("opendir") != std::string::npos) {
      EXPECT_EQ(value, 0u);
    } else {
      EXPECT_LE(value, kRequestsSinceTheReset);
    }
  }
  EXPECT_GT(liveObjects, 0u);
}

// Only root and the client's own user steer the client; anyone may read what shows no user's
// activity, and the zero device is no command file.
TEST_F(MountControlFilesTest, AnotherUserIsRefusedEveryCommandButReadsAndFeedsTheZeroDevice) {
  std::unique_ptr<ClientMount> client = mounted({.allowOther = true});
  const std::string shut = client->dir() + "/nobody-target.log";
  struct Case {
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/.-stats", "reset"},
      {"/.-logctl", "start " + shut},
      {"/.-oplogctl", "start " + shut},
      {"/.-replayctl", "start " + shut},
      {"/.-execlogctl", "start " + shut},
      {"/.-params", "set registration-flags 10"},
      {"/.-benchmark", "write_chunk /nobody-benchmark"},
      {"/.-log", "nobody-injected-line"},
  };
  listing(client->path("/plain"));
  const std::map<std::string, uint64_t> countsBefore = statistics(client->path("/.-stats"));
  const std::string paramsBefore = readWholeFile(client->path("/.-params"));
  const std::string output = client->dir() + "/nobody.out";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " <- " + c.text);
    const std::optional<CommandResult> result = runAsNobody(
        "printf '%s\\n' '" + c.text + "' | dd of=" + client->path(c.file) + " conv=notrunc status=none", output,
        in(20s));
    ASSERT_TRUE(result) << "the command did not end";
    EXPECT_NE(result->status, 0) << result->output;
    EXPECT_NE(result->output.find("Permission denied"), std::string::npos) << result->output;
  }
  EXPECT_FALSE(std::filesystem::exists(shut));
  EXPECT_EQ(readWholeFile(client->path("/.-params")), paramsBefore);
  const std::map<std::string, uint64_t> countsAfter = statistics(client->path("/.-stats"));
  ASSERT_GT(countsBefore.at("requests.total"), 0u);
  for (const auto& [name, value] : countsBefore) {
    SCOPED_TRACE(name);
    // Request counts only grow; instance counts come and go with their objects.
    if (name.rfind("requests.", 0) == 0) {
      EXPECT_GE(countsAfter.at(name), value) << "the statistics were reset";
    }
  }
  struct stat status {};
  EXPECT_EQ(::stat(client->path("/nobody-benchmark").c_str(), &status), -1);
  EXPECT_EQ(readWholeFile(client->path("/.-benchmark")), "");
  EXPECT_EQ(client->log().find("nobody-injected-line"), std::string::npos) << client->log();

  // The same user reads every file and writes the zero device.
  for (const char* readable : {"/.-stats", "/.-params", "/.-logctl"}) {
    SCOPED_TRACE(readable);
    const std::optional<CommandResult> read = runAsNobody("cat " + client->path(readable), output, in(20s));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0) << read->output;
    EXPECT_FALSE(read->output.empty());
  }
  const std::optional<CommandResult> zeros =
      runAsNobody("dd if=/dev/zero of=" + client->path("/.-devzero") + " bs=4096 count=16 conv=notrunc status=none",
                  output, in(20s));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->status, 0) << zeros->output;

  // Root still steers: the line it writes reaches the log the other user's did not.
  EXPECT_EQ(command(client->path("/.-log"), "root-injected-line\n"), 0);
  EXPECT_TRUE(logged(*client, "root-injected-line"));
  const std::string log = client->log();
  EXPECT_NE(log.find("root-injected-line"), std::string::npos) << log;
}

// A truncation changes nothing in a control file, and another user is refused it as his command
// would be, whichever way it comes: by path (truncate(2)), on a descriptor (ftruncate(2)) or in an
// open with O_TRUNC (a shell's ">"). He still truncates the zero device, and root's truncations and
// "echo reset >" still go through.
TEST_F(MountControlFilesTest, AnotherUserMayNotTruncateAControlFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as uid 65534";
  std::unique_ptr<ClientMount> client = mounted({.allowOther = true});
  using Call = std::function<int()>;
  const std::function<Call(const std::string&)> byPath = [](const std::string& path) {
    return [=] { return ::truncate(path.c_str(), 0); };
  };
  const std::function<Call(const std::string&)> onDescriptor = [](const std::string& path) {
    return [=] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) return -1;
      const int result = ::ftruncate(fd, 0);
      const int error = errno;
      ::close(fd);
      errno = error;
      return result;
    };
  };
  const std::function<Call(const std::string&)> openTruncating = [](const std::string& path) {
    return [=] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd >= 0) ::close(fd);
      return fd < 0 ? -1 : 0;
    };
  };
  struct Case {
    const char* file;
    const char* how;
    const std::function<Call(const std::string&)>& call;
    int error;  // 0: succeeds
  };
  // The operation log's tail is not even opened for him: only its truncation by path reaches it.
  const Case cases[] = {
      {"/.-stats", "by path", byPath, EACCES},
      {"/.-stats", "on a descriptor", onDescriptor, EACCES},
      {"/.-stats", "at open", openTruncating, EACCES},
      {"/.-params", "at open", openTruncating, EACCES},
      {"/.-oplog", "by path", byPath, EACCES},
      {"/.-devzero", "by path", byPath, 0},
      {"/.-devzero", "on a descriptor", onDescriptor, 0},
      {"/.-devzero", "at open", openTruncating, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.how);
    const int error = errnoAsNobody(c.call(client->path(c.file)));
    EXPECT_EQ(error, c.error) << std::strerror(error);
  }
  for (const auto& call : {byPath, onDescriptor, openTruncating}) {
    for (const char* file : {"/.-stats", "/.-oplog", "/.-devzero"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(call(client->path(file))(), 0) << std::strerror(errno);
    }
  }
  EXPECT_EQ(command(client->path("/.-stats"), "reset\n"), 0);
}

// The files whose rows name every local user's files, processes and changes are root's and the
// client's user's alone; their stat stays as tools expect, and a refused open of the operation-log
// tail does not make the tail (which would log every request from then on).
TEST_F(MountControlFilesTest, AnotherUserCannotReadTheFilesThatShowEveryUsersActivity) {
  std::unique_ptr<ClientMount> client = mounted({.allowOther = true});
  const std::string output = client->dir() + "/nobody.out";
  const std::vector<std::string> privateFiles = {"/.-oplog", "/.-locks", "/.-open-files", "/.-metachanges"};
  for (const std::string& file : privateFiles) {
    SCOPED_TRACE(file);
    const std::optional<CommandResult> read = runAsNobody("cat " + client->path(file), output, in(20s));
    ASSERT_TRUE(read) << "the read did not end";
    EXPECT_NE(read->status, 0) << read->output;
    EXPECT_NE(read->output.find("Permission denied"), std::string::npos) << read->output;
    const std::optional<CommandResult> stat = runAsNobody("stat -c %a " + client->path(file), output, in(20s));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->status, 0) << stat->output;
    EXPECT_EQ(stat->output, "444\n");
  }
  struct stat status {};
  ASSERT_EQ(::stat(client->path("/.-oplog").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0) << "another user's refused open made the operation-log tail";
  for (const std::string& file : privateFiles) {
    SCOPED_TRACE(file);
    const int fd = ::open(client->path(file).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  // What shows no user's activity stays readable by all.
  const std::optional<CommandResult> stats = runAsNobody("cat " + client->path("/.-stats"), output, in(20s));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 0) << stats->output;
}

TEST_F(MountControlFilesTest, ListingsShowNoControlFileAndBlockedFilesHideOnlyWhatTheyName) {
  std::unique_ptr<ClientMount> client = mounted({.arguments = {"--block-files=/.-stats"}});
  for (const std::string& name : listing(client->mountPoint())) {
    EXPECT_NE(name.rfind(".-", 0), 0u) << name << " is listed";
  }
  struct stat status {};
  EXPECT_EQ(::stat(client->path("/.-stats").c_str(), &status), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::stat(client->path("/.-oplog").c_str(), &status), 0) << std::strerror(errno);
  EXPECT_EQ(::stat(client->path("/.-params").c_str(), &status), 0) << std::strerror(errno);
}

// A log written under a lock every request takes would wait for itself on the mount: such a start
// is refused at once, and a link planted at a log's name is never followed.
TEST_F(MountControlFilesTest, LogsRefuseTheMountAndLinksAtOnce) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string target = client->dir() + "/link-target";
  const std::string link = client->dir() + "/planted-link";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, link);
  const std::string inMount = client->path("/plain/log-in-mount.log");
  struct Case {
    std::string file;
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"/.-logctl", inMount, true},
      {"/.-oplogctl", inMount, true},
      {"/.-logctl", link, true},
      {"/.-oplogctl", link, true},
      {"/.-replayctl", link, true},
      {"/.-execlogctl", link, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " start " + c.path);
    const std::string statusBefore = readWholeFile(client->path(c.file));
    EXPECT_NE(command(client->path(c.file), "start " + c.path + "\n"), 0);
    EXPECT_EQ(readWholeFile(client->path(c.file)), statusBefore);
    EXPECT_EQ(readWholeFile(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  struct stat status {};
  EXPECT_EQ(::stat(inMount.c_str(), &status), -1);
}

// The mount registers with 10 (precomposed lookups, failing opens without chunkservers): a change
// away from it and back each refresh the session with the new word.
TEST_F(MountControlFilesTest, RegistrationFlagsSetThroughTheParametersReachTheMaster) {
  std::unique_ptr<ClientMount> client = mounted();
  auto sessionsText = [] {
    std::string text;
    for (const testbed::TestbedSession& session : cluster().world().master()->sessions().all()) {
      text += std::to_string(session.id) + ": flags " + std::to_string(session.flags) + ", refreshes " +
              std::to_string(session.refreshes) + (session.closed ? ", closed\n" : "\n");
    }
    return text;
  };
  auto openSessionIn = [](const std::vector<testbed::TestbedSession>& sessions, uint64_t flags, int refreshes) {
    for (const testbed::TestbedSession& session : sessions) {
      if (!session.closed && session.flags == flags && session.refreshes == refreshes) return true;
    }
    return false;
  };
  auto openSessionIs = [&](uint64_t flags, int refreshes) {
    return openSessionIn(cluster().world().master()->sessions().all(), flags, refreshes);
  };
  auto openSessionBecomes = [&](uint64_t flags, int refreshes) {
    return cluster().world().master()->sessions().waitFor(
        [&](const std::vector<testbed::TestbedSession>& sessions) { return openSessionIn(sessions, flags, refreshes); },
        test_deadline::kPatience);
  };
  ASSERT_TRUE(openSessionIs(10, 0)) << sessionsText();
  int refreshes = 0;
  for (const uint64_t flags : {uint64_t{8}, uint64_t{10}}) {
    SCOPED_TRACE(flags);
    ++refreshes;
    EXPECT_EQ(command(client->path("/.-params"), "set registration-flags " + std::to_string(flags) + "\n"), 0);
    EXPECT_TRUE(openSessionBecomes(flags, refreshes))
        << sessionsText() << client->log();
    EXPECT_NE(readWholeFile(client->path("/.-params")).find("registration-flags  rw           " + std::to_string(flags) + " "),
              std::string::npos);
  }
}

TEST_F(MountControlFilesTest, TheZeroDeviceReadsZerosAndTheOperationLogTailShowsRequests) {
  std::unique_ptr<ClientMount> client = mounted();
  std::vector<uint8_t> bytes(1u << 20, 0xAA);
  const int zero = ::open(client->path("/.-devzero").c_str(), O_RDONLY);
  ASSERT_GE(zero, 0) << std::strerror(errno);
  size_t total = 0;
  for (ssize_t n; total < bytes.size() && (n = ::read(zero, bytes.data() + total, bytes.size() - total)) > 0;) {
    total += static_cast<size_t>(n);
  }
  ::close(zero);
  EXPECT_EQ(total, bytes.size());
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size()));

  const int tail = ::open(client->path("/.-oplog").c_str(), O_RDONLY);
  ASSERT_GE(tail, 0) << std::strerror(errno);
  listing(client->path("/plain"));
  listing(client->path("/ec"));
  // A request's line is in the log before its reply goes to the kernel: the listings' lines are all
  // there once they returned.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::pread(tail, buffer, sizeof(buffer), static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(tail);
  EXPECT_NE(text.find("opendir(path=/plain)"), std::string::npos) << text;
  EXPECT_NE(text.find("readdir(path=/plain"), std::string::npos) << text;
  EXPECT_NE(text.find("readdir(path=/ec"), std::string::npos) << text;
}

// A chunk-write benchmark on the root leaves a chunk of its fill; a second one on the same path,
// which now exists, fails with one line naming the master's status and leaves the file as it was.
TEST_F(MountControlFilesTest, AChunkWriteBenchmarkLeavesAChunkOfItsFillAndRefusesAnExistingFile) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string results = client->path("/.-benchmark");
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(command(results, "write_chunk /b\n"), 0);
  // The client logs a result once the file lists it.
  EXPECT_TRUE(logged(*client, "write_chunk succeeded: path=/b")) << client->log();
  std::string text = readWholeFile(results);
  EXPECT_EQ(text.rfind("write_chunk succeeded: path=/b, size=", 0), 0u) << text;
  EXPECT_EQ(lines(text), 1) << text;
  const uint64_t chunkSize = uint64_t{1} << cluster().world().master()->options().chunkSizeBits;
  const std::string expected = client->dir() + "/expected-chunk";
  std::ofstream(expected) << std::string(chunkSize, 'x');
  EXPECT_EQ(runTool({"cmp", expected, client->path("/b")}), 0);

  EXPECT_EQ(command(results, "write_chunk /b\n"), 0);
  EXPECT_TRUE(logged(*client, "write_chunk failed: path=/b")) << client->log();
  text = readWholeFile(results);
  const size_t second = text.find('\n') + 1;
  EXPECT_EQ(text.substr(second), "write_chunk failed: path=/b, exception=File exists\n") << text;
  EXPECT_EQ(runTool({"cmp", expected, client->path("/b")}), 0);
  std::filesystem::remove(expected);
  EXPECT_EQ(::unlink(client->path("/b").c_str()), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace qar::mount_test
