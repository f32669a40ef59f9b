// The file, extended-attribute and lock callbacks, and the file handles behind them, called
// directly over a real client.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "integration/fuse_callbacks_fixture.h"
#include "qar_common/core/master_messages_chunkservers.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/master_messages_notifications.h"
#include "testbed/master/operation_table.h"

namespace qar {
namespace fuse_callbacks_test {
namespace {

class FuseCallbacksFilesTest : public FuseCallbacksFixture {};

TEST_F(FuseCallbacksFilesTest, WriteReturnsItsSizeAndReadsItBack) {
  startClient();
  const uint64_t fh = createThroughCallback("/data");
  fuse_file_info fi = handle(fh);
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/data", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  startOplog();
  const std::string text = "hello, callbacks";
  EXPECT_EQ(qar_fuse::write("/data", text.data(), text.size(), 0, &fi), static_cast<int>(text.size()));
  // The write dropped the cached attributes: the new length shows at once.
  ASSERT_EQ(qar_fuse::getattr("/data", &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(text.size()));
  char buffer[64] = {};
  EXPECT_EQ(qar_fuse::read("/data", buffer, sizeof(buffer), 0, &fi), static_cast<int>(text.size()));
  EXPECT_EQ(std::string(buffer, text.size()), text);
  EXPECT_EQ(qar_fuse::flush("/data", &fi), 0);
  EXPECT_EQ(qar_fuse::fsync("/data", 1, &fi), 0);
  EXPECT_EQ(qar_fuse::ftruncate("/data", 5, &fi), 0);
  EXPECT_EQ(qar_fuse::release("/data", &fi), 0);
  std::vector<std::string> texts = oplogTexts();
  ASSERT_EQ(texts.size(), 7u);
  const std::regex descriptor(R"(descriptor=(\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(texts[0], match, descriptor)) << texts[0];
  const std::string n = match[1];
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "write(path=/data, descriptor=" + n + ", size=16, offset=0) -> 16  <0 us>",
                       "getattr(path=/data) -> file size=16  <0 us>",
                       "read(path=/data, descriptor=" + n + ", size=64, offset=0) -> 16  <0 us>",
                       "flush(path=/data, descriptor=" + n + ") -> OK  <0 us>",
                       "fsync(path=/data, descriptor=" + n + ", dataOnly=1) -> OK  <0 us>",
                       "ftruncate(path=/data, size=5) -> OK  <0 us>",
                       "release(path=/data, descriptor=" + n + ") -> OK  <0 us>",
                   }));
}

TEST_F(FuseCallbacksFilesTest, HandlesCountUpAcrossKindsAndAreNeverReused) {
  startClient();
  createFile("f");
  fuse_file_info dir{};
  ASSERT_EQ(qar_fuse::opendir("/", &dir), 0);
  const uint64_t file = openThroughCallback("/f");
  const uint64_t control = openThroughCallback("/.-qos", O_RDONLY);
  EXPECT_EQ(file, dir.fh + 1);
  EXPECT_EQ(control, dir.fh + 2);
  fuse_file_info fi = handle(file);
  ASSERT_EQ(qar_fuse::release("/f", &fi), 0);
  EXPECT_EQ(openThroughCallback("/f"), dir.fh + 3);
  EXPECT_EQ(qar_fuse::releasedir("/", &dir), 0);
  // A directory handle is not a file handle, and the other way round.
  fuse_file_info released = handle(dir.fh);
  char buffer[8];
  EXPECT_EQ(qar_fuse::read("/", buffer, sizeof(buffer), 0, &released), -EIO);
  fuse_file_info wrongKind = handle(dir.fh + 3);
  EXPECT_EQ(qar_fuse::releasedir("/f", &wrongKind), -EBADF);
  fuse_file_info controlHandle = handle(control);
  EXPECT_EQ(qar_fuse::release("/.-qos", &controlHandle), 0);
}

TEST_F(FuseCallbacksFilesTest, ReadAfterReleaseFailsWithoutALine) {
  startClient();
  createFile("f");
  fuse_file_info fi = handle(openThroughCallback("/f"));
  ASSERT_EQ(qar_fuse::release("/f", &fi), 0);
  startOplog();
  char buffer[8];
  EXPECT_EQ(qar_fuse::read("/f", buffer, sizeof(buffer), 0, &fi), -EIO);
  EXPECT_EQ(qar_fuse::release("/f", &fi), -EIO);
  EXPECT_TRUE(oplogLines().empty());
  EXPECT_GE(log_->countStartingWith("[ERROR] Exception in callback FUSE.read: "), 1u);
}

TEST_F(FuseCallbacksFilesTest, AFailedReleaseLeavesNoContext) {
  startClient();
  createFile("f");
  const uint64_t fh = openThroughCallback("/f");
  fuse_file_info fi = handle(fh);
  const size_t contexts = mount().fileContexts.size();
  // The data service forgets the descriptor behind the handle's back: the release then fails.
  mount().client->release(kCaller, mount().fileContexts.getContext(fh).descriptor());
  startOplog();
  EXPECT_LT(qar_fuse::release("/f", &fi), 0);
  EXPECT_EQ(mount().fileContexts.size(), contexts - 1);
  EXPECT_EQ(qar_fuse::release("/f", &fi), -EIO);
  // One line, for the first release; the data service's message spans two lines of the log.
  const std::string tail = mount().client->oplog().inMemoryTail();
  const std::regex line(
      R"(\S+ \S+ 2001 2002 2003 0 release\(path=/f, descriptor=\d+\) -> EXCEPTION: DataService::close\(\d+\) failed\n)"
      R"(  caused by: Bad file descriptor  <0 us>\n)");
  EXPECT_TRUE(std::regex_match(tail, line)) << tail;
}

TEST_F(FuseCallbacksFilesTest, MoreHandlesThanBucketsAllWork) {
  startClient();
  constexpr size_t kHandles = 10'008;
  std::vector<uint64_t> handles;
  for (size_t i = 0; i < kHandles; ++i) handles.push_back(openThroughCallback("/.-qos", O_RDONLY));
  char first[256] = {};
  char last[256] = {};
  fuse_file_info a = handle(handles.front());
  fuse_file_info b = handle(handles.back());
  const int n = qar_fuse::read("/.-qos", first, sizeof(first), 0, &a);
  EXPECT_EQ(qar_fuse::read("/.-qos", last, sizeof(last), 0, &b), n);
  EXPECT_EQ(std::string(first, n), std::string(last, n));
  for (uint64_t h : handles) {
    fuse_file_info fi = handle(h);
    ASSERT_EQ(qar_fuse::release("/.-qos", &fi), 0);
  }
}

TEST_F(FuseCallbacksFilesTest, OpenLinesNameTheFlagsAndTheCacheDecision) {
  for (bool dataCache : {true, false}) {
    SCOPED_TRACE(dataCache);
    startClient([&](UnixConfiguration& c) { c.dataCache = dataCache; });
    if (dataCache) createFile("f");
    startOplog();
    fuse_file_info fi{};
    fi.flags = O_RDONLY | 0x8000;  // the kernel adds O_LARGEFILE
    fi.keep_cache = 1;
    ASSERT_EQ(qar_fuse::open("/f", &fi), 0);
    const std::string line = oplogTexts().back();
    const std::regex expected(
        dataCache ? R"(open\(path=/f, flags=RDONLY\|0x8000\) -> descriptor=\d+ (keep|drop)_cache  <0 us>)"
                  : R"(open\(path=/f, flags=RDONLY\|0x8000\) -> descriptor=\d+  <0 us>)");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
    EXPECT_EQ(fi.keep_cache == 1, line.find("keep_cache") != std::string::npos) << line;
    EXPECT_EQ(qar_fuse::release("/f", &fi), 0);
    mount().destroyClient();
  }
}

// An open that finds the file at another length than the kernel was last told (another client
// changed it) reads past the kernel's length, and its line says so, before the cache decision when
// there is one.
TEST_F(FuseCallbacksFilesTest, AnOpenThatReadsDirectlySaysSoInItsLine) {
  startClient();
  const uint32_t inode = createFile("f");
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);
  ASSERT_EQ(ns().setLength(inode, static_cast<uint64_t>(st.st_size) + 7000), testbed::ns_status::kOk);
  startOplog();
  fuse_file_info fi{};
  fi.flags = O_RDONLY;
  ASSERT_EQ(qar_fuse::open("/f", &fi), 0);
  EXPECT_EQ(fi.direct_io, 1u);
  const std::string line = oplogTexts().back();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(open\(path=/f, flags=RDONLY\) -> descriptor=\d+ direct_io( drop_cache)?  <0 us>)")))
      << line;
  EXPECT_EQ(qar_fuse::release("/f", &fi), 0);
}

// The kernel sends an open, not a creation, for a name whose entry it still trusts. When another
// client removed the name, the open answers ESTALE, which makes the kernel ask for the name again:
// that lookup must find it absent, not a cached entry of the removed file, and the creation that
// follows must make the file. Other failures keep their own errno.
TEST_F(FuseCallbacksFilesTest, AnOpenOfANameRemovedElsewhereIsStaleAndTheNameIsAskedAgain) {
  startClient();
  const struct {
    const char* name;
    bool cachedHere;  // this client looked the name up before the unlink
  } cases[] = {{"cached", true}, {"never asked here", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("gone-") + c.name[0];
    const std::string path = "/" + name;
    createFile(name);
    struct stat st {};
    if (c.cachedHere) {
      ASSERT_EQ(qar_fuse::getattr(path.c_str(), &st), 0);
    }
    ASSERT_EQ(ns().unlink(1, name, false), testbed::ns_status::kOk);
    startOplog();
    const size_t lines = oplogTexts().size();
    fuse_file_info fi{};
    fi.flags = O_RDWR | O_CREAT;
    EXPECT_EQ(qar_fuse::open(path.c_str(), &fi), -ESTALE);
    const std::vector<std::string> texts = oplogTexts();
    ASSERT_EQ(texts.size(), lines + 1);
    EXPECT_EQ(texts.back(), "open(path=" + path + ", flags=RDWR) -> ERROR: Stale file handle  <0 us>");
    EXPECT_EQ(qar_fuse::getattr(path.c_str(), &st), -ENOENT);
    fi = handle(createThroughCallback(path.c_str()));
    ASSERT_EQ(qar_fuse::getattr(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(qar_fuse::release(path.c_str(), &fi), 0);
  }
  fuse_file_info fi{};
  fi.flags = O_RDONLY;
  master_->script().add(testbed::op::kLookupPath, ScriptAction::withStatus(kPermissionDenied));
  EXPECT_EQ(qar_fuse::open("/refused", &fi), -EACCES);
}

// A write of the kernel's own pages (a shared mapping's) leaves the kernel's length as it was told,
// and the kernel does not ask again after it: an open after another client grew the file must still
// read past that length.
TEST_F(FuseCallbacksFilesTest, AWriteOfMappedPagesKeepsWhatTheKernelWasToldOfTheLength) {
  startClient();
  const uint32_t inode = createFile("f");
  const std::string block(8192, 'b');
  fuse_file_info writer{};
  writer.flags = O_RDWR;
  ASSERT_EQ(qar_fuse::open("/f", &writer), 0);
  ASSERT_EQ(qar_fuse::write("/f", block.data(), block.size(), 0, &writer), static_cast<int>(block.size()));
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);  // the kernel asks after a write through the descriptor
  ASSERT_EQ(st.st_size, static_cast<off_t>(block.size()));
  const std::string page = "mapped";
  writer.writepage = 1;
  ASSERT_EQ(qar_fuse::write("/f", page.data(), page.size(), 0, &writer), static_cast<int>(page.size()));
  ASSERT_EQ(qar_fuse::fsync("/f", 0, &writer), 0);
  ASSERT_EQ(qar_fuse::release("/f", &writer), 0);
  ASSERT_EQ(ns().setLength(inode, block.size() + 5000), testbed::ns_status::kOk);  // another client
  fuse_file_info reader{};
  reader.flags = O_RDONLY;
  ASSERT_EQ(qar_fuse::open("/f", &reader), 0);
  EXPECT_EQ(reader.direct_io, 1u);
  EXPECT_EQ(qar_fuse::release("/f", &reader), 0);
}

// The kernel places an append at the length it keeps. After another client grew the file, every
// append goes to the end of the file as the open found it, moved by each write since, and its line
// says where; writes without O_APPEND (also through a descriptor that had it once) and the kernel's
// own pages keep their offsets. The kernel's length stays apart from the file's, so the next open
// for appending does the same. A truncation through the mount sets the end, and so does an answer
// about the file after another client shrank it.
TEST_F(FuseCallbacksFilesTest, AppendsGoToTheEndOfTheFileAsTheClientLastHeardOfIt) {
  startClient();
  const uint32_t inode = createFile("f");
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);
  const off_t kernelLength = st.st_size;
  const off_t grown = kernelLength + 7000;
  ASSERT_EQ(ns().setLength(inode, static_cast<uint64_t>(grown)), testbed::ns_status::kOk);  // another client
  fuse_file_info appender{};
  appender.flags = O_WRONLY | O_APPEND;
  ASSERT_EQ(qar_fuse::open("/f", &appender), 0);
  ASSERT_EQ(appender.direct_io, 1u);
  fuse_file_info other{};
  other.flags = O_RDWR;
  ASSERT_EQ(qar_fuse::open("/f", &other), 0);
  startOplog();
  auto write = [](fuse_file_info& fi, const std::string& bytes, off_t offset) {
    return qar_fuse::write("/f", bytes.data(), bytes.size(), offset, &fi);
  };
  ASSERT_EQ(write(appender, "abc", kernelLength), 3);
  ASSERT_EQ(write(appender, "defg", kernelLength + 3), 4);
  EXPECT_TRUE(std::regex_match(oplogTexts().front(),
                               std::regex(R"(write\(path=/f, descriptor=\d+, size=3, offset=)" +
                                          std::to_string(kernelLength) + R"(\) at end )" + std::to_string(grown) +
                                          R"( -> 3  <0 us>)")))
      << oplogTexts().front();
  ASSERT_EQ(write(other, "xy", kernelLength + 100), 2);
  appender.writepage = 1;
  ASSERT_EQ(write(appender, "pq", kernelLength + 4096), 2);
  appender.writepage = 0;
  const std::string pages = R"(write\(path=/f, descriptor=\d+, size=2, offset=)" + std::to_string(kernelLength + 4096);
  EXPECT_TRUE(std::regex_match(oplogTexts().back(), std::regex(pages + R"(\) -> 2  <0 us>)"))) << oplogTexts().back();
  // fcntl cleared O_APPEND: the kernel gives each write the descriptor's flags as they are now.
  appender.flags = O_WRONLY;
  ASSERT_EQ(write(appender, "hd", 20), 2);
  appender.flags = O_WRONLY | O_APPEND;
  ASSERT_EQ(qar_fuse::release("/f", &appender), 0);
  fuse_file_info again{};
  again.flags = O_WRONLY | O_APPEND;
  ASSERT_EQ(qar_fuse::open("/f", &again), 0);
  EXPECT_EQ(again.direct_io, 1u);
  ASSERT_EQ(write(again, "hi", kernelLength + 7), 2);
  auto readAt = [&](off_t offset, size_t size) {
    std::string bytes(size, '\1');
    EXPECT_EQ(qar_fuse::read("/f", bytes.data(), size, offset, &other), static_cast<int>(size));
    return bytes;
  };
  EXPECT_EQ(readAt(grown, 9), "abcdefghi");
  EXPECT_EQ(readAt(kernelLength + 4096, 2), "pq");
  EXPECT_EQ(readAt(kernelLength + 100, 2), "xy");
  EXPECT_EQ(readAt(20, 2), "hd");
  EXPECT_EQ(readAt(kernelLength, 9), std::string(9, '\0'));
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);
  EXPECT_EQ(st.st_size, grown + 9);
  ASSERT_EQ(qar_fuse::ftruncate("/f", grown + 1, &other), 0);
  ASSERT_EQ(write(again, "Z", grown + 9), 1);
  EXPECT_EQ(readAt(grown, 2), "aZ");
  ASSERT_EQ(qar_fuse::fsync("/f", 1, &again), 0);
  // Another client cut the file to 3 bytes (logrotate's copytruncate); an answer tells this client.
  ASSERT_EQ(ns().setLength(inode, 3), testbed::ns_status::kOk);
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);
  ASSERT_EQ(st.st_size, 3);
  // The kernel keeps the length it was just told: only a descriptor that appends bypasses its pages.
  for (const int flags : {O_WRONLY | O_APPEND, O_WRONLY}) {
    fuse_file_info fi{};
    fi.flags = flags;
    ASSERT_EQ(qar_fuse::open("/f", &fi), 0);
    EXPECT_EQ(fi.direct_io, (flags & O_APPEND) != 0 ? 1u : 0u) << flags;
    EXPECT_EQ(qar_fuse::release("/f", &fi), 0);
  }
  ASSERT_EQ(write(again, "next", grown + 2), 4);
  EXPECT_EQ(readAt(0, 7), std::string("\0\0\0next", 7));
  EXPECT_EQ(qar_fuse::release("/f", &again), 0);
  EXPECT_EQ(qar_fuse::release("/f", &other), 0);
}

