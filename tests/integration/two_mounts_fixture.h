// Two mounts of one volume on a test cluster of its own: A with the default kernel caches, B with
// kernel entries and attributes kept for the whole test, so that nothing passes because B's kernel
// asked again. And the bytes such tests write and compare.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "integration/mount_harness.h"

namespace qar::mount_test {

// Bytes that differ from those of every other seed and, within a kilobyte, from their neighbours'.
inline std::vector<uint8_t> bytesOf(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t next = seed * 37u;
  std::generate(bytes.begin(), bytes.end(), [&] {
    next += 11;
    return static_cast<uint8_t>(next + next / 2783);
  });
  return bytes;
}

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// "" or what failed.
inline std::string writeAll(int fd, const std::vector<uint8_t>& bytes) {
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written == static_cast<ssize_t>(bytes.size())) return "";
  return written < 0 ? std::string("write: ") + std::strerror(errno) : "short write: " + std::to_string(written);
}

// Opens `path` with `flags`, writes `bytes`, fsyncs and closes; "" or what failed.
inline std::string writeFile(const std::string& path, int flags, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string failure = writeAll(fd, bytes);
  if (failure.empty() && ::fsync(fd) != 0) failure = std::string("fsync: ") + std::strerror(errno);
  if (::close(fd) != 0 && failure.empty()) failure = std::string("close: ") + std::strerror(errno);
  return failure;
}

inline std::string describe(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected) {
  const auto [mismatch, unused] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return "read " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
         "; first difference at " + std::to_string(mismatch - got.begin());
}

class TwoMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QAR_REQUIRE_FUSE();
    cluster_ = std::make_unique<ClusterProcess>(QAR_TESTBED_BINARY, clusterArguments(), in(std::chrono::seconds(60)));
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    a_ = mounted({});
    b_ = mounted({"-o", "attr_timeout=600,entry_timeout=600", "--request-timeout", "5s"});
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    cluster_.reset();
  }

  // What `qar-testbed --cluster DIR` is started with besides.
  virtual std::vector<std::string> clusterArguments() const { return {"--processes"}; }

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

}  // namespace qar::mount_test
