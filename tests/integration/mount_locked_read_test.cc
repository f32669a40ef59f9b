// A program that keeps a descriptor open and reads under a lock what another client wrote under
// the same lock (a database file shared by two machines) reads through the kernel's pages and sees
// the length the kernel last heard. The lock's grant must drop both: the rewrite of the same length
// must be read, through pread and through a mapping, and the appended bytes must be seen in fstat
// and at SEEK_END. The reading mount is one whose kernel keeps names and attributes for the whole
// test (found by name), and one whose kernel asks for every name again (found through the reading
// process's descriptor, or by the node the reading process opened it through).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "integration/two_mounts_fixture.h"

namespace qar::mount_test {
namespace {

enum class LockKind { kFlock,
                      kWholeFileRange,
                      kFarRange };

// Takes (`exclusive`) or gives back a lock of `kind` on `fd`; "" or what failed.
std::string setLock(int fd, LockKind kind, bool take, bool exclusive) {
  if (kind == LockKind::kFlock) {
    const int operation = take ? (exclusive ? LOCK_EX : LOCK_SH) : LOCK_UN;
    return ::flock(fd, operation) == 0 ? "" : std::string("flock: ") + std::strerror(errno);
  }
  struct flock range {};
  range.l_type = static_cast<short>(take ? (exclusive ? F_WRLCK : F_RDLCK) : F_UNLCK);
  range.l_whence = SEEK_SET;
  // A database's locks lie on bytes far past its data, and still guard all of it.
  range.l_start = kind == LockKind::kFarRange ? (off_t{1} << 30) : 0;
  range.l_len = kind == LockKind::kFarRange ? 510 : 0;
  return ::fcntl(fd, F_SETLKW, &range) == 0 ? "" : std::string("fcntl: ") + std::strerror(errno);
}

class MountLockedReadTest : public TwoMountsTest {
 protected:
  void SetUp() override {
    TwoMountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = mounted({"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"});
  }
  void TearDown() override {
    c_.reset();
    TwoMountsTest::TearDown();
  }

  // On A: takes the exclusive lock, writes `bytes` at `offset`, gives the lock back and closes.
  std::string writeUnderLock(const std::string& name, LockKind kind, off_t offset, const std::vector<uint8_t>& bytes) {
    HeldDescriptor writer(a_->path(name), O_RDWR);
    if (writer.fd() < 0) return std::string("open on A: ") + std::strerror(errno);
    if (std::string failure = setLock(writer.fd(), kind, true, true); !failure.empty()) return failure;
    const ssize_t written = ::pwrite(writer.fd(), bytes.data(), bytes.size(), offset);
    if (written != static_cast<ssize_t>(bytes.size())) return std::string("pwrite on A: ") + std::strerror(errno);
    if (std::string failure = setLock(writer.fd(), kind, false, true); !failure.empty()) return failure;
    return writer.close() == 0 ? "" : std::string("close on A: ") + std::strerror(errno);
  }

