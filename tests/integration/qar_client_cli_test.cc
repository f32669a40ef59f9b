// The qar-client executable run as a process: help, version, usage mistakes and
// the password-file check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qar {

namespace {

// A mount point that cannot exist: a run that gets as far as the FUSE arguments fails there.
const std::string kNoMountPoint = "/nonexistent/qar-cli-test-mount";

struct Outcome {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char name[] = "/tmp/qar-cli-test-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path_ = name;
  }
  ~TemporaryDirectory() {
    for (const auto& file : files_) {
      ::unlink(file.c_str());
    }
    ::rmdir(path_.c_str());
  }
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  const std::string& path() const { return path_; }
  std::string track(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Runs the client with `arguments` (argv[0] being "qar-client"), standard
// input from /dev/null, in `workingDirectory` when one is given, and collects
// both output streams.
Outcome runClient(const std::vector<std::string>& arguments,
                  const std::string& workingDirectory = "") {
  TemporaryDirectory scratch;
  const std::string outPath = scratch.track("out");
  const std::string errPath = scratch.track("err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    std::vector<char*> argv = {const_cast<char*>("qar-client")};
    for (const auto& a : arguments) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(QAR_CLIENT_BINARY, argv.data());
    ::_exit(127);
  }
  Outcome outcome;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  outcome.exitStatus = WEXITSTATUS(status);
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  return outcome;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Help is asked for, so it is the command's output, for a pager or grep.
TEST(QarClientCliTest, HelpGoesToStandardOutputWithOneAddedNewline) {
  for (const std::string option : {"--help", "-h"}) {
    const Outcome outcome = runClient({option});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.rfind("qar-client - QAR native client program\n\nusage: qar-client "
                                "[options...] mountpoint\n\nwhere options are:\n\n\n  -H, --host=name",
                                0),
              0u);
    EXPECT_TRUE(endsWith(outcome.out, "e.g., 1B, 100MiB, 3GiB.\n"));
    EXPECT_EQ(outcome.out.find("--object-storage-debug"), std::string::npos);
  }
  const Outcome hidden = runClient({"--hidden-options", "-h"});
  EXPECT_EQ(hidden.exitStatus, 0);
  EXPECT_NE(hidden.out.find("--object-storage-debug"), std::string::npos);
}

TEST(QarClientCliTest, VersionIsSixLinesOnStandardOutput) {
  const Outcome outcome = runClient({"--version"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  std::istringstream lines(outcome.out);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    seen.push_back(line);
  }
  ASSERT_EQ(seen.size(), 6u) << outcome.out;
  EXPECT_EQ(seen[0], "QAR_CLIENT_PROTOCOL = 5.13.1");
  // The build type the binary was configured with, e.g. RelWithDebInfo, not a fixed word.
  EXPECT_EQ(seen[2], std::string("QAR_CLIENT_BUILD = ") + QAR_EXPECTED_BUILD_TYPE);
  EXPECT_EQ(seen[3].rfind("QAR_CLIENT_HASH  = ", 0), 0u);
  EXPECT_TRUE(endsWith(outcome.out, "\n"));
  EXPECT_FALSE(endsWith(outcome.out, "\n\n"));
}

// A mistake in what the user typed reads as one: one line naming the option, the value or the file,
// in the form of every command-line tool, and exit status 1; nothing on standard output.
TEST(QarClientCliTest, UsageMistakesAreOneLineNamingWhatIsWrong) {
  TemporaryDirectory dir;
  const std::string open = dir.file("open", "secret\n", 0604);
  const std::string unreadable = dir.file("unreadable", "secret\n", 0000);
  const std::string mountPoint = dir.path();
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-H", "m", "--port=x", kNoMountPoint},
       "'x' is not a correct value for the --port option which expects number: not a number"},
      {{"-o", "host=m,port=x", kNoMountPoint},
       "'x' is not a correct value for the --port option which expects number: not a number"},
      {{"-H", "m", "--password=p"}, "mount point argument not provided"},
      {{"--password=p", kNoMountPoint}, "host not set"},
      {{"--no-such-option", kNoMountPoint}, "--no-such-option is not a recognized option"},
      {{"-x", kNoMountPoint}, "-x is not a recognized option"},
      {{"-H", "m", "-U"}, "-U requires an argument"},
      {{"-o", "host", kNoMountPoint}, "--host requires an argument"},
      {{"-H", "m", "--password=p", "m2:9421", kNoMountPoint}, "the master is named twice: 'm2:9421' and --host=m"},
      {{"-H", "m", "--password=p", "--writeback-threads=0", kNoMountPoint}, "--writeback-threads must be at least 1"},
      {{"-H", "m", "--password-file", "/nonexistent/pw", kNoMountPoint},
       "error opening password file '/nonexistent/pw': No such file or directory"},
      {{"-H", "m", "--password=typed", "--password-file", "/nonexistent/pw", kNoMountPoint},
       "Can't stat() password file '/nonexistent/pw': No such file or directory"},
      {{"-H", "m", "--local-hostname=me", "--password-file", open, mountPoint},
       "Password file is world-accessible: '" + open + "' has mode 0604 (chmod o= '" + open + "')"},
      {{"-H", "m", "--password=p", "--log-file=/nonexistent/dir/log", kNoMountPoint},
       "could not open file '/nonexistent/dir/log' for logging"},
      {{"-H", "m", "-o", "password-file=" + open + ",local-hostname=me", mountPoint},
       "Password file is world-accessible: '" + open + "' has mode 0604 (chmod o= '" + open + "')"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = runClient(c.arguments);
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "qar-client: " + c.err + "\n");
  }
  // Root reads any file, so the refusal to open one is seen by others only.
  if (::geteuid() != 0) {
    const Outcome outcome = runClient({"-H", "m", "--password-file", unreadable, kNoMountPoint});
    EXPECT_EQ(outcome.err, "qar-client: error opening password file '" + unreadable + "': Permission denied\n");
  }
}

TEST(QarClientCliTest, PasswordFilePermissions) {
  TemporaryDirectory dir;
  const std::vector<std::pair<mode_t, bool>> cases = {
      {0640, true}, {0600, true}, {0604, false}, {0601, false}, {0602, false}};
  for (const auto& [mode, accepted] : cases) {
    const std::string file = dir.file("pw" + std::to_string(mode), "secret\n", mode);
    const Outcome outcome =
        runClient({"-H", "m", "--local-hostname=me", "--password-file", file, dir.path()});
    SCOPED_TRACE(std::to_string(mode) + ": " + outcome.err);
    EXPECT_EQ(outcome.exitStatus, 1);  // the mount point is not empty either way
    EXPECT_EQ(outcome.err.find("qar-client: Password file is world-accessible: '" + file + "'") != std::string::npos,
              !accepted);
    // An accepted file lets the daemon go on to mount; its log comes through the parent.
    EXPECT_EQ(outcome.err.find("[CRITICAL] Failed to initialize client: failed to mount FUSE mountpoint") !=
                  std::string::npos,
              accepted);
  }

  // A password typed on the command line means the file is never read, but
  // it is still examined.
  const Outcome missing = runClient({"-H", "m", "--local-hostname=me", "--password=typed",
                                     "--password-file", "/nonexistent/pw", kNoMountPoint});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "qar-client: Can't stat() password file '/nonexistent/pw': No such file or directory\n");

