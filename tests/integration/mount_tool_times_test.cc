// Everyday tools through a real mount keep the modification times they set: touch -d, cp -p, tar x
// and rsync -a, on standard copies and on erasure-coded stripes, whether a file's data goes out
// before the tool sets its times or after (at the close), and a second rsync finds nothing to do.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "integration/mount_tool_support.h"

namespace qar::mount_test {
namespace {

// The source tree on the local disk: each file with a time of its own, in whole seconds (the
// volume keeps seconds). What a tool writes out before it sets the times: "small" waits in the
// write cache until the close, "block" goes out at once with the chunk lock kept, "big" is mostly
// out and partly buffered.
struct SourceFile {
  const char* name;
  size_t size;
  time_t mtime;
};
const SourceFile kSourceFiles[] = {
    {"small.txt", 1000, 1000000001},
    {"block.bin", 65536, 1100000002},
    {"big.bin", 3 * 1000 * 1000 + 7, 1200000003},
    {"empty", 0, 1300000004},
    {"sub/deep.txt", 4321, 1400000005},
};
constexpr time_t kSubdirMtime = 1500000006;

enum class Tool { kCpP,
                  kTar,
                  kRsync };

class MountToolTimesTest : public MountToolTest {
 protected:
  // Makes the source tree under `dir`.
  static void makeSource(const std::string& dir) {
    std::filesystem::create_directories(dir + "/sub");
    unsigned seed = 1;
    for (const SourceFile& f : kSourceFiles) {
      std::ofstream(dir + "/" + f.name, std::ios::binary) << bytesOf(f.size, seed++);
      ASSERT_TRUE(setMtime(dir + "/" + f.name, f.mtime)) << f.name;
    }
    ASSERT_TRUE(setMtime(dir + "/sub", kSubdirMtime));
  }

  // Every file of the copy at `inside` (within the mount) has the source's bytes and time, as the
  // mount shows it and as the master holds it once every write-out has ended.
  static void expectTimesKept(ClientMount& client, const std::string& source, const std::string& inside) {
    for (const SourceFile& f : kSourceFiles) storeWhatIsBuffered(client.path(inside + "/" + f.name));
    for (const SourceFile& f : kSourceFiles) {
      const std::string copy = client.path(inside + "/" + f.name);
      struct stat status {};
      ASSERT_EQ(::stat(copy.c_str(), &status), 0) << f.name << ": " << std::strerror(errno);
      EXPECT_EQ(status.st_mtime, f.mtime) << f.name;
      EXPECT_EQ(static_cast<size_t>(status.st_size), f.size) << f.name;
      EXPECT_TRUE(readWholeFile(copy) == readWholeFile(source + "/" + f.name)) << f.name;
      const testbed::NodeAttributes attributes = atMaster(inside + "/" + f.name);
      EXPECT_EQ(attributes.mtime, static_cast<uint32_t>(f.mtime)) << f.name << " at the master";
      EXPECT_EQ(attributes.length, f.size) << f.name << " at the master";
    }
    struct stat subdir {};
    ASSERT_EQ(::stat(client.path(inside + "/sub").c_str(), &subdir), 0);
    EXPECT_EQ(subdir.st_mtime, kSubdirMtime);
  }

  // The lines of rsync's --itemize-changes output among `output` (an update type, a file type and
  // nine attribute letters, then a blank) that send data or find a size or time different. Modes
  // may differ: without --allow-changing-permissions the mount takes no chmod.
  static std::vector<std::string> itemisedTransfersAndTimes(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (line.size() <= 12 || line[11] != ' ' || std::string("<>ch.*").find(line[0]) == std::string::npos) continue;
      const bool sent = line[0] == '<' || line[0] == '>';
      const bool sizeOrTime = line[3] != '.' || line[4] != '.';
      if (sent || sizeOrTime) lines.push_back(line);
    }
    return lines;
  }
};

// cp -p and tar x set a file's times before they close it, rsync -a after; the table runs each on
// standard copies and on erasure-coded stripes.
TEST_F(MountToolTimesTest, CpTarAndRsyncKeepTheTimesTheySet) {
  struct Case {
    const char* name;
    Tool tool;
    const char* volume;
  };
  const Case cases[] = {{"cp-p", Tool::kCpP, "/plain"}, {"cp-p", Tool::kCpP, "/ec"}, {"tar", Tool::kTar, "/plain"}, {"tar", Tool::kTar, "/ec"}, {"rsync", Tool::kRsync, "/plain"}, {"rsync", Tool::kRsync, "/ec"}};
  std::unique_ptr<ClientMount> client = mounted({.watchdog = std::chrono::seconds(300)});
  const std::string source = local_ + "/source";
  makeSource(source);
  const std::string archive = local_ + "/source.tar";
  run({"tar", "-C", source, "-cf", archive, "."});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.volume);
    const std::string inside = std::string(c.volume) + "/copy-" + c.name;
    const std::string target = client->path(inside);
    switch (c.tool) {
      case Tool::kCpP:
        run({"cp", "-pR", source, target});
        break;
      case Tool::kTar:
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0) << std::strerror(errno);
        run({"tar", "-C", target, "-xf", archive});
        break;
      case Tool::kRsync:
        run({"rsync", "-a", source + "/", target + "/"});
        break;
    }
    expectTimesKept(*client, source, inside);
    if (c.tool == Tool::kRsync) {
      const CommandResult again = run({"rsync", "-a", "--itemize-changes", "--stats", source + "/", target + "/"});
      EXPECT_NE(again.output.find("Number of regular files transferred: 0\n"), std::string::npos) << again.output;
      EXPECT_EQ(itemisedTransfersAndTimes(again.output), std::vector<std::string>{}) << again.output;
    }
    std::error_code error;
    std::filesystem::remove_all(target, error);
    EXPECT_FALSE(error) << error.message();
  }
}

// touch -d on a file whose descriptor is still open, its data written out before (fsync) or still
// in the write cache: the close does not move the time touch set; a write after it does.
TEST_F(MountToolTimesTest, TouchDStaysUntilTheNextWrite) {
  struct Case {
    const char* name;
    const char* volume;
    bool fsyncBeforeTouch;
    bool writeAfterTouch;
  };
  const Case cases[] = {{"buffered", "/plain", false, false}, {"buffered", "/ec", false, false}, {"written-out", "/plain", true, false}, {"written-out", "/ec", true, false}, {"buffered-then-write", "/plain", false, true}, {"written-out-then-write", "/ec", true, true}};
  std::unique_ptr<ClientMount> client = mounted();
  const std::string bytes(100000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.volume);
    const std::string inside = std::string(c.volume) + "/touched-" + c.name;
    const std::string path = client->path(inside);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    if (c.fsyncBeforeTouch) {
      ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    }
    const time_t beforeTouch = ::time(nullptr);
    run({"touch", "-m", "-d", "@1234567890", path});
    if (c.writeAfterTouch) {
      ASSERT_EQ(::write(fd, "y", 1), 1) << std::strerror(errno);
    }
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    storeWhatIsBuffered(path);
    const uint32_t mtime = atMaster(inside).mtime;
    if (c.writeAfterTouch) {
      EXPECT_GE(mtime, static_cast<uint32_t>(beforeTouch));
    } else {
      EXPECT_EQ(mtime, 1234567890u);
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mtime, 1234567890);
    }
    EXPECT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace qar::mount_test
