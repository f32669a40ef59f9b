#include "mount/kernel_file_invalidator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace qar {
namespace {

// A file handle of `type` whose words are `words`, in a buffer that outlives the test's use.
struct Handle {
  Handle(int type, std::vector<uint32_t> words) {
    handle = new (storage) file_handle{};
    handle->handle_type = type;
    handle->handle_bytes = static_cast<unsigned int>(words.size() * sizeof(uint32_t));
    std::memcpy(handle->f_handle, words.data(), handle->handle_bytes);
  }
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle;
};

TEST(KernelFileInvalidatorTest, TheNodeComesFromAFuseHandleOnly) {
  const struct {
    const char* name;
    int type;
    std::vector<uint32_t> words;
    std::optional<uint64_t> node;
  } cases[] = {
      // High word first, then the low one, then the generation.
      {"node and generation", 0x81, {0x00000012, 0x3456789a, 7}, 0x123456789aULL},
      {"with the parent's", 0x82, {0x00000001, 0x00000002, 3, 0, 9, 4}, 0x100000002ULL},
      {"another file system's kind", 0x01, {0x00000012, 0x3456789a}, std::nullopt},
      {"too short for a node", 0x81, {0x00000012}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handle handle(c.type, c.words);
    EXPECT_EQ(KernelFileInvalidator::nodeOfHandle(*handle.handle), c.node);
  }
}

// A stand-in for /proc: "<root>/<pid>/fd/<n>" links whose texts are what the kernel shows of
// each descriptor's file.
class DescriptorFolder {
 public:
  DescriptorFolder() {
    char pattern[] = "/tmp/qar-descriptors-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/42/fd");
  }
  ~DescriptorFolder() { std::filesystem::remove_all(root_); }
  void link(int fd, const std::string& text) const {
    std::filesystem::create_symlink(text, root_ + "/42/fd/" + std::to_string(fd));
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Also under the name the kernel no longer holds (it shows " (deleted)" after another client took
// the name away), which the FUSE library still gives.
TEST(KernelFileInvalidatorTest, TheCallersDescriptorsOfTheFileAreFoundByTheirWholeName) {
  DescriptorFolder folder;
  folder.link(0, "/dev/pts/3");
  folder.link(3, "/mnt/volume/db.sqlite-journal");
  folder.link(4, "/mnt/volume/db");
  folder.link(5, "/mnt/volume/db.sqlite (deleted)");
  folder.link(7, "/mnt/volume/db.sqlite");
  const KernelFileInvalidator invalidator(
      "/mnt/volume", makedev(0, 1), [](uint64_t, bool) { return 0; }, folder.root());
  using Links = std::vector<std::string>;
  // In the folder's order, which no one promises.
  auto found = [&](pid_t pid, const std::string& target) {
    Links links = invalidator.descriptorsOf(pid, target);
    std::sort(links.begin(), links.end());
    return links;
  };
  const std::string fd = folder.root() + "/42/fd/";
  EXPECT_EQ(found(42, "/mnt/volume/db.sqlite"), (Links{fd + "5", fd + "7"}));
  EXPECT_EQ(found(42, "/mnt/volume/db"), Links{fd + "4"});
  EXPECT_EQ(found(42, "/mnt/volume/other"), Links{});
  EXPECT_EQ(found(43, "/mnt/volume/db"), Links{}) << "no such process";
}

TEST(KernelFileInvalidatorTest, AFileOutsideTheMountIsNeverDropped) {
  // A real file, found by its path and by a descriptor: both lead to another mount (and another
  // kind of handle), so nothing is asked of the kernel.
  char pattern[] = "/tmp/qar-outside-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  std::vector<uint64_t> dropped;
  const KernelFileInvalidator invalidator("", makedev(4095, 1048575), [&](uint64_t node, bool) {
    dropped.push_back(node);
    return 0;
  });
  EXPECT_EQ(invalidator.invalidate(pattern, ::getpid()), -ENOENT);
  EXPECT_TRUE(dropped.empty());
  ::close(fd);
  ::unlink(pattern);
}

// Nodes named by the kernel's requests need no search: each loses its attributes at once and its
// pages on the worker. A node the kernel no longer has is no failure; a refusal is.
TEST(KernelFileInvalidatorTest, NodesNamedByTheKernelAreDroppedWithoutASearch) {
  const struct {
    const char* name;
    int attributesOf0x22;
    int expected;
    std::vector<std::pair<uint64_t, bool>> asked;
  } cases[] = {
      {"both dropped", 0, 0, {{0x11, false}, {0x11, true}, {0x22, false}, {0x22, true}}},
      {"one forgotten", -ENOENT, 0, {{0x11, false}, {0x11, true}, {0x22, false}}},
      {"one refused", -EIO, -EIO, {{0x11, false}, {0x11, true}, {0x22, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::pair<uint64_t, bool>> asked;
    {
      // No such mount and no /proc: only the nodes given can be reached.
      const KernelFileInvalidator invalidator(
          "/nonexistent-mount", makedev(4095, 1048574),
          [&](uint64_t node, bool pages) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.emplace_back(node, pages);
            return node == 0x22 && !pages ? c.attributesOf0x22 : 0;
          },
          "/nonexistent-proc");
      EXPECT_EQ(invalidator.invalidateNodes({0x11, 0x22}), c.expected);
    }
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace qar