// Another client removes the name of a file this one holds open, renames it away, or puts another
// file under it. The library still knows the open file by that name, and the client keeps no
// attributes (every answer by name would be the master's answer for the name now): the open
// handle's getattr answers for the file the handle holds, with its own line.
TEST_F(FuseCallbacksFilesTest, AnOpenHandlesGetattrAnswersForItsFileWhateverBecameOfTheName) {
  startClient([](UnixConfiguration& c) { c.fileAttributesCacheTimeout = std::chrono::seconds(0); });
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"unlinked", [&](const std::string& name) { ASSERT_EQ(ns().unlink(1, name, false), testbed::ns_status::kOk); }},
      {"renamed away",
       [&](const std::string& name) {
         uint32_t moved = 0;
         ASSERT_EQ(ns().rename(1, name, 1, name + "-away", moved), testbed::ns_status::kOk);
       }},
      {"replaced",
       [&](const std::string& name) {
         uint32_t other = 0;
         ASSERT_EQ(ns().create(1, name + "-other", 'f', 0600, kUid, kGid, other), testbed::ns_status::kOk);
         ASSERT_EQ(ns().setLength(other, 7), testbed::ns_status::kOk);
         uint32_t moved = 0;
         ASSERT_EQ(ns().rename(1, name + "-other", 1, name, moved), testbed::ns_status::kOk);
       }},
  };
  startOplog();
  size_t length = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/held-") + c.name[0];
    fuse_file_info fi = handle(createThroughCallback(path.c_str()));
    const std::string data(length, c.name[0]);
    ASSERT_EQ(qar_fuse::write(path.c_str(), data.data(), data.size(), 0, &fi), static_cast<int>(data.size()));
    ASSERT_EQ(qar_fuse::fsync(path.c_str(), 1, &fi), 0);
    struct stat before {};
    ASSERT_EQ(qar_fuse::getattr(path.c_str(), &before), 0);
    c.change(path.substr(1));
    const size_t lines = oplogTexts().size();
    struct stat after {};
    EXPECT_EQ(qar_fuse::fgetattr(path.c_str(), &after, &fi), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, static_cast<off_t>(length));
    EXPECT_TRUE(S_ISREG(after.st_mode)) << std::oct << after.st_mode;
    const std::vector<std::string> texts = oplogTexts();
    ASSERT_EQ(texts.size(), lines + 1);
    const std::string& line = texts.back();
    EXPECT_EQ(line.substr(0, line.find(", descriptor=")), "fgetattr(path=" + path);
    EXPECT_NE(line.find(") -> file size=" + std::to_string(length) + "  <"), std::string::npos) << line;
    EXPECT_EQ(qar_fuse::release(path.c_str(), &fi), 0);
    length += 111;
  }
}