  std::unique_ptr<ClientMount> c_;
};

TEST_F(MountLockedReadTest, AGrantedLockShowsWhatTheLastHolderWroteThroughADescriptorKeptOpen) {
  const struct {
    const char* name;
    LockKind kind;
  } locks[] = {
      {"flock", LockKind::kFlock},
      {"fcntl on the whole file", LockKind::kWholeFileRange},
      {"fcntl on a range past the data", LockKind::kFarRange},
  };
  uint8_t seed = 1;
  for (ClientMount* reader : {b_.get(), c_.get()}) {
    for (const auto& lock : locks) {
      SCOPED_TRACE(std::string(lock.name) + (reader == b_.get() ? ", kernel keeps names" : ", kernel asks again"));
      const std::string name = "/plain/locked-" + std::to_string(seed);
      const size_t size = 3 * 65536 + 123;
      const std::vector<uint8_t> first = bytesOf(size, seed++), second = bytesOf(size, seed++);
      const std::vector<uint8_t> appended = bytesOf(4000, seed++);
      ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, first), "");

      HeldDescriptor held(reader->path(name), O_RDWR);
      ASSERT_GE(held.fd(), 0) << std::strerror(errno);
      std::vector<uint8_t> got(size);
      ASSERT_EQ(::pread(held.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      ASSERT_TRUE(got == first) << describe(got, first);
      void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, held.fd(), 0);
      ASSERT_NE(mapping, MAP_FAILED) << std::strerror(errno);
      const auto* mapped = static_cast<const uint8_t*>(mapping);
      ASSERT_EQ(std::memcmp(mapped, first.data(), size), 0);

      // The same length: nothing in the attributes tells the kernel its pages are old.
      ASSERT_EQ(writeUnderLock(name, lock.kind, 0, second), "");
      ASSERT_EQ(setLock(held.fd(), lock.kind, true, false), "");
      ASSERT_EQ(::pread(held.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      EXPECT_TRUE(got == second) << "pread: " << describe(got, second);
      EXPECT_EQ(std::memcmp(mapped, second.data(), size), 0) << "the mapping shows the old bytes";
      ASSERT_EQ(setLock(held.fd(), lock.kind, false, false), "");

      // Appended: the next holder finds the end where the last one left it, although the kernel
      // had just been told the old one.
      struct stat status {};
      ASSERT_EQ(::fstat(held.fd(), &status), 0) << std::strerror(errno);
      ASSERT_EQ(status.st_size, static_cast<off_t>(size));
      ASSERT_EQ(writeUnderLock(name, lock.kind, static_cast<off_t>(size), appended), "");
      ASSERT_EQ(setLock(held.fd(), lock.kind, true, true), "");
      ASSERT_EQ(::fstat(held.fd(), &status), 0) << std::strerror(errno);
      EXPECT_EQ(status.st_size, static_cast<off_t>(size + appended.size()));
      EXPECT_EQ(::lseek(held.fd(), 0, SEEK_END), static_cast<off_t>(size + appended.size()));
      std::vector<uint8_t> tail(appended.size());
      EXPECT_EQ(::pread(held.fd(), tail.data(), tail.size(), static_cast<off_t>(size)),
                static_cast<ssize_t>(appended.size()));
      EXPECT_TRUE(tail == appended) << "tail: " << describe(tail, appended);
      ASSERT_EQ(setLock(held.fd(), lock.kind, false, true), "");
      ASSERT_EQ(::munmap(mapping, size), 0);
      ASSERT_EQ(held.close(), 0) << std::strerror(errno);
    }
  }
}

// Another client renamed the file away while this one kept it open, and a walk here found the name
// gone: the kernel has let go of the name, which the FUSE library still gives for the file, so only
// the reading process's descriptor leads to the kernel's copy.
TEST_F(MountLockedReadTest, AGrantFindsTheKernelsCopyOfAFileWhoseNameAnotherMountTookAway) {
  uint8_t seed = 101;
  for (const LockKind kind : {LockKind::kFlock, LockKind::kWholeFileRange}) {
    SCOPED_TRACE(kind == LockKind::kFlock ? "flock" : "fcntl");
    const std::string name = "/plain/moved-" + std::to_string(seed);
    const size_t size = 2 * 65536 + 17;
    const std::vector<uint8_t> first = bytesOf(size, seed++), second = bytesOf(size, seed++);
    ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, first), "");
    HeldDescriptor held(c_->path(name), O_RDWR);
    ASSERT_GE(held.fd(), 0) << std::strerror(errno);
    std::vector<uint8_t> got(size);
    ASSERT_EQ(::pread(held.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);

    HeldDescriptor writer(a_->path(name), O_RDWR);
    ASSERT_GE(writer.fd(), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(a_->path(name).c_str(), a_->path(name + "-away").c_str()), 0) << std::strerror(errno);
    // A grant finds the name gone and forgets it, and the next walk here tells the kernel.
    ASSERT_EQ(setLock(held.fd(), kind, true, false), "");
    ASSERT_EQ(setLock(held.fd(), kind, false, false), "");
    struct stat status {};
    ASSERT_EQ(::stat(c_->path(name).c_str(), &status), -1) << "the name is gone on this mount too";
    ASSERT_EQ(::pread(held.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    ASSERT_TRUE(got == first) << describe(got, first);
    ASSERT_EQ(setLock(writer.fd(), kind, true, true), "");
    ASSERT_EQ(::pwrite(writer.fd(), second.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    ASSERT_EQ(setLock(writer.fd(), kind, false, true), "");
    ASSERT_EQ(writer.close(), 0) << std::strerror(errno);

    ASSERT_EQ(setLock(held.fd(), kind, true, false), "");
    ASSERT_EQ(::pread(held.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    EXPECT_TRUE(got == second) << describe(got, second);
    ASSERT_EQ(setLock(held.fd(), kind, false, false), "");
  }
}

// The FUSE library gives the kernel a node per name, each with pages of its own: a lock taken
// through one name of a file must drop those the program reads through another.
TEST_F(MountLockedReadTest, AGrantDropsTheKernelsCopyUnderEveryNameTheFileIsOpenUnder) {
  uint8_t seed = 151;
  for (ClientMount* reader : {b_.get(), c_.get()}) {
    for (const LockKind kind : {LockKind::kFlock, LockKind::kWholeFileRange}) {
      SCOPED_TRACE(std::string(kind == LockKind::kFlock ? "flock" : "fcntl") +
                   (reader == b_.get() ? ", kernel keeps names" : ", kernel asks again"));
      const std::string name = "/plain/linked-" + std::to_string(seed), link = name + "-link";
      const size_t size = 65536 + 5;
      const std::vector<uint8_t> first = bytesOf(size, seed++), second = bytesOf(size, seed++);
      ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, first), "");
      ASSERT_EQ(::link(a_->path(name).c_str(), a_->path(link).c_str()), 0) << std::strerror(errno);
      HeldDescriptor read(reader->path(name), O_RDWR);
      HeldDescriptor locked(reader->path(link), O_RDWR);
      ASSERT_GE(read.fd(), 0) << std::strerror(errno);
      ASSERT_GE(locked.fd(), 0) << std::strerror(errno);
      std::vector<uint8_t> got(size);
      ASSERT_EQ(::pread(read.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);

      ASSERT_EQ(writeUnderLock(name, kind, 0, second), "");
      ASSERT_EQ(setLock(locked.fd(), kind, true, false), "");
      ASSERT_EQ(::pread(read.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
      EXPECT_TRUE(got == second) << describe(got, second);
      ASSERT_EQ(setLock(locked.fd(), kind, false, false), "");
    }
  }
}

// The reading process keeps the file open under one name; another process opens another name
// (a hard link) and takes the lock. On a mount whose kernel keeps no names, neither name leads to
// the reader's copy, nor do the locking process's descriptors: only the node the reader opened
// the file through does.
TEST_F(MountLockedReadTest, AGrantToAnotherProcessDropsTheKernelsCopyTheReaderOpenedUnderAnotherName) {
  uint8_t seed = 221;
  for (const LockKind kind : {LockKind::kFlock, LockKind::kWholeFileRange}) {
    SCOPED_TRACE(kind == LockKind::kFlock ? "flock" : "fcntl");
    const std::string name = "/plain/other-process-" + std::to_string(seed), link = name + "-link";
    const size_t size = 65536 + 7;
    const std::vector<uint8_t> first = bytesOf(size, seed++), second = bytesOf(size, seed++);
    ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, first), "");
    ASSERT_EQ(::link(a_->path(name).c_str(), a_->path(link).c_str()), 0) << std::strerror(errno);
    HeldDescriptor read(c_->path(name), O_RDONLY);
    ASSERT_GE(read.fd(), 0) << std::strerror(errno);
    std::vector<uint8_t> got(size);
    ASSERT_EQ(::pread(read.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    ASSERT_TRUE(got == first) << describe(got, first);
    ASSERT_EQ(writeUnderLock(name, kind, 0, second), "");

    int toParent[2];
    ASSERT_EQ(::pipe(toParent), 0);
    const std::string linkPath = c_->path(link);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      // One byte: '0' locked, 'e' a failure. The lock goes with the process, which has no
      // descriptor of the reader's.
      ::close(read.fd());
      const int fd = ::open(linkPath.c_str(), O_RDWR);
      const char answer = fd >= 0 && setLock(fd, kind, true, false).empty() ? '0' : 'e';
      (void)!::write(toParent[1], &answer, 1);
      ::_exit(0);
    }
    ::close(toParent[1]);
    pollfd readable{toParent[0], POLLIN, 0};
    char answer = 't';
    if (::poll(&readable, 1, 60'000) != 1 || ::read(toParent[0], &answer, 1) != 1) answer = 't';
    ::close(toParent[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(answer, '0') << "'e': the other process could not lock; 't': it never answered";
    ASSERT_EQ(::pread(read.fd(), got.data(), size, 0), static_cast<ssize_t>(size)) << std::strerror(errno);
    EXPECT_TRUE(got == second) << describe(got, second);
  }
}

// A program in a mount namespace of its own (a container, a service with a private /tmp) reaches
// the file through its copy of the mount, whose mount id is not the client's.
TEST_F(MountLockedReadTest, AGrantDropsTheKernelsCopyForAProgramInAnotherMountNamespace) {
  const std::string name = "/plain/namespaced";
  const size_t size = 65536 + 9;
  const std::vector<uint8_t> first = bytesOf(size, 201), second = bytesOf(size, 202);
  ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, first), "");
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const std::string path = c_->path(name);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Reports one byte: 'r' read and waiting, then '0' the new bytes, '1' old ones, 'e' a failure.
    auto tell = [&](char c) { (void)!::write(toParent[1], &c, 1); };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      tell('e');
      ::_exit(1);
    }
    const int fd = ::open(path.c_str(), O_RDWR);
    std::vector<uint8_t> got(size);
    if (fd < 0 || ::pread(fd, got.data(), size, 0) != static_cast<ssize_t>(size)) {
      tell('e');
      ::_exit(1);
    }
    tell('r');
    char go = 0;
    if (::read(toChild[0], &go, 1) != 1 || !setLock(fd, LockKind::kWholeFileRange, true, false).empty() ||
        ::pread(fd, got.data(), size, 0) != static_cast<ssize_t>(size)) {
      tell('e');
      ::_exit(1);
    }
    tell(got == second ? '0' : '1');
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  // Each answer within a deadline: a child that never answers fails the test instead of hanging it.
  auto answer = [&] {
    pollfd readable{toParent[0], POLLIN, 0};
    char c = 0;
    if (::poll(&readable, 1, 60'000) != 1 || ::read(toParent[0], &c, 1) != 1) return 't';
    return c;
  };
  EXPECT_EQ(answer(), 'r');
  EXPECT_EQ(writeUnderLock(name, LockKind::kWholeFileRange, 0, second), "");
  EXPECT_EQ(::write(toChild[1], "g", 1), 1);
  EXPECT_EQ(answer(), '0') << "'1': the old bytes were read after the grant";
  ::close(toChild[1]);
  ::close(toParent[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace qar::mount_test
