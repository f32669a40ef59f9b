#include "qar_common/core/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace qar {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "log-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string file(const std::string& name) const { return directory_ + "/" + name; }
  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string directory_;
};

TEST_F(LogFileTest, AppendingKeepsAndTruncatingDropsTheContent) {
  struct Case {
    LogFileOpening opening;
    bool existing;
    const char* expected;
  } cases[] = {
      {LogFileOpening::kAppend, true, "old\nnew\n"},
      {LogFileOpening::kTruncate, true, "new\n"},
      {LogFileOpening::kAppend, false, "new\n"},
      {LogFileOpening::kTruncate, false, "new\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = file("log" + std::to_string(index++));
    if (c.existing) write(path, "old\n");
    {
      std::unique_ptr<std::ostream> stream = openLogFileStream(path, c.opening);
      ASSERT_NE(stream, nullptr) << path;
      *stream << "new\n";
    }
    EXPECT_EQ(contentOf(path), c.expected) << path;
    FILE* stdio = openLogFileStdio(path, c.opening);
    ASSERT_NE(stdio, nullptr);
    std::fputs("more\n", stdio);
    std::fclose(stdio);
    EXPECT_EQ(contentOf(path), c.opening == LogFileOpening::kAppend ? std::string(c.expected) + "more\n" : "more\n");
  }
}

TEST_F(LogFileTest, ALinkAtTheNameIsNotFollowedAndItsTargetStaysUnchanged) {
  const std::string target = file("target");
  write(target, "precious\n");
  fs::create_symlink(target, file("link"));
  fs::create_symlink(file("nowhere"), file("dangling"));
  for (LogFileOpening opening : {LogFileOpening::kAppend, LogFileOpening::kTruncate}) {
    errno = 0;
    EXPECT_EQ(openLogFileStream(file("link"), opening), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(openLogFileStdio(file("link"), opening), nullptr);
    EXPECT_EQ(openLogFileDescriptor(file("dangling"), opening), -1);
  }
  EXPECT_EQ(contentOf(target), "precious\n");
  EXPECT_FALSE(fs::exists(file("nowhere")));
}

TEST_F(LogFileTest, TheDescriptorIsNotInherited) {
  const int descriptor = openLogFileDescriptor(file("log"), LogFileOpening::kAppend);
  ASSERT_GE(descriptor, 0);
  EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(descriptor, F_GETFL) & O_APPEND, 0);
  close(descriptor);
  EXPECT_EQ(openLogFileDescriptor(file("missing-directory/log"), LogFileOpening::kAppend), -1);
}

// A log names other users' files, uids and pids: a new one is the owner's alone under any umask,
// while a file that exists keeps the mode someone gave it.
TEST_F(LogFileTest, ANewFileIsPrivateWhateverTheUmaskAndAnExistingOneKeepsItsMode) {
  struct Case {
    const char* name;
    mode_t umask;
    int existingMode;  // -1: no file before
    LogFileOpening opening;
    int expectedMode;
  } cases[] = {
      {"usual umask", 022, -1, LogFileOpening::kAppend, 0600},
      {"usual umask, truncating", 022, -1, LogFileOpening::kTruncate, 0600},
      {"no umask", 0, -1, LogFileOpening::kAppend, 0600},
      {"umask without the owner's write", 0277, -1, LogFileOpening::kTruncate, 0600},
      {"existing readable by all", 022, 0644, LogFileOpening::kAppend, 0644},
      {"existing shared with the group", 077, 0640, LogFileOpening::kTruncate, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    if (c.existingMode >= 0) {
      write(path, "old\n");
      fs::permissions(path, fs::perms(c.existingMode));
    }
    const mode_t previous = umask(c.umask);
    std::unique_ptr<std::ostream> stream = openLogFileStream(path, c.opening);
    umask(previous);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(c.expectedMode));
  }
}

// Another user may put a file readable by himself at the log's name in a folder all may write to;
// the client, often root, would then write every user's operations into it. Such a file is refused
// and keeps its content, whether the log appends or truncates.
TEST_F(LogFileTest, AnExistingFileOfAnotherUserIsRefusedAndKeepsItsContent) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOtherUser = 65534;
  ASSERT_EQ(chmod(directory_.c_str(), 01777), 0);
  for (LogFileOpening opening : {LogFileOpening::kAppend, LogFileOpening::kTruncate}) {
    const std::string path = file(opening == LogFileOpening::kAppend ? "planted-append" : "planted-truncate");
    write(path, "planted\n");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    errno = 0;
    EXPECT_EQ(openLogFileDescriptor(path, opening), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(openLogFileStream(path, opening), nullptr);
    EXPECT_EQ(openLogFileStdio(path, opening), nullptr);
    EXPECT_EQ(contentOf(path), "planted\n");
    // The same file given back to the process's user is taken again.
    ASSERT_EQ(chown(path.c_str(), geteuid(), getegid()), 0);
    std::unique_ptr<std::ostream> stream = openLogFileStream(path, opening);
    ASSERT_NE(stream, nullptr);
    *stream << "own\n";
    stream.reset();
    EXPECT_EQ(contentOf(path), opening == LogFileOpening::kAppend ? "planted\nown\n" : "own\n");
  }
}

// A second name of a file (a hard link another user made to a file of the process's user, say) is
// refused and the file left as it was: the log would write into that other file.
TEST_F(LogFileTest, AFileWithAnotherNameIsRefusedAndKeepsItsContent) {
  const std::string original = file("original");
  write(original, "precious\n");
  for (LogFileOpening opening : {LogFileOpening::kAppend, LogFileOpening::kTruncate}) {
    const std::string path = file(opening == LogFileOpening::kAppend ? "link-append" : "link-truncate");
    ASSERT_EQ(link(original.c_str(), path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(openLogFileDescriptor(path, opening), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(contentOf(original), "precious\n");
    // Once it is the only name, it is the log's.
    ASSERT_EQ(unlink(original.c_str()), 0);
    std::unique_ptr<std::ostream> stream = openLogFileStream(path, opening);
    ASSERT_NE(stream, nullptr);
    *stream << "log\n";
    stream.reset();
    EXPECT_EQ(contentOf(path), opening == LogFileOpening::kAppend ? "precious\nlog\n" : "log\n");
    ASSERT_EQ(rename(path.c_str(), original.c_str()), 0);
    write(original, "precious\n");
  }
}

// A FIFO that another user put at the log's name, with himself reading it, would give him every line,
// and once he stopped reading, the full pipe would hold every thread that logs. It is refused and
// gets nothing; the same FIFO of root or of the process's own user is taken.
TEST_F(LogFileTest, AFifoOfAnotherUserIsRefusedAndReadsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOtherUser = 65534;
  ASSERT_EQ(chmod(directory_.c_str(), 01777), 0);
  const std::string fifo = file("planted-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    uid_t owner;
    bool opened;
  } cases[] = {{kOtherUser, false}, {0, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(chown(fifo.c_str(), c.owner, c.owner), 0);
    for (LogFileOpening opening : {LogFileOpening::kAppend, LogFileOpening::kTruncate}) {
      errno = 0;
      FILE* stdioStream = openLogFileStdio(fifo, opening);
      const int stdioError = errno;
      EXPECT_EQ(stdioStream != nullptr, c.opened) << c.owner;
      if (stdioStream == nullptr) {
        EXPECT_EQ(stdioError, EPERM) << c.owner;
        continue;
      }
      ASSERT_GT(std::fputs("line\n", stdioStream), 0);
      std::fclose(stdioStream);
    }
    char buffer[64];
    const ssize_t bytes = ::read(reader, buffer, sizeof(buffer));
    EXPECT_EQ(bytes > 0 ? std::string(buffer, bytes) : std::string(), c.opened ? "line\nline\n" : "") << c.owner;
  }
  ::close(reader);
}

// A device is taken whoever owns it: only root makes one, and a user's terminal is his (a client
// run as root may log to it).
TEST_F(LogFileTest, ADeviceOfAnotherUserIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  const std::string device = file("null-device");
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0620, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(chown(device.c_str(), 65534, 65534), 0);
  for (LogFileOpening opening : {LogFileOpening::kAppend, LogFileOpening::kTruncate}) {
    FILE* stream = openLogFileStdio(device, opening);
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    EXPECT_GT(std::fputs("line\n", stream), 0);
    std::fclose(stream);
  }
}

TEST_F(LogFileTest, AFifoWithoutAReaderIsRefusedAtOnceAndOneWithAReaderIsWrittenBlocking) {
  const std::string fifo = file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    bool reader;
    bool opened;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    ASSERT_EQ(reader >= 0, c.reader);
    std::future<std::pair<int, int>> opening = std::async(std::launch::async, [&] {
      const int descriptor = openLogFileDescriptor(fifo, LogFileOpening::kAppend);
      return std::make_pair(descriptor, errno);
    });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Release the blocked open so that the test ends.
      ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      ADD_FAILURE() << "the open waited for a reader";
    }
    const auto [descriptor, error] = opening.get();
    EXPECT_EQ(descriptor >= 0, c.opened) << c.reader;
    if (descriptor >= 0) {
      EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
      ::close(descriptor);
    } else {
      EXPECT_EQ(error, ENXIO);
    }
    if (reader >= 0) ::close(reader);
  }
}

}  // namespace
}  // namespace qar
