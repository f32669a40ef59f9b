// A write through a mount after another mount grew the file. The kernel keeps the length it was
// told until it asks again (B's kernel here keeps it for the whole test: long attribute and entry
// time-outs), and reads through its cache only up to it. B's own write inside the file grows that
// length only to the write's end: an open after it must still know that the kernel's length is
// older than the file's, or B reads the file cut at its old end.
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

class MountWriteAfterOtherClientTest : public TwoMountsTest {};

// B writes inside the file after A grew it, closes, opens again and reads through its kernel: it
// reads every byte A left and its own, under both names of the file.
TEST_F(MountWriteAfterOtherClientTest, AReadAfterAWriteInsideTheGrownFileSeesAllOfIt) {
  const struct {
    const char* name;
    bool throughLink;
  } cases[] = {{"the written name", false}, {"a hard link made before", true}};
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("/plain/written-") + (c.throughLink ? "link" : "name");
    const std::string link = name + "-link";
    const std::vector<uint8_t> first = bytesOf(1000, seed++), grown = bytesOf(70000, seed++);
    const std::vector<uint8_t> inside = bytesOf(5, seed++);
    ASSERT_EQ(writeFile(b_->path(name), O_CREAT | O_TRUNC, first), "");
    ASSERT_EQ(::link(b_->path(name).c_str(), b_->path(link).c_str()), 0) << std::strerror(errno);
    for (const std::string& path : {name, link}) {
      struct stat status {};
      ASSERT_EQ(::stat(b_->path(path).c_str(), &status), 0) << path;
      ASSERT_EQ(static_cast<size_t>(status.st_size), first.size()) << path;
    }
    ASSERT_EQ(writeFile(a_->path(name), O_APPEND, grown), "");

    const int fd = ::open(b_->path(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, inside.data(), inside.size(), 10), static_cast<ssize_t>(inside.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);

    std::vector<uint8_t> expected = joined({first, grown});
    std::copy(inside.begin(), inside.end(), expected.begin() + 10);
    const ReadResult read = readToTheEnd(b_->path(c.throughLink ? link : name), false);
    ASSERT_EQ(read.error, 0) << std::strerror(read.error);
    EXPECT_TRUE(read.bytes == expected) << describe(read.bytes, expected);
  }
}

}  // namespace
}  // namespace qar::mount_test
