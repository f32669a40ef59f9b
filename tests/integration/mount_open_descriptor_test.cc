// Reads on a descriptor that one mount holds after another mount took the name from its file. The
// FUSE library knows the file by the name it last saw, which on this mount nothing changed. A's
// write drops the attributes its kernel kept, so a read past them makes the kernel ask for the
// attributes of the open file (with its handle) before it reads. Each case: pread reads the
// descriptor's own bytes, to their own end, whether the file lost its last name, went under
// another one or had another file put in its place; an fstat shows the descriptor's file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "integration/two_mounts_fixture.h"

namespace qar::mount_test {
namespace {

class MountOpenDescriptorTest : public TwoMountsTest {};

TEST_F(MountOpenDescriptorTest, AReadGoesByTheDescriptorsFileWhateverAnotherMountDidToItsName) {
  enum class Change { kUnlink,
                      kRenameAway,
                      kRenameOver };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"another mount unlinks it", Change::kUnlink},
      {"another mount renames it away", Change::kRenameAway},
      {"another mount renames another file over it", Change::kRenameOver},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "/plain/held-" + std::to_string(seed);
    const std::string away = name + "-away";
    const std::string other = name + "-other";
    const std::vector<uint8_t> held = bytesOf(1000, seed++), replacement = bytesOf(7, seed++);
    const std::vector<uint8_t> written = bytesOf(3, seed++);
    ASSERT_EQ(writeFile(b_->path(name), O_CREAT | O_TRUNC, held), "");

    HeldDescriptor descriptor(a_->path(name), O_RDWR);
    ASSERT_GE(descriptor.fd(), 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::fstat(descriptor.fd(), &before), 0) << std::strerror(errno);
    ASSERT_EQ(before.st_size, static_cast<off_t>(held.size()));
    uint8_t first = 0;
    ASSERT_EQ(::pread(descriptor.fd(), &first, 1, 0), 1) << std::strerror(errno);

    switch (c.change) {
      case Change::kUnlink:
        ASSERT_EQ(::unlink(b_->path(name).c_str()), 0) << std::strerror(errno);
        break;
      case Change::kRenameAway:
        ASSERT_EQ(::rename(b_->path(name).c_str(), b_->path(away).c_str()), 0) << std::strerror(errno);
        break;
      case Change::kRenameOver:
        ASSERT_EQ(writeFile(b_->path(other), O_CREAT | O_TRUNC, replacement), "");
        ASSERT_EQ(::rename(b_->path(other).c_str(), b_->path(name).c_str()), 0) << std::strerror(errno);
        break;
    }

    ASSERT_EQ(::pwrite(descriptor.fd(), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()))
        << std::strerror(errno);
    std::vector<uint8_t> got(2 * held.size());
    const ssize_t read = ::pread(descriptor.fd(), got.data(), got.size(), 0);
    EXPECT_GE(read, 0) << std::strerror(errno);
    got.resize(static_cast<size_t>(std::max<ssize_t>(read, 0)));
    std::vector<uint8_t> expected = held;
    std::copy(written.begin(), written.end(), expected.begin());
    EXPECT_TRUE(got == expected) << describe(got, expected);
    ASSERT_EQ(descriptor.close(), 0) << std::strerror(errno);
  }
}

// An fstat asks by the node the descriptor was opened through, which the FUSE library still knows
// by the name another mount took away: on a mount whose kernel keeps no attributes, the open file's
// own attributes answer it, while a lookup of the name finds it absent.
TEST_F(MountOpenDescriptorTest, AnFstatShowsTheDescriptorsFileAfterAnotherMountTookItsName) {
  const std::unique_ptr<ClientMount> asking = mounted({"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"});
  if (HasFatalFailure() || HasFailure()) return;
  const struct {
    const char* name;
    bool unlink;
  } cases[] = {
      {"another mount unlinks it", true},
      {"another mount renames it away", false},
  };
  uint8_t seed = 101;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "/plain/fstat-" + std::to_string(seed);
    const std::vector<uint8_t> held = bytesOf(1000 + seed, seed);
    ++seed;
    ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, held), "");
    HeldDescriptor descriptor(asking->path(name), O_RDONLY);
    ASSERT_GE(descriptor.fd(), 0) << std::strerror(errno);
    if (c.unlink) {
      ASSERT_EQ(::unlink(a_->path(name).c_str()), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::rename(a_->path(name).c_str(), a_->path(name + "-away").c_str()), 0) << std::strerror(errno);
    }
    // A grant brings what the mount knows of the file up to date with the master: the name is gone.
    ASSERT_EQ(::flock(descriptor.fd(), LOCK_SH), 0) << std::strerror(errno);
    ASSERT_EQ(::flock(descriptor.fd(), LOCK_UN), 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(::stat(asking->path(name).c_str(), &status), -1) << "the name is gone on this mount too";
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::fstat(descriptor.fd(), &status), 0) << std::strerror(errno);
    EXPECT_EQ(status.st_size, static_cast<off_t>(held.size()));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(::stat(asking->path(name).c_str(), &status), -1) << "a lookup after the fstat";
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(descriptor.close(), 0) << std::strerror(errno);
  }
}

// A mount whose kernel keeps names longer than attributes asks a stat of a name it still holds by
// the name's node, as it asks an fstat: a name another mount removed stays absent to a stat while
// a descriptor is open through it.
TEST_F(MountOpenDescriptorTest, AStatOfANameAnotherMountRemovedFindsItAbsentWhileItIsOpen) {
  const std::unique_ptr<ClientMount> asking = mounted({"-o", "attr_timeout=0,entry_timeout=600,negative_timeout=0"});
  if (HasFatalFailure() || HasFailure()) return;
  const std::string name = "/plain/stat-removed-open";
  ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, bytesOf(1777, 71)), "");
  HeldDescriptor descriptor(asking->path(name), O_RDONLY);
  ASSERT_GE(descriptor.fd(), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(a_->path(name).c_str()), 0) << std::strerror(errno);
  // A grant brings what the mount knows of the file up to date with the master: the name is gone.
  ASSERT_EQ(::flock(descriptor.fd(), LOCK_SH), 0) << std::strerror(errno);
  ASSERT_EQ(::flock(descriptor.fd(), LOCK_UN), 0) << std::strerror(errno);
  struct stat status {};
  EXPECT_EQ(::stat(asking->path(name).c_str(), &status), -1) << "size " << status.st_size;
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(descriptor.close(), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace qar::mount_test