// A master that resolves paths only from directories refuses the node of a file: the handle is
// then answered by its name, as before the node was asked for.
TEST_F(FuseCallbacksFilesTest, AnOpenHandlesGetattrFallsBackToItsNameWhenTheMasterRefusesTheNode) {
  startClient([](UnixConfiguration& c) { c.fileAttributesCacheTimeout = std::chrono::seconds(0); });
  fuse_file_info fi = handle(createThroughCallback("/by-name"));
  const std::string data(1234, 'n');
  ASSERT_EQ(qar_fuse::write("/by-name", data.data(), data.size(), 0, &fi), static_cast<int>(data.size()));
  ASSERT_EQ(qar_fuse::fsync("/by-name", 1, &fi), 0);
  const size_t lookups = count(testbed::op::kLookupPath);
  master_->script().add(testbed::op::kLookupPath, ScriptAction::withStatus(kNotADirectory));
  struct stat attributes {};
  EXPECT_EQ(qar_fuse::fgetattr("/by-name", &attributes, &fi), 0);
  EXPECT_EQ(attributes.st_size, 1234);
  EXPECT_TRUE(S_ISREG(attributes.st_mode)) << std::oct << attributes.st_mode;
  EXPECT_EQ(count(testbed::op::kLookupPath), lookups + 2);  // the node, refused; then the name

  // Once another file has the name, the name's answer is not the handle's.
  uint32_t other = 0;
  ASSERT_EQ(ns().create(1, "by-name-other", 'f', 0600, kUid, kGid, other), testbed::ns_status::kOk);
  ASSERT_EQ(ns().setLength(other, 7), testbed::ns_status::kOk);
  uint32_t moved = 0;
  ASSERT_EQ(ns().rename(1, "by-name-other", 1, "by-name", moved), testbed::ns_status::kOk);
  master_->script().add(testbed::op::kLookupPath, ScriptAction::withStatus(kNotADirectory));
  EXPECT_EQ(qar_fuse::fgetattr("/by-name", &attributes, &fi), -ESTALE);
  EXPECT_EQ(qar_fuse::release("/by-name", &fi), 0);
}

