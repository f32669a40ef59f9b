// The request template and the namespace callbacks, called directly over a real client; control-file
// paths and handles over every callback.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/fuse_callbacks_fixture.h"
#include "mount/directory_snapshot.h"
#include "testbed/master/operation_table.h"
#include "transport/histogram_stats.h"

namespace qar {
namespace fuse_callbacks_test {
namespace {

class FuseCallbacksNamespaceTest : public FuseCallbacksFixture {};

unsigned long long counter(const std::string& name) { return UsageStats::getInstance().getMap()[name]; }

uint64_t requestHistogramTotal(QarClient& client) {
  uint64_t total = 0;
  for (const HistogramBucket& b : client.services().environment().histograms().requests.histogram().getBuckets()) {
    total += b.count;
  }
  return total;
}

TEST_F(FuseCallbacksNamespaceTest, InactiveLogCountsAndTimesButWritesNoLine) {
  startClient();
  createFile("f");
  const auto total = counter("requests.total");
  const auto getattrs = counter("requests.total.getattr");
  const auto timed = requestHistogramTotal(*mount().client);
  struct stat st {};
  EXPECT_EQ(qar_fuse::getattr("/f", &st), 0);
  EXPECT_EQ(qar_fuse::getattr("/missing", &st), -ENOENT);
  EXPECT_EQ(counter("requests.total"), total + 2);
  EXPECT_EQ(counter("requests.total.getattr"), getattrs + 2);
  EXPECT_EQ(requestHistogramTotal(*mount().client), timed + 2);
}

// A getattr that fails ends in its status's errno and line whether the status was returned (a name
// that is not there, from the master and then from its negative entry) or thrown (any other answer of
// the master, which is remembered for nobody).
TEST_F(FuseCallbacksNamespaceTest, AFailedGetattrGivesItsStatusErrnoAndLine) {
  startClient();
  createFile("f");
  startOplog();
  master_->script().add(testbed::op::kLookupPath, testbed::ScriptAction::withStatus(kPermissionDenied));
  struct Case {
    const char* path;
    int result;
    size_t lookups;  // the master's lookups it takes
    std::string text;
  };
  const std::string missing = "getattr(path=/missing) -> ERROR: " + errorString(kNoSuchFileOrDirectory);
  const Case cases[] = {
      {"/f", -EACCES, 1, "getattr(path=/f) -> ERROR: " + errorString(kPermissionDenied)},
      {"/f", 0, 1, "getattr(path=/f) -> file size=0"},
      {"/missing", -ENOENT, 1, missing},
      {"/missing", -ENOENT, 0, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto getattrs = counter("requests.total.getattr");
    const size_t lookups = count(testbed::op::kLookupPath);
    struct stat st {};
    EXPECT_EQ(qar_fuse::getattr(c.path, &st), c.result);
    EXPECT_EQ(count(testbed::op::kLookupPath), lookups + c.lookups);
    EXPECT_EQ(counter("requests.total.getattr"), getattrs + 1);
    EXPECT_EQ(oplogTexts().back(), c.text + "  <0 us>");
  }
  EXPECT_EQ(oplogTexts().size(), std::size(cases));
}

TEST_F(FuseCallbacksNamespaceTest, ActiveLogLineCarriesCallerMasterRequestCountAndTime) {
  startClient();
  createFile("f");
  startOplog();
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);  // asks the master once
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);  // answered from the cache
  EXPECT_EQ(oplogLines(), (std::vector<std::string>{
                              "2001 2002 2003 1 getattr(path=/f) -> file size=0  <0 us>",
                              "2001 2002 2003 0 getattr(path=/f) -> file size=0  <0 us>",
                          }));
}

TEST_F(FuseCallbacksNamespaceTest, NamespaceLinesAndResults) {
  startClient([](UnixConfiguration& c) { c.allowChangingPermissions = true; });
  startOplog();
  struct stat st {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const struct timespec stamped[2] = {{1700000000, 5}, {0, UTIME_OMIT}};
  fuse_file_info dir{};
  struct Step {
    std::function<int()> call;
    int result;
    std::string line;
  };
  ASSERT_EQ(qar_fuse::mkdir("/d", 0755), 0);
  ASSERT_EQ(qar_fuse::opendir("/d", &dir), 0);
  ASSERT_EQ(qar_fuse::releasedir("/d", &dir), 0);
  ASSERT_EQ(qar_fuse::getattr("/d", &st), 0);
  std::vector<std::string> expected = {
      "mkdir(path=/d, mode=755) -> OK  <0 us>",
      "opendir(path=/d) -> inode=" + std::to_string(st.st_ino) + "  <0 us>",
      "releasedir(path=/d, inode=" + std::to_string(st.st_ino) + ") -> OK  <0 us>",
      "getattr(path=/d) -> dir  <0 us>",
  };
  const std::vector<Step> steps = {
      {[] { return qar_fuse::mknod("/d/p", S_IFIFO | 0640, 0); }, 0, "mknod(path=/d/p, mode=10640) -> OK"},
      {[] { return qar_fuse::symlink("target", "/d/l"); }, 0, "symlink(path=/d/l, target=target) -> OK"},
      {[&] { return qar_fuse::getattr("/d/l", &st); }, 0, "getattr(path=/d/l) -> OK"},
      {[] { return qar_fuse::access("/d", 07); }, 0, "access(path=/d, mode=7) -> OK"},
      {[] { return qar_fuse::chmod("/d", 0700); }, 0, "chmod(path=/d, mode=700) -> OK"},
      {[] { return qar_fuse::chown("/d", 7, 8); }, 0, "chown(path=/d, uid=7, gid=8) -> OK"},
      {[&] { return qar_fuse::utimens("/d", times); }, 0, "utimens(path=/d, mtime=NOW) -> OK"},
      {[&] { return qar_fuse::utimens("/d", stamped); }, 0, "utimens(path=/d, atime=1700000000) -> OK"},
      {[] { return qar_fuse::rename("/d/p", "/d/q"); }, 0, "rename(from=/d/p, to=/d/q) -> OK"},
      {[] { return qar_fuse::unlink("/d/q"); }, 0, "unlink(path=/d/q) -> OK"},
      {[] { return qar_fuse::unlink("/d/q"); }, -ENOENT, "unlink(path=/d/q) -> ERROR: No such file or directory"},
      {[] { return qar_fuse::rmdir("/d"); }, -ENOTEMPTY, "rmdir(path=/d) -> ERROR: Directory not empty"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(), step.result) << step.line;
    expected.push_back(step.line + "  <0 us>");
  }
  EXPECT_EQ(oplogTexts(), expected);
  // Neither time to change: only the path is written, and the client is still asked.
  const size_t setattrs = count(testbed::op::kSetattr);
  const struct timespec omitted[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  EXPECT_EQ(qar_fuse::utimens("/d", omitted), 0);
  EXPECT_EQ(count(testbed::op::kSetattr), setattrs + 1);
  EXPECT_EQ(oplogTexts().back(), "utimens(path=/d) -> OK  <0 us>");
}

// Collects what readdir hands the kernel.
struct Listing {
  std::vector<std::string> names;
  std::vector<ino_t> inodes;
};

int fillListing(void* buffer, const char* name, const struct stat* st, off_t offset) {
  auto* listing = static_cast<Listing*>(buffer);
  listing->names.push_back(name);
  listing->inodes.push_back(st->st_ino);
  // Where a stream resumes after this entry.
  EXPECT_EQ(offset, static_cast<off_t>(listing->names.size()));
  return 0;
}

TEST_F(FuseCallbacksNamespaceTest, DirectoriesAreListedThroughTheirHandle) {
  startClient();
  const uint32_t a = createFile("a");
  const uint32_t b = createFile("b");
  ASSERT_EQ(qar_fuse::symlink("a", "/l"), 0);
  ASSERT_EQ(qar_fuse::link("/a", "/hard"), 0);
  startOplog();
  fuse_file_info dir{};
  ASSERT_EQ(qar_fuse::opendir("/", &dir), 0);
  Listing listing;
  EXPECT_EQ(qar_fuse::readdir("/", &listing, fillListing, 0, &dir), 0);
  EXPECT_EQ(qar_fuse::releasedir("/", &dir), 0);
  std::map<std::string, ino_t> byName;
  for (size_t i = 0; i < listing.names.size(); ++i) byName[listing.names[i]] = listing.inodes[i];
  EXPECT_EQ(byName["a"], a);
  EXPECT_EQ(byName["b"], b);
  EXPECT_EQ(byName["hard"], a);
  EXPECT_EQ(byName.count("l"), 1u);
  char target[2];
  EXPECT_EQ(qar_fuse::readlink("/l", target, sizeof(target)), 0);
  EXPECT_EQ(std::string(target), "a");
  EXPECT_EQ(oplogTexts(), (std::vector<std::string>{
                              "opendir(path=/) -> inode=1  <0 us>",
                              "readdir(path=/, inode=1) -> OK  <0 us>",
                              "releasedir(path=/, inode=1) -> OK  <0 us>",
                              "readlink(path=/l) -> OK  <0 us>",
                          }));
  // The handle is gone with its release.
  EXPECT_EQ(qar_fuse::readdir("/", &listing, fillListing, 0, &dir), -EIO);
}

// What one readdir hands the kernel: a buffer with room for `room` entries.
struct Chunk {
  explicit Chunk(size_t room) : room(room) {}
  size_t room;
  std::vector<std::string> names;
  std::vector<off_t> offsets;
};

int fillChunk(void* buffer, const char* name, const struct stat*, off_t offset) {
  auto* chunk = static_cast<Chunk*>(buffer);
  // No buffer the kernel asks to fill holds more than its size.
  if (chunk->names.size() == chunk->room || std::strlen(name) >= DirectorySnapshot::largestReaddirBuffer()) return 1;
  chunk->names.push_back(name);
  chunk->offsets.push_back(offset);
  return 0;
}

// Reads the handle's stream from `offset` to its end in chunks of `room` entries, each resumed at the
// offset the last entry of the one before carried; after `between` (run once after the first chunk).
std::vector<std::string> readStream(const char* path, fuse_file_info& dir, off_t offset, size_t room,
                                    const std::function<void()>& between = {}) {
  std::vector<std::string> names;
  for (int calls = 0; calls < 100; ++calls) {
    Chunk chunk{room};
    EXPECT_EQ(qar_fuse::readdir(path, &chunk, fillChunk, offset, &dir), 0);
    if (chunk.names.empty()) return names;
    names.insert(names.end(), chunk.names.begin(), chunk.names.end());
    offset = chunk.offsets.back();
    if (calls == 0 && between) between();
  }
  ADD_FAILURE() << "the stream does not end";
  return names;
}

std::vector<std::string> sortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A handle's listing is read in the kernel's chunks by offset, every entry once; a change of the
// folder between two chunks leaves the stream's entries as they were, and a read from offset 0 again
// (rewinddir) lists the folder afresh.
TEST_F(FuseCallbacksNamespaceTest, AHandleReadsItsListingByOffsetUntilItStartsAgain) {
  startClient();
  ASSERT_EQ(qar_fuse::mkdir("/d", 0755), 0);
  for (const char* name : {"a", "b", "c", "e", "f", "g", "h"}) {
    ASSERT_EQ(qar_fuse::mknod((std::string("/d/") + name).c_str(), S_IFREG | 0644, 0), 0) << name;
  }
  const std::vector<std::string> before = {".", "..", "a", "b", "c", "e", "f", "g", "h"};
  fuse_file_info dir{};
  ASSERT_EQ(qar_fuse::opendir("/d", &dir), 0);
  const size_t listings = count(testbed::op::kGetDir);
  const std::vector<std::string> first = readStream("/d", dir, 0, 2, [] {
    ASSERT_EQ(qar_fuse::unlink("/d/g"), 0);
    ASSERT_EQ(qar_fuse::unlink("/d/a"), 0);
    ASSERT_EQ(qar_fuse::mknod("/d/d", S_IFREG | 0644, 0), 0);
  });
  EXPECT_EQ(first.size(), before.size());
  EXPECT_EQ(sortedNames(first), before);
  // One listing for the whole stream, however many chunks.
  EXPECT_EQ(count(testbed::op::kGetDir), listings + 1);
  // Offsets name the same entries on: a stream resumed where telldir stood.
  EXPECT_EQ(readStream("/d", dir, 4, 3), std::vector<std::string>(first.begin() + 4, first.end()));
  EXPECT_EQ(count(testbed::op::kGetDir), listings + 1);
  const std::vector<std::string> again = readStream("/d", dir, 0, 4);
  EXPECT_EQ(sortedNames(again), (std::vector<std::string>{".", "..", "b", "c", "d", "e", "f", "h"}));
  EXPECT_EQ(count(testbed::op::kGetDir), listings + 2);
  EXPECT_EQ(qar_fuse::releasedir("/d", &dir), 0);
}

FuseCaller otherCaller() { return FuseCaller{kCallerUid + 10, kCallerGid, kCallerPid + 10, kCallerUmask}; }

unsigned long long liveSnapshots() { return counter("objects.DirectorySnapshot"); }

// Two handles of one folder read by one user hold one listing between them; another user's handle
// holds its own, and the listing goes with the last handle that holds it.
TEST_F(FuseCallbacksNamespaceTest, HandlesOfOneFolderAndUserShareOneListing) {
  startClient();
  ASSERT_EQ(qar_fuse::mkdir("/d", 0777), 0);
  for (const char* name : {"p", "q", "r"}) {
    ASSERT_EQ(qar_fuse::mknod((std::string("/d/") + name).c_str(), S_IFREG | 0644, 0), 0) << name;
  }
  const unsigned long long live = liveSnapshots();
  fuse_file_info handles[3]{};
  auto listedThrough = [&](fuse_file_info& dir) {
    Chunk chunk{1};
    EXPECT_EQ(qar_fuse::readdir("/d", &chunk, fillChunk, 0, &dir), 0);
    EXPECT_EQ(chunk.names.size(), 1u);
    return mount().fileContexts.getContext(dir.fh).directorySnapshot().get();
  };
  ASSERT_EQ(qar_fuse::opendir("/d", &handles[0]), 0);
  ASSERT_EQ(qar_fuse::opendir("/d", &handles[1]), 0);
  const DirectorySnapshot* first = listedThrough(handles[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(listedThrough(handles[1]), first);
  EXPECT_EQ(liveSnapshots(), live + 1);
  gFuseRequestEnvironment.caller = &otherCaller;
  ASSERT_EQ(qar_fuse::opendir("/d", &handles[2]), 0);
  const DirectorySnapshot* other = listedThrough(handles[2]);
  gFuseRequestEnvironment.caller = &testCaller;
  EXPECT_NE(other, first);
  EXPECT_EQ(liveSnapshots(), live + 2);
  EXPECT_EQ(qar_fuse::releasedir("/d", &handles[2]), 0);
  EXPECT_EQ(qar_fuse::releasedir("/d", &handles[0]), 0);
  EXPECT_EQ(liveSnapshots(), live + 1);
  EXPECT_EQ(qar_fuse::releasedir("/d", &handles[1]), 0);
  EXPECT_EQ(liveSnapshots(), live);
}

TEST_F(FuseCallbacksNamespaceTest, NewDirectoriesReachTheMasterWithTheGuessedUmaskAndTheMinimalPermissions) {
  startClient([](UnixConfiguration& c) { c.minimalDirectoryPermissions = 0770; });
  mount().haveUmask = false;
  // Through the callback: the master applies the umask it is sent (0002, the guessed 0022 without
  // the minimal bits).
  ASSERT_EQ(qar_fuse::mkdir("/d", 0755), 0);
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/d", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

// The ids the kernel names for a request are the ones the master acts for: what it makes through
// the callbacks belongs to the request's caller, with nothing set on the thread beforehand.
TEST_F(FuseCallbacksNamespaceTest, WhatARequestMakesBelongsToItsCaller) {
  startClient();
  ASSERT_EQ(qar_fuse::mkdir("/d", 0755), 0);
  ASSERT_EQ(qar_fuse::mknod("/d/n", S_IFREG | 0644, 0), 0);
  ASSERT_EQ(qar_fuse::symlink("/d/n", "/d/l"), 0);
  uint32_t directory = 0;
  ASSERT_EQ(ns().lookup(1, "d", false, directory), testbed::ns_status::kOk);
  for (const char* name : {"", "n", "l"}) {
    uint32_t inode = directory;
    if (*name != '\0') {
      ASSERT_EQ(ns().lookup(directory, name, false, inode), testbed::ns_status::kOk) << name;
    }
    testbed::NodeAttributes attributes;
    ASSERT_EQ(ns().attributes(inode, attributes), testbed::ns_status::kOk) << name;
    EXPECT_EQ(attributes.uid, kCallerUid) << name;
    EXPECT_EQ(attributes.gid, kCallerGid) << name;
  }
}

TEST_F(FuseCallbacksNamespaceTest, ControlFilePathsOverEveryCallback) {
  startClient();
  createFile("f");
  startOplog();
  const char* kControl = "/.-master-connections";
  struct stat st {};
  struct statvfs sv {};
  char buffer[64];
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  fuse_file_info fi{};
  fi.flags = O_RDWR | O_CREAT;
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
    // The line's text (without the time), or none.
    std::optional<std::string> line;
  };
  const std::string perm = " -> ERROR: Operation not permitted";
  const std::vector<Case> cases = {
      {"mkdir", [&] { return qar_fuse::mkdir(kControl, 0755); }, -EPERM,
       "mkdir(path=/.-master-connections, mode=755)" + perm},
      {"mknod", [&] { return qar_fuse::mknod(kControl, S_IFREG | 0644, 0); }, -EPERM,
       "mknod(path=/.-master-connections, mode=100644)" + perm},
      {"create", [&] { return qar_fuse::create(kControl, S_IFREG | 0644, &fi); }, -EPERM,
       "create(path=/.-master-connections, mode=100644, flags=RDWR)" + perm},
      {"symlink target", [&] { return qar_fuse::symlink(kControl, "/l"); }, -EPERM,
       "symlink(path=/l, target=/.-master-connections)" + perm},
      {"link", [&] { return qar_fuse::link(kControl, "/h"); }, -EPERM,
       "link(path=/h, target=/.-master-connections)" + perm},
      {"rename from", [&] { return qar_fuse::rename(kControl, "/x"); }, -EPERM,
       "rename(from=/.-master-connections, to=/x)" + perm},
      {"rename to", [&] { return qar_fuse::rename("/f", kControl); }, -EPERM,
       "rename(from=/f, to=/.-master-connections)" + perm},
      {"unlink", [&] { return qar_fuse::unlink(kControl); }, -EPERM, "unlink(path=/.-master-connections)" + perm},
      {"rmdir", [&] { return qar_fuse::rmdir(kControl); }, -EPERM, "rmdir(path=/.-master-connections)" + perm},
      {"chmod", [&] { return qar_fuse::chmod(kControl, 0600); }, -EPERM,
       "chmod(path=/.-master-connections, mode=600)" + perm},
      {"chown", [&] { return qar_fuse::chown(kControl, 1, 2); }, -EPERM,
       "chown(path=/.-master-connections, uid=1, gid=2)" + perm},
      {"utimens", [&] { return qar_fuse::utimens(kControl, times); }, -EPERM,
       "utimens(path=/.-master-connections, atime=NOW, mtime=NOW)" + perm},
      {"setxattr", [&] { return qar_fuse::setxattr(kControl, "user.a", "v", 1, 0); }, -EPERM,
       "setxattr(path=/.-master-connections, attr=user.a, data=v, size=1, flags=0)" + perm},
      {"removexattr", [&] { return qar_fuse::removexattr(kControl, "user.a"); }, -EPERM,
       "removexattr(path=/.-master-connections, attr=user.a)" + perm},
      {"getxattr", [&] { return qar_fuse::getxattr(kControl, "user.a", buffer, sizeof(buffer)); }, -ENODATA,
       "getxattr(path=/.-master-connections, attr=user.a, maxLength=64) -> ERROR: Attribute not found"},
      {"listxattr", [&] { return qar_fuse::listxattr(kControl, buffer, sizeof(buffer)); }, 0,
       "listxattr(path=/.-master-connections, maxLength=64) -> 0"},
      {"access", [&] { return qar_fuse::access(kControl, 4); }, 0, "access(path=/.-master-connections, mode=4) -> OK"},
      {"getattr", [&] { return qar_fuse::getattr(kControl, &st); }, 0, std::nullopt},
      // The test's caller is neither root nor the client's user: a truncation is refused him as his
      // command would be (root's is served by ControlFileHandlesReadTheFileWithoutLines).
      {"truncate", [&] { return qar_fuse::truncate(kControl, 0); }, -EACCES, std::nullopt},
      {"statfs", [&] { return qar_fuse::statfs_x(kControl, &sv); }, 0, "statfs_x(path=/.-master-connections) -> OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = oplogTexts().size();
    EXPECT_EQ(c.call(), c.result);
    const std::vector<std::string> texts = oplogTexts();
    if (c.line) {
      ASSERT_EQ(texts.size(), before + 1);
      EXPECT_EQ(texts.back(), *c.line + "  <0 us>");
    } else {
      EXPECT_EQ(texts.size(), before);
    }
  }
  EXPECT_TRUE(S_ISREG(st.st_mode));
  struct statvfs root {};
  ASSERT_EQ(qar_fuse::statfs_x("/", &root), 0);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_EQ(sv.f_blocks, root.f_blocks);
  EXPECT_EQ(sv.f_bavail, root.f_bavail);
  EXPECT_EQ(sv.f_ffree, root.f_ffree);
  // A symlink whose link path is a control-file path goes to the volume.
  EXPECT_EQ(qar_fuse::symlink("/f", kControl), 0);
}

TEST_F(FuseCallbacksNamespaceTest, ABlockedPathLooksAbsentWithoutALine) {
  startClient([](UnixConfiguration& c) { c.blockFiles = {"/hidden"}; });
  createFile("hidden");
  startOplog();
  struct stat st {};
  fuse_file_info fi{};
  EXPECT_EQ(qar_fuse::getattr("/hidden", &st), -ENOENT);
  EXPECT_EQ(qar_fuse::open("/hidden", &fi), -ENOENT);
  EXPECT_EQ(qar_fuse::unlink("/hidden"), -EPERM);
  EXPECT_EQ(oplogTexts(), std::vector<std::string>{"unlink(path=/hidden) -> ERROR: Operation not permitted  <0 us>"});
}

TEST_F(FuseCallbacksNamespaceTest, ControlFileHandlesReadTheFileWithoutLines) {
  startClient();
  startOplog();
  fuse_file_info fi{};
  fi.flags = O_RDONLY;
  fi.keep_cache = 1;
  ASSERT_EQ(qar_fuse::open("/.-master-connections", &fi), 0);
  EXPECT_EQ(fi.direct_io, 1u);
  EXPECT_EQ(fi.keep_cache, 0u);
  char buffer[4096] = {};
  const int n = qar_fuse::read("/.-master-connections", buffer, sizeof(buffer), 0, &fi);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, n).find("127.0.0.1"), std::string::npos) << std::string(buffer, n);
  // Writes go to the control file too, which takes none.
  EXPECT_EQ(qar_fuse::write("/.-master-connections", "x", 1, 0, &fi), -ENOTSUP);
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_CUR;  // refused on volume files; control files never look at it
  // A truncation changes nothing; the test's caller, who may not command the file, is refused it
  // on the handle as by path, and root has it.
  EXPECT_EQ(qar_fuse::ftruncate("/.-master-connections", 0, &fi), -EACCES);
  EXPECT_EQ(qar_fuse::truncate("/.-master-connections", 0), -EACCES);
  gFuseRequestEnvironment.caller = [] { return FuseCaller{0, 0, kCallerPid, kCallerUmask}; };
  EXPECT_EQ(qar_fuse::ftruncate("/.-master-connections", 0, &fi), 0);
  EXPECT_EQ(qar_fuse::truncate("/.-master-connections", 0), 0);
  gFuseRequestEnvironment.caller = &testCaller;
  EXPECT_EQ(qar_fuse::flush("/.-master-connections", &fi), 0);
  EXPECT_EQ(qar_fuse::fsync("/.-master-connections", 1, &fi), 0);
  EXPECT_EQ(qar_fuse::flock("/.-master-connections", &fi, LOCK_EX), 0);
  EXPECT_EQ(qar_fuse::lock("/.-master-connections", &fi, F_SETLK, &lk), 0);
  EXPECT_EQ(qar_fuse::release("/.-master-connections", &fi), 0);
  EXPECT_EQ(qar_fuse::read("/.-master-connections", buffer, sizeof(buffer), 0, &fi), -EIO);
  EXPECT_TRUE(oplogLines().empty());
}

TEST_F(FuseCallbacksNamespaceTest, UnsupportedAttributeNamesAreRefusedUncounted) {
  startClient();
  createFile("f");
  startOplog();
  char buffer[16];
  const auto getxattrs = counter("requests.total.getxattr");
  EXPECT_EQ(qar_fuse::getxattr("/f", "com.apple.FinderInfo", buffer, sizeof(buffer)), -ENOTSUP);
  EXPECT_EQ(qar_fuse::getxattr("/f", "security.capability", buffer, sizeof(buffer)), -ENOTSUP);
  EXPECT_EQ(counter("requests.total.getxattr"), getxattrs);
  EXPECT_TRUE(oplogLines().empty());
  EXPECT_EQ(qar_fuse::getxattr("/f", "user.none", buffer, sizeof(buffer)), -ENODATA);
  EXPECT_EQ(counter("requests.total.getxattr"), getxattrs + 1);
}

TEST_F(FuseCallbacksNamespaceTest, StatisticsOfTheVolumeRoot) {
  startClient();
  startOplog();
  struct statvfs sv {};
  ASSERT_EQ(qar_fuse::statfs_x("/", &sv), 0);
  EXPECT_EQ(sv.f_frsize, 4096u);
  EXPECT_EQ(sv.f_bsize, 65536u);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_EQ(oplogTexts(), std::vector<std::string>{"statfs_x(path=/) -> OK  <0 us>"});
}

TEST_F(FuseCallbacksNamespaceTest, PathsReachTheClientDecomposed) {
  startClient();
  ASSERT_EQ(qar_fuse::mkdir("/caf\xc3\xa9", 0755), 0);
  startOplog();
  struct stat st {};
  EXPECT_EQ(qar_fuse::getattr("/cafe\xcc\x81", &st), 0);
  EXPECT_EQ(qar_fuse::getattr("/caf\xc3\xa9", &st), 0);
  // The line shows the path as the kernel gave it.
  EXPECT_EQ(oplogTexts().back(), "getattr(path=/caf\xc3\xa9) -> dir  <0 us>");
}

// Without an attribute lifetime (the kernel's time-outs 0 as well, so every stat is a lookup and a
// getattr), each getattr asks the master and shows what it answered, whatever came just before:
// the same stat, a listing of the directory, a change made at the master. Missing names keep their
// own lifetime.
TEST_F(FuseCallbacksNamespaceTest, WithoutAnAttributeLifetimeEveryStatAsksTheMasterAndShowsItsAnswer) {
  startClient([](UnixConfiguration& c) { c.fileAttributesCacheTimeout = 0s; });
  uint32_t d = 0;
  ASSERT_EQ(ns().create(1, "d", 'd', 0755, kUid, kGid, d), testbed::ns_status::kOk);
  uint32_t f = 0;
  ASSERT_EQ(ns().create(d, "f", 'f', 0644, kUid, kGid, f), testbed::ns_status::kOk);
  ASSERT_EQ(ns().setLength(f, 4097), testbed::ns_status::kOk);
  struct Case {
    const char* before;
    std::function<void()> step;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"the same stat", [] {
         struct stat st {};
         EXPECT_EQ(qar_fuse::getattr("/d/f", &st), 0);
       }},
      {"a listing of the directory",
       [] {
         fuse_file_info dir{};
         ASSERT_EQ(qar_fuse::opendir("/d", &dir), 0);
         Listing listing;
         EXPECT_EQ(qar_fuse::readdir("/d", &listing, fillListing, 0, &dir), 0);
         EXPECT_EQ(qar_fuse::releasedir("/d", &dir), 0);
         EXPECT_NE(std::find(listing.names.begin(), listing.names.end(), "f"), listing.names.end());
       }},
      {"a change of mode, time and length at the master",
       [&] {
         ASSERT_EQ(ns().setattr(f, 0x02 | 0x20, 0604, 0, 0, 0, 1'700'000'123), testbed::ns_status::kOk);
         ASSERT_EQ(ns().setLength(f, 70'001), testbed::ns_status::kOk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    c.step();
    const size_t lookups = count(testbed::op::kLookupPath);
    struct stat st {};
    ASSERT_EQ(qar_fuse::getattr("/d/f", &st), 0);
    EXPECT_EQ(count(testbed::op::kLookupPath), lookups + 1);
    testbed::NodeAttributes master;
    ASSERT_EQ(ns().attributes(f, master), testbed::ns_status::kOk);
    EXPECT_EQ(st.st_ino, f);
    EXPECT_EQ(st.st_mode, S_IFREG | master.mode);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), master.length);
    EXPECT_EQ(st.st_blocks, static_cast<blkcnt_t>((master.length + 511) / 512));
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(master.mtime));
  }
  // The last case's answer is the changed one, not the first.
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/d/f", &st), 0);
  EXPECT_EQ(st.st_size, 70'001);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0604));
  // A missing name is remembered for the negative lifetime, which this option leaves alone.
  EXPECT_EQ(qar_fuse::getattr("/d/missing", &st), -ENOENT);
  const size_t lookups = count(testbed::op::kLookupPath);
  EXPECT_EQ(qar_fuse::getattr("/d/missing", &st), -ENOENT);
  EXPECT_EQ(count(testbed::op::kLookupPath), lookups);
}

}  // namespace
}  // namespace fuse_callbacks_test
}  // namespace qar
