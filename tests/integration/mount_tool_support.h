// What the tests of everyday tools through a mount share: a local folder beside the mount for the
// tools' sources, running a tool that must succeed, and the master's view of a file once every
// write-out of it has ended.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "integration/mount_harness.h"

namespace qar::mount_test {

class MountToolTest : public MountClusterTest {
 protected:
  void SetUp() override {
    MountClusterTest::SetUp();
    if (IsSkipped()) return;
    std::string pattern = ::testing::TempDir() + "qar-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    local_ = pattern;
  }
  void TearDown() override {
    if (!local_.empty()) std::filesystem::remove_all(local_);
    MountClusterTest::TearDown();
  }

  static bool setMtime(const std::string& path, time_t mtime, int flags = 0) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0;
  }
  static std::string bytesOf(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
  }

  // Runs a tool that must succeed; its standard output.
  static CommandResult run(const std::vector<std::string>& argv) {
    const CommandResult result = runCommand(argv);
    std::string line;
    for (const std::string& arg : argv) line += arg + " ";
    EXPECT_EQ(result.status, 0) << line << "\n"
                                << result.output;
    return result;
  }
  // The same through sh, for pipes.
  static CommandResult shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

  // The master's attributes of `inside` (a path within the mount).
  static testbed::NodeAttributes atMaster(const std::string& inside) {
    testbed::NodeAttributes attributes;
    uint32_t inode = 0;
    testbed::TestNamespace& files = cluster().world().files();
    EXPECT_EQ(files.lookup(testbed::TestNamespace::kRootInode, inside.substr(1), false, inode), testbed::ns_status::kOk)
        << inside;
    EXPECT_EQ(files.attributes(inode, attributes), testbed::ns_status::kOk) << inside;
    return attributes;
  }

  // Waits until the data of `path` still on its way is stored: a write-back after a check could
  // still move a time.
  static void storeWhatIsBuffered(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << path << ": " << std::strerror(errno);
    ::close(fd);
  }

  std::string local_;
};

}  // namespace qar::mount_test
