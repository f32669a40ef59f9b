// Directory streams through a real mount: a large folder read in the kernel's chunks, positioned with
// telldir and seekdir, read on while the folder changes, and held open in numbers.
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "integration/mount_harness.h"

namespace qar::mount_test {
namespace {

constexpr int kFiles = 5000;
constexpr int kHeldStreams = 200;

class MountDirectoryStreamsTest : public MountClusterTest {
 protected:
  // A fresh folder of kFiles empty files with names long enough that a listing outweighs the chunk
  // of the kernel's size that libfuse keeps per handle.
  static std::string bigFolder(const ClientMount& client, const std::string& name) {
    const std::string dir = client.path("/" + name);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = dir + "/" + fileName(i);
      if (::mknod(path.c_str(), S_IFREG | 0644, 0) != 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        break;
      }
    }
    return dir;
  }
  static std::string fileName(int i) {
    char name[40];
    std::snprintf(name, sizeof(name), "a-somewhat-longer-file-name-%04d", i);
    return name;
  }
  // Every name a stream gives from where it stands to its end.
  static std::vector<std::string> readToEnd(DIR* stream) {
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) names.push_back(entry->d_name);
    EXPECT_EQ(errno, 0) << std::strerror(errno);
    return names;
  }
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> expectedNames(const std::set<std::string>& extra = {},
                                                const std::set<std::string>& missing = {}) {
    std::vector<std::string> names = {".", ".."};
    for (int i = 0; i < kFiles; ++i) {
      if (!missing.contains(fileName(i))) names.push_back(fileName(i));
    }
    names.insert(names.end(), extra.begin(), extra.end());
    return sorted(names);
  }
  // One counter of the client's statistics file.
  static std::optional<uint64_t> statistic(const ClientMount& client, const std::string& name) {
    static const std::regex line(R"(([ 0-9]{20})  (\S+))");
    std::istringstream text(readWholeFile(client.path("/.-stats")));
    for (std::string row; std::getline(text, row);) {
      std::smatch match;
      if (std::regex_match(row, match, line) && match[2] == name) return std::stoull(match[1]);
    }
    return std::nullopt;
  }
  static uint64_t residentKiB(pid_t pid) {
    std::istringstream text(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string row; std::getline(text, row);) {
      if (row.rfind("VmRSS:", 0) == 0) return std::stoull(row.substr(6));
    }
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0;
  }
};

