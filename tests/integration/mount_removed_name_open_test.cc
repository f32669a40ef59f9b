// An open on B of a name that A removed after B's kernel took an entry for it. B's kernel keeps the
// entry for the whole test, so it sends B's client an open, never a creation, and goes on only if
// the client makes it ask for the name again: then an O_CREAT open makes the file, as on a local
// disk, one without O_CREAT fails with "no such file", and one after A put another file at the name
// opens that file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "integration/two_mounts_fixture.h"

namespace qar::mount_test {
namespace {

class MountRemovedNameOpenTest : public TwoMountsTest {};

TEST_F(MountRemovedNameOpenTest, AnOpenOfANameAnotherMountRemovedOpensWhatTheNameIsNow) {
  const struct {
    const char* name;
    int flags;
    bool replaced;  // A renamed another file to the name after the unlink
    int error;      // of B's open; 0: it succeeds
  } cases[] = {
      {"created", O_RDWR | O_CREAT, false, 0},
      {"absent", O_RDONLY, false, ENOENT},
      {"replaced", O_RDWR | O_CREAT, true, 0},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("/plain/removed-") + c.name;
    const std::vector<uint8_t> removed = bytesOf(3000, seed++), replacement = bytesOf(2000, seed++);
    ASSERT_EQ(writeFile(a_->path(name), O_CREAT | O_TRUNC, removed), "");
    struct stat status {};
    ASSERT_EQ(::stat(b_->path(name).c_str(), &status), 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<size_t>(status.st_size), removed.size());
    ASSERT_EQ(::unlink(a_->path(name).c_str()), 0) << std::strerror(errno);
    if (c.replaced) {
      ASSERT_EQ(writeFile(a_->path(name + "-new"), O_CREAT | O_TRUNC, replacement), "");
      ASSERT_EQ(::rename(a_->path(name + "-new").c_str(), a_->path(name).c_str()), 0) << std::strerror(errno);
    }

    const int fd = ::open(b_->path(name).c_str(), c.flags, 0644);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<uint8_t> expected = c.replaced ? replacement : std::vector<uint8_t>{};
    std::vector<uint8_t> got(removed.size() + 1);
    const ssize_t n = ::read(fd, got.data(), got.size());
    ASSERT_GE(n, 0) << std::strerror(errno);
    got.resize(static_cast<size_t>(n));
    EXPECT_TRUE(got == expected) << describe(got, expected);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    const ReadResult seenByA = readToTheEnd(a_->path(name), false);
    ASSERT_EQ(seenByA.error, 0) << std::strerror(seenByA.error);
    EXPECT_TRUE(seenByA.bytes == expected) << describe(seenByA.bytes, expected);
  }
}

}  // namespace
}  // namespace qar::mount_test