// The kernel asks an open handle for its file's attributes after the creation, after a truncation
// through it and before a read past the length it keeps: the answer counts what this mount wrote
// and cut, stored yet or not, as the name's answer does, or a mapping would stop short of the file.
TEST_F(FuseCallbacksFilesTest, AnOpenHandlesGetattrCountsThisMountsWritesAndCutsAsItsNameDoes) {
  startClient();
  enum class Kind { kWrite,
                    kSync,
                    kTruncate,
                    kAskTheName };
  struct Step {
    Kind kind;
    off_t at;
    size_t size;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    off_t length;
  } cases[] = {
      {"a write left to store", {{Kind::kWrite, 0, 5001}}, 5001},
      {"a write over several chunks", {{Kind::kWrite, 0, (2u << 20) + 3}}, (2 << 20) + 3},
      {"a stored write, then one past it",
       {{Kind::kWrite, 0, 5002}, {Kind::kSync, 0, 0}, {Kind::kWrite, 7003, 104}},
       7107},
      {"a cut", {{Kind::kWrite, 0, 5004}, {Kind::kTruncate, 3005, 0}}, 3005},
      {"a growth", {{Kind::kWrite, 0, 5006}, {Kind::kTruncate, 9007, 0}}, 9007},
      {"a cut, then a write past it",
       {{Kind::kWrite, 0, 5008}, {Kind::kTruncate, 3009, 0}, {Kind::kWrite, 4010, 11}},
       4021},
      {"a stored write, a cut, a write within",
       {{Kind::kWrite, 0, 5012}, {Kind::kSync, 0, 0}, {Kind::kTruncate, 2013, 0}, {Kind::kWrite, 0, 114}},
       2013},
      {"the name answered between writes",
       {{Kind::kAskTheName, 0, 0}, {Kind::kWrite, 0, 5015}, {Kind::kAskTheName, 0, 0}, {Kind::kWrite, 5015, 5016}},
       10031},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/counted-" + std::to_string(number++);
    fuse_file_info fi = handle(createThroughCallback(path.c_str()));
    struct stat st {};
    ASSERT_EQ(qar_fuse::fgetattr(path.c_str(), &st, &fi), 0);  // as the library does after a creation
    EXPECT_EQ(st.st_size, 0);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Kind::kWrite: {
          const std::string data(step.size, 'w');
          ASSERT_EQ(qar_fuse::write(path.c_str(), data.data(), data.size(), step.at, &fi),
                    static_cast<int>(data.size()));
          break;
        }
        case Kind::kSync:
          ASSERT_EQ(qar_fuse::fsync(path.c_str(), 1, &fi), 0);
          break;
        case Kind::kTruncate:
          // The library answers a truncation through a handle with the handle's getattr.
          ASSERT_EQ(qar_fuse::ftruncate(path.c_str(), step.at, &fi), 0);
          ASSERT_EQ(qar_fuse::fgetattr(path.c_str(), &st, &fi), 0);
          EXPECT_EQ(st.st_size, step.at);
          break;
        case Kind::kAskTheName:
          ASSERT_EQ(qar_fuse::getattr(path.c_str(), &st), 0);
          break;
      }
    }
    struct stat byHandle {};
    struct stat byName {};
    ASSERT_EQ(qar_fuse::fgetattr(path.c_str(), &byHandle, &fi), 0);
    ASSERT_EQ(qar_fuse::getattr(path.c_str(), &byName), 0);
    EXPECT_EQ(byHandle.st_size, c.length);
    EXPECT_EQ(byName.st_size, c.length);
    EXPECT_EQ(byHandle.st_mtime, byName.st_mtime);
    EXPECT_EQ(qar_fuse::release(path.c_str(), &fi), 0);
  }
}

