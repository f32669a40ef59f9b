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

#include "integration/mount_harness.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

// Bytes that differ from those of every other seed and, within a kilobyte, from their neighbours'.
std::vector<uint8_t> bytesOf(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t next = seed * 37u;
  std::generate(bytes.begin(), bytes.end(), [&] {
    next += 11;
    return static_cast<uint8_t>(next + next / 2783);
  });
  return bytes;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// "" or what failed.
std::string writeAll(int fd, const std::vector<uint8_t>& bytes) {
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written == static_cast<ssize_t>(bytes.size())) return "";
  return written < 0 ? std::string("write: ") + std::strerror(errno) : "short write: " + std::to_string(written);
}

// Opens `path` with `flags`, writes `bytes`, fsyncs and closes; "" or what failed.
std::string writeFile(const std::string& path, int flags, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string failure = writeAll(fd, bytes);
  if (failure.empty() && ::fsync(fd) != 0) failure = std::string("fsync: ") + std::strerror(errno);
  if (::close(fd) != 0 && failure.empty()) failure = std::string("close: ") + std::strerror(errno);
  return failure;
}

std::string describe(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected) {
  const auto [mismatch, unused] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return "read " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
         "; first difference at " + std::to_string(mismatch - got.begin());
}

class MountWriteAfterOtherClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QAR_REQUIRE_FUSE();
    cluster_ = std::make_unique<ClusterProcess>(QAR_TESTBED_BINARY, std::vector<std::string>{"--processes"}, in(60s));
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    a_ = mounted({});
    b_ = mounted({"-o", "attr_timeout=600,entry_timeout=600", "--request-timeout", "5s"});
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    cluster_.reset();
  }

  std::unique_ptr<ClientMount> mounted(std::vector<std::string> arguments) {
    auto client = std::make_unique<ClientMount>(cluster_->endpoint(),
                                                ClientMount::Options{.arguments = std::move(arguments)});
    EXPECT_TRUE(client->mount()) << client->log();
    return client;
  }

  std::unique_ptr<ClusterProcess> cluster_;
  std::unique_ptr<ClientMount> a_;
  std::unique_ptr<ClientMount> b_;
};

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
