// O_APPEND through a mount after another mount changed the file. The kernel places each append at
// the length it keeps for the file and does not ask the client first; B's kernel here keeps what it
// was told for the whole test (long attribute and entry time-outs), so that nothing passes because
// its caches timed out. Each case: B's appends land at the end of the file its descriptor opened, as
// B last heard of it (an open or a stat), after the bytes another client left there, and the file
// keeps every byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "integration/two_mounts_fixture.h"

namespace qar::mount_test {
namespace {

// The whole file as a client reads it, the kernel's pages dropped first.
std::vector<uint8_t> contents(const std::string& path) {
  const ReadResult read = readToTheEnd(path, true);
  EXPECT_EQ(read.error, 0) << path << ": " << std::strerror(read.error);
  return read.bytes;
}

class MountAppendsTest : public TwoMountsTest {
 protected:
  // B writes `first` to a new file `name` and closes it, so its kernel keeps that length; A then
  // appends `grown`.
  void growBehindB(const std::string& name, const std::vector<uint8_t>& first, const std::vector<uint8_t>& grown) {
    ASSERT_EQ(writeFile(b_->path(name), O_CREAT | O_TRUNC, first), "");
    struct stat status {};
    ASSERT_EQ(::stat(b_->path(name).c_str(), &status), 0);
    ASSERT_EQ(static_cast<size_t>(status.st_size), first.size());
    ASSERT_EQ(writeFile(a_->path(name), O_APPEND, grown), "");
  }
};

// B's append after A grew the file goes after A's bytes; so does B's next append through a new
// descriptor, though B's kernel placed the first where it believed the end was; and a descriptor of
// B opened without O_APPEND keeps the offsets it is given.
TEST_F(MountAppendsTest, AnAppendAfterAnotherClientGrewTheFileGoesAfterItsBytes) {
  const std::string name = "/plain/grown";
  const std::vector<uint8_t> first = bytesOf(1000, 1), grown = bytesOf(1000, 2);
  growBehindB(name, first, grown);
  const std::vector<uint8_t> appended = bytesOf(10, 3), again = bytesOf(20, 4), placed = bytesOf(5, 5);
  ASSERT_EQ(writeFile(b_->path(name), O_APPEND, appended), "");
  std::vector<uint8_t> got = contents(a_->path(name));
  EXPECT_TRUE(got == joined({first, grown, appended})) << describe(got, joined({first, grown, appended}));
  ASSERT_EQ(writeFile(b_->path(name), O_APPEND, again), "");
  std::vector<uint8_t> expected = joined({first, grown, appended, again});
  got = contents(a_->path(name));
  EXPECT_TRUE(got == expected) << describe(got, expected);
  const int fd = ::open(b_->path(name).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, placed.data(), placed.size(), 1500), static_cast<ssize_t>(placed.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  std::copy(placed.begin(), placed.end(), expected.begin() + 1500);
  got = contents(a_->path(name));
  EXPECT_TRUE(got == expected) << describe(got, expected);
  struct statx status {};
  ASSERT_EQ(::statx(AT_FDCWD, b_->path(name).c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &status), 0);
  EXPECT_EQ(status.stx_size, expected.size());
}

// A write inside the file through B after A grew it leaves B's kernel at its old length: B's next
// append still goes after A's bytes.
TEST_F(MountAppendsTest, AnAppendAfterAWriteInsideTheGrownFileGoesAfterItsBytes) {
  const std::string name = "/plain/written";
  const std::vector<uint8_t> first = bytesOf(1000, 16), grown = bytesOf(1000, 17);
  growBehindB(name, first, grown);
  const std::vector<uint8_t> inside = bytesOf(5, 18), appended = bytesOf(10, 19);
  const int fd = ::open(b_->path(name).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, inside.data(), inside.size(), 10), static_cast<ssize_t>(inside.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(writeFile(b_->path(name), O_APPEND, appended), "");
  std::vector<uint8_t> expected = joined({first, grown, appended});
  std::copy(inside.begin(), inside.end(), expected.begin() + 10);
  const std::vector<uint8_t> got = contents(a_->path(name));
  EXPECT_TRUE(got == expected) << describe(got, expected);
}

// Two descriptors of B opened for appending after A grew the file, taking turns: every append goes
// after A's bytes and after the other descriptor's appends.
TEST_F(MountAppendsTest, AppendsThroughTwoDescriptorsFollowEachOther) {
  const std::string name = "/plain/two";
  const std::vector<uint8_t> first = bytesOf(1000, 20), grown = bytesOf(1000, 21);
  growBehindB(name, first, grown);
  const int fds[] = {::open(b_->path(name).c_str(), O_WRONLY | O_APPEND),
                     ::open(b_->path(name).c_str(), O_WRONLY | O_APPEND)};
  ASSERT_GE(fds[0], 0) << std::strerror(errno);
  ASSERT_GE(fds[1], 0) << std::strerror(errno);
  std::vector<uint8_t> expected = joined({first, grown});
  for (uint8_t i = 0; i < 4; ++i) {
    const std::vector<uint8_t> line = bytesOf(7 + i, static_cast<uint8_t>(22 + i));
    EXPECT_EQ(writeAll(fds[i % 2], line), "") << "append " << int{i};
    expected.insert(expected.end(), line.begin(), line.end());
  }
  for (const int fd : fds) {
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
  }
  const std::vector<uint8_t> got = contents(a_->path(name));
  EXPECT_TRUE(got == expected) << describe(got, expected);
}

// Log rotation by another client: B holds the log open for appending; A grows it, renames it away
// and makes a new file under its name. B's appends go on at the end of the file its descriptor
// opened, never into the new one.
TEST_F(MountAppendsTest, AnAppendAfterTheNameWasRotatedGoesToTheOpenFile) {
  const std::string name = "/plain/log", rotated = "/plain/log.1";
  const std::vector<uint8_t> first = bytesOf(1000, 6), grown = bytesOf(1000, 7), fresh = bytesOf(3000, 8);
  growBehindB(name, first, grown);
  const int fd = ::open(b_->path(name).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(a_->path(name).c_str(), a_->path(rotated).c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_EXCL, fresh), "");
  const std::vector<uint8_t> line = bytesOf(10, 9), next = bytesOf(30, 10);
  EXPECT_EQ(writeAll(fd, line), "");
  EXPECT_EQ(writeAll(fd, next), "");
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  const std::vector<uint8_t> expected = joined({first, grown, line, next});
  const std::vector<uint8_t> old = contents(a_->path(rotated));
  EXPECT_TRUE(old == expected) << describe(old, expected);
  const std::vector<uint8_t> now = contents(a_->path(name));
  EXPECT_TRUE(now == fresh) << describe(now, fresh);
}

// The log rotated while C holds it open for appending, and C's kernel is then given the new file's
// attributes under the name (a stat that reaches C's client, which caches none): the kernel's node
// of the name is the descriptor's, and takes the new file's length. C's appends still go on at the
// end of the file its descriptor opened.
TEST_F(MountAppendsTest, AnAppendAfterAStatOfTheRotatedNameGoesToTheOpenFile) {
  std::unique_ptr<ClientMount> c =
      mounted({"-o", "attr_timeout=600,entry_timeout=600", "--file-attributes-cache-timeout=0s"});
  const std::string name = "/plain/stat-log", rotated = "/plain/stat-log.1";
  const std::vector<uint8_t> first = bytesOf(1000, 26), fresh = bytesOf(3000, 27), line = bytesOf(10, 28);
  ASSERT_EQ(writeFile(c->path(name), O_CREAT | O_TRUNC, first), "");
  const int fd = ::open(c->path(name).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(a_->path(name).c_str(), a_->path(rotated).c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_EXCL, fresh), "");
  struct statx status {};
  ASSERT_EQ(::statx(AT_FDCWD, c->path(name).c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &status), 0);
  EXPECT_EQ(status.stx_size, fresh.size());
  EXPECT_EQ(writeAll(fd, line), "");
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  const std::vector<uint8_t> expected = joined({first, line});
  const std::vector<uint8_t> old = contents(a_->path(rotated));
  EXPECT_TRUE(old == expected) << describe(old, expected);
  const std::vector<uint8_t> now = contents(a_->path(name));
  EXPECT_TRUE(now == fresh) << describe(now, fresh);
}

// With the master paused, appends through a descriptor B opened before still succeed (they wait in
// B's write cache) and land after A's bytes once stored.
TEST_F(MountAppendsTest, AppendsThroughAnOpenDescriptorSucceedWhileTheMasterIsPaused) {
  const std::string name = "/plain/paused";
  const std::vector<uint8_t> first = bytesOf(1000, 11), grown = bytesOf(1000, 12);
  growBehindB(name, first, grown);
  const int fd = ::open(b_->path(name).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(cluster_->control({"pause-master"}), "ok master paused");
  std::vector<std::vector<uint8_t>> lines;
  for (uint8_t i = 0; i < 3; ++i) {
    lines.push_back(bytesOf(10 + i, static_cast<uint8_t>(13 + i)));
    EXPECT_EQ(writeAll(fd, lines.back()), "") << "append " << int{i};
  }
  ASSERT_EQ(cluster_->control({"resume-master"}), "ok master resumed");
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  const std::vector<uint8_t> expected = joined({first, grown, lines[0], lines[1], lines[2]});
  const std::vector<uint8_t> got = contents(a_->path(name));
  EXPECT_TRUE(got == expected) << describe(got, expected);
}

// logrotate's copytruncate through A while B holds the log open for appending: once B hears of the
// new length (another open of the file on B, or a stat that reaches B's client), B's next line goes
// to the new end, not after a gap of zeros as long as the old log.
TEST_F(MountAppendsTest, AnAppendAfterAnotherClientShrankTheOpenFileGoesToTheNewEnd) {
  const struct {
    const char* name;
    bool byOpen;
  } cases[] = {{"an open on B", true}, {"a stat through B", false}};
  uint8_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("/plain/shrunk-") + (c.byOpen ? "open" : "stat");
    const std::vector<uint8_t> first = bytesOf(1000, seed++), line = bytesOf(10, seed++);
    const std::vector<uint8_t> next = bytesOf(12, seed++);
    ASSERT_EQ(writeFile(b_->path(name), O_CREAT | O_TRUNC, first), "");
    const int fd = ::open(b_->path(name).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(writeAll(fd, line), "");
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ASSERT_EQ(::truncate(a_->path(name).c_str(), 0), 0) << std::strerror(errno);
    int reader = -1;
    if (c.byOpen) {
      reader = ::open(b_->path(name).c_str(), O_RDONLY);
      ASSERT_GE(reader, 0) << std::strerror(errno);
    } else {
      struct statx status {};
      ASSERT_EQ(::statx(AT_FDCWD, b_->path(name).c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &status), 0);
      EXPECT_EQ(status.stx_size, 0u);
    }
    EXPECT_EQ(writeAll(fd, next), "");
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
    if (reader >= 0) {
      EXPECT_EQ(::close(reader), 0);
    }
    const std::vector<uint8_t> got = contents(a_->path(name));
    EXPECT_TRUE(got == next) << describe(got, next);
  }
}

// A descriptor opened for appending whose O_APPEND is cleared with fcntl writes where it is told
// again: a header written at 0 after an append lands at 0.
TEST_F(MountAppendsTest, AWriteAfterFcntlClearedAppendGoesWhereItIsTold) {
  const std::string name = "/plain/header";
  const std::vector<uint8_t> first = bytesOf(1000, 40), grown = bytesOf(1000, 41);
  growBehindB(name, first, grown);
  const std::vector<uint8_t> line = bytesOf(10, 42), header = bytesOf(6, 43);
  const int fd = ::open(b_->path(name).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(writeAll(fd, line), "");
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags & ~O_APPEND), 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  std::vector<uint8_t> expected = joined({first, grown, line});
  std::copy(header.begin(), header.end(), expected.begin());
  const std::vector<uint8_t> got = contents(a_->path(name));
  EXPECT_TRUE(got == expected) << describe(got, expected);
}

// A descriptor of B through the kernel's page cache, opened and read before A grew the file, reads
// again after B heard of A's bytes (another open) and appended after them: what it reads is what
// the file keeps, also where B's kernel believed the append went. The appending descriptor, opened
// before the growth too, reads back the same.
TEST_F(MountAppendsTest, APageCachedDescriptorReadsWhatTheFileKeepsAfterAnAppend) {
  const std::string name = "/plain/cached";
  const std::vector<uint8_t> first = bytesOf(1000, 50), grown = bytesOf(1000, 51), line = bytesOf(10, 52);
  ASSERT_EQ(writeFile(b_->path(name), O_CREAT | O_TRUNC, first), "");
  const int cached = ::open(b_->path(name).c_str(), O_RDONLY);
  ASSERT_GE(cached, 0) << std::strerror(errno);
  const int appender = ::open(b_->path(name).c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(appender, 0) << std::strerror(errno);
  std::vector<uint8_t> buffer(8192);
  ASSERT_EQ(::pread(cached, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(writeFile(a_->path(name), O_APPEND, grown), "");
  const int reader = ::open(b_->path(name).c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  // The reader's open dropped the kernel's pages and the length it kept, which that open found
  // old: the cached descriptor reads the whole file again.
  ASSERT_EQ(::pread(cached, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(first.size() + grown.size()));
  EXPECT_EQ(writeAll(appender, line), "");
  EXPECT_EQ(::fsync(appender), 0) << std::strerror(errno);
  const std::vector<uint8_t> stored = joined({first, grown, line});
  const std::vector<uint8_t> got = contents(a_->path(name));
  EXPECT_TRUE(got == stored) << describe(got, stored);
  // Where B's kernel placed the line, the file keeps A's bytes.
  const std::vector<uint8_t> kept(grown.begin(), grown.begin() + static_cast<std::ptrdiff_t>(line.size()));
  for (const int fd : {cached, appender}) {
    SCOPED_TRACE(fd == cached ? "the cached descriptor" : "the appending descriptor");
    std::vector<uint8_t> placed(line.size());
    ASSERT_EQ(::pread(fd, placed.data(), placed.size(), static_cast<off_t>(first.size())),
              static_cast<ssize_t>(placed.size()));
    EXPECT_TRUE(placed == kept) << describe(placed, kept);
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GE(n, static_cast<ssize_t>(first.size() + line.size())) << std::strerror(errno);
    const std::vector<uint8_t> readBack(buffer.begin(), buffer.begin() + n);
    const std::vector<uint8_t> prefix(stored.begin(), stored.begin() + std::min<ssize_t>(n, stored.size()));
    EXPECT_TRUE(readBack == prefix) << describe(readBack, prefix);
  }
  EXPECT_EQ(::close(reader), 0);
  EXPECT_EQ(::close(appender), 0);
  EXPECT_EQ(::close(cached), 0);
}

}  // namespace
}  // namespace qar::mount_test