// A control file's handle answers as its path does.
TEST_F(FuseCallbacksFilesTest, AControlFileHandlesGetattrAnswersAsItsPath) {
  startClient();
  fuse_file_info fi{};
  ASSERT_EQ(qar_fuse::open("/.-master-connections", &fi), 0);
  struct stat byPath {};
  struct stat byHandle {};
  ASSERT_EQ(qar_fuse::getattr("/.-master-connections", &byPath), 0);
  ASSERT_EQ(qar_fuse::fgetattr("/.-master-connections", &byHandle, &fi), 0);
  EXPECT_TRUE(S_ISREG(byHandle.st_mode)) << std::oct << byHandle.st_mode;
  EXPECT_EQ(byHandle.st_mode, byPath.st_mode);
  EXPECT_EQ(byHandle.st_nlink, byPath.st_nlink);
  EXPECT_EQ(qar_fuse::release("/.-master-connections", &fi), 0);
}

TEST_F(FuseCallbacksFilesTest, FlushWithoutCachedDataSendsNoSetattr) {
  startClient();
  createFile("f");
  fuse_file_info fi = handle(openThroughCallback("/f"));
  const size_t setattrs = count(testbed::op::kSetattr);
  EXPECT_EQ(qar_fuse::flush("/f", &fi), 0);
  EXPECT_EQ(count(testbed::op::kSetattr), setattrs);
  const std::string byte = "x";
  ASSERT_EQ(qar_fuse::write("/f", byte.data(), 1, 0, &fi), 1);
  EXPECT_EQ(qar_fuse::flush("/f", &fi), 0);
  EXPECT_EQ(count(testbed::op::kSetattr), setattrs + 1);
  EXPECT_EQ(qar_fuse::release("/f", &fi), 0);
}