// A stream read to its end gives every name once; telldir's positions taken on the way lead seekdir
// back to the same names, rewinddir starts again, and a stream read on while the folder changes keeps
// giving the names it started with, the change showing after rewinddir.
TEST_F(MountDirectoryStreamsTest, StreamsKeepTheirPlaceAndTheirNames) {
  std::unique_ptr<ClientMount> client = mounted();
  const std::string dir = bigFolder(*client, "streams-place");
  DIR* stream = ::opendir(dir.c_str());
  ASSERT_NE(stream, nullptr) << std::strerror(errno);
  std::vector<std::string> names;
  std::vector<long> positions;
  for (;;) {
    positions.push_back(::telldir(stream));
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    names.push_back(entry->d_name);
  }
  EXPECT_EQ(sorted(names), expectedNames());
  // The first seek comes right after the end of the stream, whose empty answer must not stick.
  for (const size_t at : {size_t{777}, size_t{0}, size_t{1}, size_t{2}, size_t{2500}, names.size() - 1}) {
    SCOPED_TRACE(at);
    ::seekdir(stream, positions[at]);
    for (size_t i = at; i < std::min(at + 3, names.size()); ++i) {
      const dirent* entry = ::readdir(stream);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->d_name, names[i]);
    }
  }
  ::seekdir(stream, positions[names.size()]);
  EXPECT_EQ(::readdir(stream), nullptr);
  ::seekdir(stream, positions[4000]);
  const dirent* afterTheEnd = ::readdir(stream);
  ASSERT_NE(afterTheEnd, nullptr);
  EXPECT_EQ(afterTheEnd->d_name, names[4000]);
  ::rewinddir(stream);
  EXPECT_EQ(readToEnd(stream), names);

  // Read part of the way, then change the folder: a name added, one not yet read removed, one read.
  ::rewinddir(stream);
  std::vector<std::string> streamed;
  for (int i = 0; i < 100; ++i) {
    const dirent* entry = ::readdir(stream);
    ASSERT_NE(entry, nullptr);
    streamed.push_back(entry->d_name);
  }
  const std::string notYetRead = names[3000];
  const std::string alreadyRead = names[50];
  ASSERT_EQ(::mknod((dir + "/added").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((dir + "/" + notYetRead).c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((dir + "/" + alreadyRead).c_str()), 0) << std::strerror(errno);
  for (const std::string& name : readToEnd(stream)) streamed.push_back(name);
  EXPECT_EQ(streamed, names);
  ::rewinddir(stream);
  EXPECT_EQ(sorted(readToEnd(stream)), expectedNames({"added"}, {notYetRead, alreadyRead}));
  ASSERT_EQ(::closedir(stream), 0);
  std::filesystem::remove_all(dir);
}

// Streams of a folder held open by another process: as uid and gid 65534 when this one may change
// its user (so other users, reaching the mount through allow_other), each read one chunk into
// (getdents, as readdir does), until release.
class HeldStreams {
 public:
  HeldStreams(const std::string& dir, int count) {
    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's copies of the parent's ends would keep its wait for the end of `stop` open.
      ::close(ready[0]);
      ::close(stop[1]);
      hold(dir.c_str(), count, ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ready_ = ready[0];
    stop_ = stop[1];
  }
  HeldStreams(const HeldStreams&) = delete;
  HeldStreams& operator=(const HeldStreams&) = delete;
  ~HeldStreams() { release(); }

  // Whether every stream was opened and read into by the deadline.
  bool held(SteadyTime deadline) {
    if (pid_ <= 0) return false;
    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{ready_, POLLIN, 0};
    char answer = 0;
    return ::poll(&readable, 1, static_cast<int>(std::max<int64_t>(patience.count(), 0))) == 1 &&
           ::read(ready_, &answer, 1) == 1 && answer == 'y';
  }
  // Closes the streams: the child ends as its end of the pipe closes.
  void release() {
    if (pid_ <= 0) return;
    ::close(stop_);
    ::close(ready_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // In the forked child: system calls only.
  [[noreturn]] static void hold(const char* dir, int count, int ready, int stop) {
    if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
                             ::syscall(SYS_setuid, 65534) != 0)) {
      ::_exit(2);
    }
    char chunk[4096];
    for (int i = 0; i < count; ++i) {
      const int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::syscall(SYS_getdents64, fd, chunk, sizeof(chunk)) <= 0) {
        static_cast<void>(::write(ready, "n", 1));
        ::_exit(3);
      }
    }
    static_cast<void>(::write(ready, "y", 1));
    char none;
    static_cast<void>(::read(stop, &none, 1));
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  int stop_ = -1;
};

// Many streams of one folder opened by one user and each read into hold one copy of the listing in
// the client between them, not one each.
TEST_F(MountDirectoryStreamsTest, ManyHeldStreamsOfOneFolderHoldOneListing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The client is built alike, and its allocator holds freed memory back in a quarantine that
  // outgrows the bound.
  GTEST_SKIP() << "a sanitizer's allocator keeps its own rules for freed memory";
#endif
  std::unique_ptr<ClientMount> client = mounted({.allowOther = true});
  const std::string dir = bigFolder(*client, "streams-held");
  {
    DIR* warm = ::opendir(dir.c_str());
    ASSERT_NE(warm, nullptr) << std::strerror(errno);
    EXPECT_EQ(readToEnd(warm).size(), static_cast<size_t>(kFiles + 2));
    ::closedir(warm);
  }
  // What libfuse would keep per handle for the whole listing: each name in the kernel's entry form.
  uint64_t listingBytes = 0;
  for (int i = 0; i < kFiles; ++i) listingBytes += (24 + fileName(i).size() + 7) / 8 * 8;
  const uint64_t before = residentKiB(client->process().pid());
  HeldStreams streams(dir, kHeldStreams);
  ASSERT_TRUE(streams.held(in(60s))) << "the streams were not opened and read";
  // The streams' one, and the warm-up stream's while the kernel has not yet sent its release.
  const std::optional<uint64_t> live = statistic(*client, "objects.DirectorySnapshot");
  EXPECT_TRUE(live.has_value()) << "no count of the listings held";
  EXPECT_GE(live.value_or(0), 1u);
  EXPECT_LE(live.value_or(0), 2u);
  const uint64_t after = residentKiB(client->process().pid());
  // Far below a listing per stream; what is left is each handle's chunk in libfuse and the
  // allocator's slack.
  EXPECT_LT((after > before ? after - before : 0) * 1024, kHeldStreams * listingBytes / 2)
      << "before " << before << " KiB, after " << after << " KiB, listing " << listingBytes << " bytes";
  streams.release();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qar::mount_test
