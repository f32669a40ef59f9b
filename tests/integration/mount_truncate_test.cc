// Bytes that a truncation cut off read as zeros when the file grows over them again, on both mounts,
// with chunks of 64 MiB. The truncating client rewrites with zeros only the stripe that holds the new
// end (a few blocks at most); the rest of the chunk is the servers' to drop when the truncation ends,
// so a byte a megabyte or more past the new end shows whether they did.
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

constexpr uint64_t kChunk = uint64_t{1} << 26;
constexpr uint64_t kBlock = 65536;

class MountTruncateTest : public TwoMountsTest {
 protected:
  std::vector<std::string> clusterArguments() const override {
    return {"--processes", "--chunk-size-bits", "26"};
  }
};

// "" or what failed: `bytes` written at `offset` of the open file.
std::string writeAt(int fd, const std::vector<uint8_t>& bytes, uint64_t offset) {
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (written == static_cast<ssize_t>(bytes.size())) return "";
  return written < 0 ? std::string("pwrite: ") + std::strerror(errno) : "short pwrite: " + std::to_string(written);
}

// `size` bytes at `offset` of the file at `path` (fewer at its end), or an error text in `failure`.
std::vector<uint8_t> readAt(const std::string& path, uint64_t offset, size_t size, std::string& failure) {
  std::vector<uint8_t> bytes(size);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    failure = std::string("open: ") + std::strerror(errno);
    return {};
  }
  const ssize_t got = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  if (got < 0) failure = std::string("pread: ") + std::strerror(errno);
  ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

// A file gets a few bytes on either side of the new end and two bytes far past it, is cut to the new
// end on A, and grown by a truncate on A past the far bytes. Both mounts read the bytes before the new
// end as written and zeros from it on, the far bytes included. The far bytes lie past the stripe
// the client rewrites (2,000,000 bytes on, in a quarter of the chunk, at nine tenths of it); the new
// ends lie inside a block and just before, at and after block borders, in the first chunk and the
// second; the folders hold one copy, two copies and 4+2 stripes.
TEST_F(MountTruncateTest, BytesCutOffReadAsZerosWhenTheFileGrowsOverThem) {
  struct Case {
    const char* folder;
    uint64_t newEnd;
    uint64_t far;  // where the two far bytes go
  };
  const Case cases[] = {
      {"one", 100, 2'000'000},
      {"one", 100, 16'777'300},
      {"one", 100, kChunk / 10 * 9},
      {"one", 100, 1'048'580},
      {"one", 5 * kBlock - 1, 5 * kBlock - 1 + 2'000'000},
      {"one", 5 * kBlock, 5 * kBlock + 2'000'000},
      {"one", 5 * kBlock + 1, 5 * kBlock + 1 + 2'000'000},
      {"one", kChunk + 3 * kBlock + 77, kChunk + 3 * kBlock + 77 + 3'000'000},
      {"plain", 100, 2'000'000},
      {"ec", 100, 2'000'000},
      {"ec", 7 * kBlock - 1, 7 * kBlock - 1 + 2'000'000},
      {"ec", 8 * kBlock, 8 * kBlock + 2'000'000},
      {"ec", 9 * kBlock + 1, 9 * kBlock + 1 + 2'000'000},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    const std::string name = "/" + std::string(c.folder) + "/cut-" + std::to_string(c.newEnd) + "-" + std::to_string(c.far);
    SCOPED_TRACE(name);
    const std::vector<uint8_t> around = bytesOf(100, seed++);
    const std::vector<uint8_t> farBytes = {'A', 'A'};
    const int fd = ::open(a_->path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(writeAt(fd, around, c.newEnd - 50), "");
    EXPECT_EQ(writeAt(fd, farBytes, c.far), "");
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(c.newEnd)), 0) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    const uint64_t grown = c.far + 1000;
    ASSERT_EQ(::truncate(a_->path(name).c_str(), static_cast<off_t>(grown)), 0) << std::strerror(errno);

    std::vector<uint8_t> expectedAround(100, 0);
    std::copy_n(around.begin(), 50, expectedAround.begin());
    for (ClientMount* mount : {a_.get(), b_.get()}) {
      SCOPED_TRACE(mount == a_.get() ? "A" : "B");
      std::string failure;
      const std::vector<uint8_t> nearEnd = readAt(mount->path(name), c.newEnd - 50, 100, failure);
      const std::vector<uint8_t> nearFar = readAt(mount->path(name), c.far - 10, 20, failure);
      ASSERT_EQ(failure, "");
      EXPECT_TRUE(nearEnd == expectedAround) << describe(nearEnd, expectedAround);
      EXPECT_TRUE(nearFar == std::vector<uint8_t>(20, 0)) << describe(nearFar, std::vector<uint8_t>(20, 0));
      struct stat status {};
      ASSERT_EQ(::stat(mount->path(name).c_str(), &status), 0) << std::strerror(errno);
      EXPECT_EQ(static_cast<uint64_t>(status.st_size), grown);
    }
    EXPECT_EQ(::unlink(a_->path(name).c_str()), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace qar::mount_test