// What the kernel sends for a program that creates files in a directory it just made (the lookup of
// the absent name, create, the stat of the new file, flush with libfuse's unlock of the owner's
// range locks, release), and for their removal (unlink): each step costs the master exactly the
// requests named, so that no lookup, attribute fetch or other request slips into a creation or a
// removal. The first unknown name lists the directory, one request as its lookup would be.
TEST_F(FuseCallbacksFilesTest, CreatingAndRemovingFilesCostsTheMasterOneRequestPerStep) {
  namespace op = testbed::op;
  startClient();
  ASSERT_EQ(qar_fuse::mkdir("/d", 0755), 0);
  // The packets the session's timers send whatever a step does: the keep-alive (type 0) and the
  // reports of open inodes, of held locks and the chunkserver list.
  const std::set<uint32_t> periodic = {0,
                                       cltoma::reservedInodes::kType,
                                       cltoma::reservedInodesWithSharing::kType,
                                       cltoma::fileLocksHeld::kType,
                                       cltoma::rangeLocksHeld::kType,
                                       cltoma::listChunkservers::kType};
  // Every other packet the master received, by type, whatever its type: a request no step should
  // send shows, also of an operation added to the master later.
  auto counts = [&] {
    std::map<uint32_t, size_t> result;
    for (const testbed::LoggedPacket& packet : master_->log().all()) {
      if (periodic.count(packet.packet.type) == 0) ++result[packet.packet.type];
    }
    return result;
  };
  // Runs `step` and expects the master to have received exactly `sent` (type -> requests) meanwhile.
  auto expectRequests = [&](const std::string& name, const std::function<void()>& step,
                            const std::map<uint32_t, size_t>& sent) {
    SCOPED_TRACE(name);
    std::map<uint32_t, size_t> expected = counts();
    for (const auto& [type, n] : sent) expected[type] += n;
    step();
    EXPECT_EQ(counts(), expected);
  };
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/d/f" + std::to_string(i);
    struct stat st {};
    expectRequests(
        path + ": lookup of the absent name", [&] { EXPECT_EQ(qar_fuse::getattr(path.c_str(), &st), -ENOENT); },
        i == 0 ? std::map<uint32_t, size_t>{{op::kGetDir, 1}} : std::map<uint32_t, size_t>{});
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_TRUNC;
    expectRequests(
        path + ": create", [&] { EXPECT_EQ(qar_fuse::create(path.c_str(), S_IFREG | 0644, &fi), 0); },
        {{op::kMknod, 1}, {op::kSharingOpen, 1}});
    expectRequests(path + ": stat of the new file", [&] {
      EXPECT_EQ(qar_fuse::getattr(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
    }, {});
    expectRequests(path + ": flush", [&] {
      EXPECT_EQ(qar_fuse::flush(path.c_str(), &fi), 0);
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      EXPECT_EQ(qar_fuse::lock(path.c_str(), &fi, F_SETLK, &unlock), 0);
    }, {});
    expectRequests(path + ": release", [&] { EXPECT_EQ(qar_fuse::release(path.c_str(), &fi), 0); },
                   {{op::kRelease, 1}});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/d/f" + std::to_string(i);
    expectRequests(path + ": unlink", [&] { EXPECT_EQ(qar_fuse::unlink(path.c_str()), 0); }, {{op::kUnlink, 1}});
  }
  uint32_t d = 0;
  ASSERT_EQ(ns().lookup(1, "d", false, d), testbed::ns_status::kOk);
  std::vector<std::pair<std::string, uint32_t>> left;
  ASSERT_EQ(ns().readDir(d, left), testbed::ns_status::kOk);
  EXPECT_TRUE(left.empty());
}

TEST_F(FuseCallbacksFilesTest, AFailingMtimeFreezeIsAWarningAndTheFlushSucceeds) {
  startClient();
  createFile("f");
  fuse_file_info fi = handle(openThroughCallback("/f"));
  const std::string byte = "x";
  ASSERT_EQ(qar_fuse::write("/f", byte.data(), 1, 0, &fi), 1);
  master_->script().add(testbed::op::kSetattr, ScriptAction::withStatus(kPermissionDenied));
  EXPECT_EQ(qar_fuse::flush("/f", &fi), 0);
  EXPECT_EQ(log_->count("[WARNING] Failed to freeze mtime when flushing file /f: Permission denied. "
                        "Ignoring the error; the mtime may not be updated correctly."),
            1u);
  EXPECT_EQ(qar_fuse::release("/f", &fi), 0);
}

TEST_F(FuseCallbacksFilesTest, TruncateByPathClosesItsDescriptorAlsoWhenTruncationFails) {
  startClient();
  createFile("f");
  startOplog();
  EXPECT_EQ(qar_fuse::truncate("/f", 10), 0);
  struct stat st {};
  ASSERT_EQ(qar_fuse::getattr("/f", &st), 0);
  EXPECT_EQ(st.st_size, 10);
  master_->script().add(testbed::op::kTruncate, ScriptAction::withStatus(kPermissionDenied));
  EXPECT_EQ(qar_fuse::truncate("/f", 3), -EACCES);
  EXPECT_TRUE(mount().client->dataService().describeOpenFiles().empty());
  const std::vector<std::string> texts = oplogTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "truncate(path=/f, size=10) -> OK  <0 us>");
  EXPECT_EQ(texts[2], "truncate(path=/f, size=3) -> ERROR: Permission denied  <0 us>");
}

TEST_F(FuseCallbacksFilesTest, ExtendedAttributeLinesRenderTheValueAndFlags) {
  startClient();
  createFile("f");
  startOplog();
  const std::string forty(40, 'v');
  const char binary[] = {'a', '\0', 'b'};
  char buffer[64] = {};
  EXPECT_EQ(qar_fuse::setxattr("/f", "user.long", forty.data(), forty.size(), 0), 0);
  EXPECT_EQ(qar_fuse::setxattr("/f", "user.bin", binary, sizeof(binary), XATTR_CREATE), 0);
  EXPECT_EQ(qar_fuse::setxattr("/f", "user.bin", binary, sizeof(binary), XATTR_CREATE), -EEXIST);
  EXPECT_EQ(qar_fuse::setxattr("/f", "user.new", "n", 1, XATTR_REPLACE), -ENODATA);
  // Both flags at once ask for neither.
  EXPECT_EQ(qar_fuse::setxattr("/f", "user.new", "n", 1, XATTR_CREATE | XATTR_REPLACE), 0);
  EXPECT_EQ(qar_fuse::removexattr("/f", "user.new"), 0);
  EXPECT_EQ(qar_fuse::getxattr("/f", "user.long", buffer, sizeof(buffer)), 40);
  EXPECT_EQ(qar_fuse::getxattr("/f", "user.long", nullptr, 0), 40);
  EXPECT_EQ(std::string(buffer, 40), forty);
  EXPECT_EQ(qar_fuse::removexattr("/f", "user.bin"), 0);
  const int listed = qar_fuse::listxattr("/f", buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, listed), std::string("user.long\0", 10));
  EXPECT_EQ(
      oplogTexts(),
      (std::vector<std::string>{
          "setxattr(path=/f, attr=user.long, data=" + std::string(32, 'v') + "..., size=40, flags=0) -> OK  <0 us>",
          "setxattr(path=/f, attr=user.bin, data=(binary), size=3, flags=CREATE) -> OK  <0 us>",
          "setxattr(path=/f, attr=user.bin, data=(binary), size=3, flags=CREATE) -> ERROR: File exists  <0 us>",
          "setxattr(path=/f, attr=user.new, data=n, size=1, flags=REPLACE) -> ERROR: Attribute not found  <0 us>",
          "setxattr(path=/f, attr=user.new, data=n, size=1, flags=0x3) -> OK  <0 us>",
          "removexattr(path=/f, attr=user.new) -> OK  <0 us>",
          "getxattr(path=/f, attr=user.long, maxLength=64) -> 40  <0 us>",
          "getxattr(path=/f, attr=user.long, maxLength=0) -> 40  <0 us>",
          "removexattr(path=/f, attr=user.bin) -> OK  <0 us>",
          "listxattr(path=/f, maxLength=64) -> 10  <0 us>",
      }));
}