  // Help and version do not look at the file.
  const std::string open = dir.file("open", "secret\n", 0644);
  EXPECT_EQ(runClient({"--password-file", open, "-h"}).exitStatus, 0);
  EXPECT_EQ(runClient({"--password-file", open, "-v"}).exitStatus, 0);
}

TEST(QarClientCliTest, ConfiguredLogFileReceivesLaterLines) {
  TemporaryDirectory dir;
  const std::string log = dir.track("client.log");
  const std::string pw = dir.file("pw", "secret\n", 0604);
  const Outcome outcome = runClient({"-H", "m", "--local-hostname=me", "--log-file", log,
                                     "--password-file", pw, kNoMountPoint});
  EXPECT_EQ(outcome.exitStatus, 1);
  // The mistake is the user's to see at once; the log keeps it too, for whoever reads it later.
  EXPECT_EQ(outcome.err, "qar-client: Password file is world-accessible: '" + pw + "' has mode 0604 (chmod o= '" +
                             pw + "')\n");
  const std::string content = readFile(log);
  EXPECT_EQ(content.rfind("----- NEW SESSION (", 0), 0u) << content;
  EXPECT_NE(content.find("[CRITICAL] Password file is world-accessible: '" + pw + "'"), std::string::npos);
}

// Only "-" and "syslog" exactly are special: anything else names a file,
// relative to the working directory.
TEST(QarClientCliTest, LogFileNamesOtherThanTheTwoSpecialOnesAreFiles) {
  for (const std::string name : {"Syslog", "-x"}) {
    TemporaryDirectory dir;
    const std::string pw = dir.file("pw", "secret\n", 0604);
    const std::string log = dir.track(name);
    const Outcome outcome = runClient(
        {"-H", "m", "--local-hostname=me", "--log-file", name, "--password-file", pw, kNoMountPoint},
        dir.path());
    EXPECT_EQ(outcome.exitStatus, 1) << name;
    EXPECT_EQ(outcome.err.rfind("qar-client: Password file is world-accessible", 0), 0u) << name;
    EXPECT_EQ(outcome.err.find("[CRITICAL]"), std::string::npos) << name;
    EXPECT_NE(readFile(log).find("[CRITICAL] Password file is world-accessible"),
              std::string::npos)
        << name;
  }
}

}  // namespace

}  // namespace qar