// One entry of a version-2 ACL as the kernel sends it: tag, permissions and id, little-endian.
std::string aclEntry(uint16_t tag, uint16_t permissions, uint32_t id) {
  std::string entry;
  for (int i = 0; i < 2; ++i) entry.push_back(static_cast<char>(tag >> (8 * i)));
  for (int i = 0; i < 2; ++i) entry.push_back(static_cast<char>(permissions >> (8 * i)));
  for (int i = 0; i < 4; ++i) entry.push_back(static_cast<char>(id >> (8 * i)));
  return entry;
}

// owner rwx, named group 77 r-x, group r-x, mask r-x, other --x.
const std::string kAclBlob = std::string("\x02\x00\x00\x00", 4) + aclEntry(0x01, 7, 0xffffffff) +
                             aclEntry(0x04, 5, 0xffffffff) + aclEntry(0x08, 5, 77) + aclEntry(0x10, 5, 0xffffffff) +
                             aclEntry(0x20, 1, 0xffffffff);

// The names with a meaning of their own reach the kernel through the callbacks with the errno of
// their statuses; unlike getxattr, the other callbacks count the unsupported names they refuse.
TEST_F(FuseCallbacksFilesTest, SpecialAttributeNamesThroughTheCallbacks) {
  startClient([](UnixConfiguration& c) { c.allowChangingPermissions = true; });
  ASSERT_EQ(qar_fuse::mkdir("/d", 0755), 0);
  const uint32_t version = (5u << 16) | (13u << 8) | 1u;
  char buffer[128] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
  };
  const std::vector<Case> cases = {
      {"version length", [&] { return qar_fuse::getxattr("/d", QarClient::kClientVersionAttribute, nullptr, 0); }, 4},
      {"version", [&] { return qar_fuse::getxattr("/d", QarClient::kClientVersionAttribute, buffer, 4); }, 4},
      {"version too small",
       [&] { return qar_fuse::getxattr("/d", QarClient::kClientVersionAttribute, buffer + 4, 2); }, -ERANGE},
      {"stub", [&] { return qar_fuse::getxattr("/d", QarClient::kObjectStorageStubAttribute, buffer + 8, 5); }, 5},
      {"no proxy", [&] { return qar_fuse::getxattr("/d", QarClient::kMasterProxyIpAttribute, buffer, 4); }, -ENODATA},
      {"read-only set",
       [&] { return qar_fuse::setxattr("/d", QarClient::kFilePermissionsAttribute, "x", 1, 0); }, -EACCES},
      {"read-only remove", [&] { return qar_fuse::removexattr("/d", QarClient::kClientVersionAttribute); }, -EACCES},
      {"unsupported set", [&] { return qar_fuse::setxattr("/d", "security.selinux", "x", 1, 0); }, -ENOTSUP},
      {"unsupported remove", [&] { return qar_fuse::removexattr("/d", "com.apple.ResourceFork"); }, -ENOTSUP},
      {"no acl yet", [&] { return qar_fuse::getxattr("/d", "system.posix_acl_default", buffer, 64); }, -ENODATA},
      {"set acl",
       [&] { return qar_fuse::setxattr("/d", "system.posix_acl_default", kAclBlob.data(), kAclBlob.size(), 0); }, 0},
      {"acl length", [&] { return qar_fuse::getxattr("/d", "system.posix_acl_default", nullptr, 0); }, 44},
      {"acl", [&] { return qar_fuse::getxattr("/d", "system.posix_acl_default", buffer + 16, 100); }, 44},
      {"remove acl", [&] { return qar_fuse::removexattr("/d", "system.posix_acl_default"); }, 0},
      {"acl removed", [&] { return qar_fuse::getxattr("/d", "system.posix_acl_default", buffer, 64); }, -ENODATA},
  };
  const auto setxattrs = UsageStats::getInstance().getMap()["requests.total.setxattr"];
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
  uint32_t got = 0;
  std::memcpy(&got, buffer, 4);
  EXPECT_EQ(got, version);
  EXPECT_EQ(std::string(buffer + 8, 5), "false");
  EXPECT_EQ(std::string(buffer + 16, 44), kAclBlob);
  EXPECT_EQ(UsageStats::getInstance().getMap()["requests.total.setxattr"], setxattrs + 3);
  // The permissions summary, read through the callback, names the directory and its mode.
  const int length = qar_fuse::getxattr("/d", QarClient::kFilePermissionsAttribute, buffer, sizeof(buffer));
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string(buffer, length).rfind("type=d\nposix_mode=0o", 0), 0u) << std::string(buffer, length);
}

TEST_F(FuseCallbacksFilesTest, PollIsNotImplemented) {
  startClient();
  startOplog();
  fuse_file_info fi{};
  unsigned revents = 0;
  EXPECT_EQ(qar_fuse::poll("/f", &fi, nullptr, &revents), -ENOSYS);
  EXPECT_EQ(oplogTexts(), std::vector<std::string>{"poll(path=/f) -> NOT IMPLEMENTED  <0 us>"});
}

TEST_F(FuseCallbacksFilesTest, RangeLocksRelativeToAnythingButTheStartAreNotSupported) {
  startClient();
  createFile("f");
  fuse_file_info fi = handle(openThroughCallback("/f"));
  fi.lock_owner = 0x1234;
  startOplog();
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_CUR;
  lk.l_start = 4;
  lk.l_len = 8;
  EXPECT_EQ(qar_fuse::lock("/f", &fi, F_SETLKW, &lk), -ENOTSUP);
  lk.l_whence = SEEK_SET;
  lk.l_len = -1;
  EXPECT_EQ(qar_fuse::lock("/f", &fi, 12, &lk), -ENOTSUP);
  const std::string d = std::to_string(mount().fileContexts.getContext(fi.fh).descriptor());
  EXPECT_EQ(
      oplogTexts(),
      (std::vector<std::string>{
          "lock(path=/f, descriptor=" + d +
              ", owner=4660, cmd=F_SETLKW, type=F_WRLCK, start=4, len=8) -> ERROR: Operation not supported  <0 us>",
          "lock(path=/f, descriptor=" + d +
              ", owner=4660, cmd=0xc, type=F_WRLCK, start=4, len=-1) -> ERROR: Operation not supported  <0 us>",
      }));
  EXPECT_EQ(qar_fuse::release("/f", &fi), 0);
}

TEST_F(FuseCallbacksFilesTest, BsdLocksThroughTheirCallback) {
  startClient();
  createFile("f");
  fuse_file_info holder = handle(openThroughCallback("/f"));
  fuse_file_info other = handle(openThroughCallback("/f"));
  startOplog();
  EXPECT_EQ(qar_fuse::flock("/f", &holder, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(qar_fuse::flock("/f", &other, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(qar_fuse::flock("/f", &other, LOCK_EX | LOCK_NB), -qarStatusToUnixError(kWouldBlock));
  EXPECT_EQ(qar_fuse::flock("/f", &holder, 0), -EINVAL);
  EXPECT_EQ(qar_fuse::flock("/f", &holder, LOCK_NB), -EINVAL);
  EXPECT_EQ(qar_fuse::flock("/f", &holder, LOCK_UN), 0);
  const std::string h = std::to_string(mount().fileContexts.getContext(holder.fh).descriptor());
  const std::string o = std::to_string(mount().fileContexts.getContext(other.fh).descriptor());
  EXPECT_EQ(oplogTexts(), (std::vector<std::string>{
                              "flock(path=/f, descriptor=" + h + ", flags=LOCK_SH|LOCK_NB) -> OK  <0 us>",
                              "flock(path=/f, descriptor=" + o + ", flags=LOCK_SH|LOCK_NB) -> OK  <0 us>",
                              "flock(path=/f, descriptor=" + o +
                                  ", flags=LOCK_EX|LOCK_NB) -> ERROR: " + errorString(kWouldBlock) + "  <0 us>",
                              "flock(path=/f, descriptor=" + h + ", flags=0) -> ERROR: Invalid argument  <0 us>",
                              "flock(path=/f, descriptor=" + h + ", flags=LOCK_NB) -> ERROR: Invalid argument  <0 us>",
                              "flock(path=/f, descriptor=" + h + ", flags=LOCK_UN) -> OK  <0 us>",
                          }));
  EXPECT_EQ(qar_fuse::release("/f", &other), 0);
  EXPECT_EQ(qar_fuse::release("/f", &holder), 0);
}

// A lock taken through the callback is held in the name of the request's process.
TEST_F(FuseCallbacksFilesTest, ALockIsHeldByTheRequestsProcess) {
  startClient();
  createFile("f");
  fuse_file_info holder = handle(openThroughCallback("/f"));
  ASSERT_EQ(qar_fuse::flock("/f", &holder, LOCK_EX | LOCK_NB), 0);
  const std::vector<LocksSpecialFileEntry> held = mount().client->dataService().lockSpecialFileEntries();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].pid, kCallerPid);
  EXPECT_EQ(held[0].status, LockStatus::kAcquired);
  EXPECT_EQ(qar_fuse::release("/f", &holder), 0);
}

struct flock range(short type, off_t start, off_t length) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  l.l_pid = 77;
  return l;
}

TEST_F(FuseCallbacksFilesTest, RangeLocksRefuseOtherOwnersAndSessionsAndReportConflictsToTheEnd) {
  startClient();
  createFile("f");
  fuse_file_info a = handle(openThroughCallback("/f"));
  fuse_file_info b = handle(openThroughCallback("/f"));
  a.lock_owner = 0xA;
  b.lock_owner = 0xB;
  struct flock held = range(F_WRLCK, 100, 0);  // from 100 to the end of the file
  ASSERT_EQ(qar_fuse::lock("/f", &a, F_SETLK, &held), 0);

  struct flock refused = range(F_RDLCK, 150, 10);
  EXPECT_EQ(qar_fuse::lock("/f", &b, F_SETLK, &refused), -EACCES);
  struct flock asked = range(F_RDLCK, 0, 200);
  EXPECT_EQ(qar_fuse::lock("/f", &b, F_GETLK, &asked), 0);
  EXPECT_EQ(asked.l_type, F_WRLCK);
  EXPECT_EQ(asked.l_start, 100);
  EXPECT_EQ(asked.l_len, 0);
  EXPECT_EQ(asked.l_whence, SEEK_SET);
  EXPECT_EQ(asked.l_pid, 0);
  struct flock free = range(F_WRLCK, 0, 100);
  EXPECT_EQ(qar_fuse::lock("/f", &b, F_GETLK, &free), 0);
  EXPECT_EQ(free.l_type, F_UNLCK);
  EXPECT_EQ(free.l_start, 0);
  EXPECT_EQ(free.l_len, 100);
  EXPECT_EQ(free.l_pid, 77);

  // Another client session holding a range is refused alike.
  struct flock unlock = range(F_UNLCK, 100, 0);
  ASSERT_EQ(qar_fuse::lock("/f", &a, F_SETLK, &unlock), 0);
  QarClient& second = makeClient();
  const uint64_t secondDescriptor = second.open(kCaller, "/f", O_RDWR).descriptor;
  struct flock theirs = range(F_WRLCK, 0, 10);
  second.lock(kCaller, "/f", secondDescriptor, 0xC, F_SETLK, &theirs);
  struct flock mine = range(F_WRLCK, 5, 1);
  EXPECT_EQ(qar_fuse::lock("/f", &a, F_SETLK, &mine), -EACCES);
  second.release(kCaller, secondDescriptor);
  EXPECT_EQ(qar_fuse::lock("/f", &a, F_SETLK, &mine), 0);
  EXPECT_EQ(qar_fuse::release("/f", &b), 0);
  EXPECT_EQ(qar_fuse::release("/f", &a), 0);
}

}  // namespace
}  // namespace fuse_callbacks_test
}  // namespace qar
