// QarClient's files, data and locks over a real data service, test master and test chunkservers.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "integration/qar_client_fixture.h"
#include "mount/settled_files.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/log_rate_limiter.h"

namespace qar {
namespace qar_client_test {
namespace {

// What the master received with an open: the flags byte and the sharing restrictions.
struct OpenRequest {
  uint8_t flags = 0;
  uint32_t accessMask = 0;
  uint32_t shareMode = 0;
  bool operator==(const OpenRequest&) const = default;
};

std::ostream& operator<<(std::ostream& out, const OpenRequest& r) {
  return out << "flags=" << int(r.flags) << " access=" << r.accessMask << " share=" << r.shareMode;
}

class QarClientFilesTest : public QarClientFixture {
 protected:
  OpenRequest lastOpen() {
    // The reader reads from the packet, which must outlive it.
    const TestbedPacket request = lastRequest(testbed::op::kSharingOpen);
    WireReader in = request.fields();
    in.u32();  // message id
    in.u32();  // inode
    in.u32();  // uid
    in.u32();  // gid
    OpenRequest r;
    r.flags = in.u8();
    r.accessMask = in.u32();
    r.shareMode = in.u32();
    return r;
  }

  // A client whose range locks leave the descriptors' cached bytes and the file's attributes alone,
  // so that its lock tests see the locks and nothing else.
  QarClient& makeLockingClient() {
    if (configuration_ == nullptr) configure();
    QarServices::Options o = servicesOptions();
    o.data.synchronizeFilesWithLockedRange = false;
    qarClient_ = std::make_unique<QarClient>([] {}, o, KernelCacheTimeouts{});
    return *qarClient_;
  }

  bool cached(const std::string& path) {
    std::string key = path;
    MetadataService::PathForLookup pfl(key, false);
    QarLookupResult result;
    return qarClient_->metadataService().lookupPathInCaches(pfl, result);
  }

  uint64_t fileLength(const std::string& path) { return static_cast<uint64_t>(statOf(path).st_size); }

  // A client whose written data, and the time with it, waits in the cache until a stat or the close.
  QarClient& makeClientHoldingWrites() {
    if (configuration_ == nullptr) configure();
    QarServices::Options o = servicesOptions();
    o.data.writeCache.maxChunkLockTime = std::chrono::hours(1);
    o.data.writeCache.chunkWriter.maxChunkLockTime = o.data.writeCache.maxChunkLockTime;
    qarClient_ = std::make_unique<QarClient>([] {}, o, KernelCacheTimeouts{});
    return *qarClient_;
  }
};

TEST_F(QarClientFilesTest, AccessByteOfOpenFlags) {
  const std::vector<std::pair<int, uint8_t>> cases = {
      {O_RDONLY, 0x01},
      {O_WRONLY, 0x02},
      {O_RDWR, 0x03},
      {O_ACCMODE, 0x01},
      {O_WRONLY | O_SYNC, 0x22},
      {O_RDONLY | O_DSYNC, 0x21},
      {O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_EXCL, 0x03},
  };
  for (const auto& [flags, access] : cases) EXPECT_EQ(QarClient::accessByte(flags), access) << std::hex << flags;
}

TEST_F(QarClientFilesTest, SharingOfAnOpen) {
  struct Case {
    std::vector<std::string> suffixes;
    bool obey;
    std::string path;
    uint8_t access;
    SharingInfo expected;
  };
  const std::vector<Case> cases = {
      {{".fcpbundle/.lock"}, false, "/p/a.fcpbundle/.lock", 0x01, {3, 0}},
      {{".fcpbundle/.lock"}, true, "/p/a.fcpbundle/.lock", 0x01, {3, 0}},
      {{".fcpbundle/.lock"}, false, "/p/a.fcpbundle/.lock.x", 0x03, {0, 7}},
      {{".fcpbundle/.lock"}, false, "/f", 0x03, {0, 7}},
      {{".fcpbundle/.lock"}, true, "/f", 0x03, {3, 7}},
      {{".fcpbundle/.lock"}, true, "/f", 0x22, {2, 7}},
      {{".fcpbundle/.lock"}, true, "/f", 0x25, {1, 7}},
      {{".a", ".b"}, false, "/x.b", 0x01, {3, 0}},
      {{""}, false, "/anything", 0x01, {3, 0}},
      {{}, false, "/x.fcpbundle/.lock", 0x01, {0, 7}},
  };
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    configuration_->autolockSuffixes = c.suffixes;
    configuration_->obeyWindowsSharing = c.obey;
    EXPECT_EQ(client.sharingInfo(c.path, c.access), c.expected);
  }
}

TEST_F(QarClientFilesTest, OpenAndCreateSendTheAccessByteAndSharing) {
  createFile("f");
  uint32_t dir = 0;
  ASSERT_EQ(ns().create(1, "b.fcpbundle", 'd', 0755, kUid, kGid, dir), testbed::ns_status::kOk);
  QarClient& client = makeClient();
  std::vector<uint64_t> descriptors;
  descriptors.push_back(client.open(kCaller, "/f", O_WRONLY | O_SYNC).descriptor);
  EXPECT_EQ(lastOpen(), (OpenRequest{0x22, 0, 7}));
  descriptors.push_back(client.create(kCaller, "/g", S_IFREG | 0640, 0, O_RDWR));
  EXPECT_EQ(lastOpen(), (OpenRequest{0x07, 0, 7}));
  EXPECT_EQ(statOf("/g").st_mode, S_IFREG | 0640);
  descriptors.push_back(client.create(kCaller, "/b.fcpbundle/.lock", S_IFREG | 0600, 0, O_RDONLY));
  EXPECT_EQ(lastOpen(), (OpenRequest{0x05, 3, 0}));
  EXPECT_EQ(statusThrownBy([&] { client.create(kCaller, "/fifo", S_IFIFO | 0600, 0, O_RDWR); }), kInvalidArgument);
  EXPECT_EQ(statusThrownBy([&] { statOf("/fifo"); }), kNoSuchFileOrDirectory);
  for (uint64_t d : descriptors) client.release(kCaller, d);
  EXPECT_TRUE(client.dataService().describeOpenFiles().empty());
}

// A creation of a name that another client made after this one saw it absent: refused with O_EXCL,
// otherwise the existing file is opened (and truncated when asked), as open(2) would have done.
TEST_F(QarClientFilesTest, CreateOfANameMadeElsewhereOpensItUnlessExclusive) {
  struct Case {
    const char* name;
    int flags;
    QarStatus status;
    uint8_t openFlags;  // sent with the open of the existing file
    off_t length;       // afterwards
  };
  const Case cases[] = {
      {"exclusive", O_RDWR | O_EXCL, kFileExists, 0, 5},
      {"kept", O_RDWR, kOk, 0x03, 5},
      {"truncated", O_WRONLY | O_TRUNC, kOk, 0x02, 0},
      {"read only, truncated", O_RDONLY | O_TRUNC, kOk, 0x01, 0},
  };
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seen absent here (cached), then made by another client.
    EXPECT_EQ(statusThrownBy([&] { statOf("/late"); }), kNoSuchFileOrDirectory);
    uint32_t inode = 0;
    ASSERT_EQ(ns().create(1, "late", 'f', 0644, kUid, kGid, inode), testbed::ns_status::kOk);
    uint32_t lockId = 0;
    uint64_t oldLength = 0;
    ns().truncate(inode, 5, oldLength, lockId);
    ns().truncateEnd(inode, 5, lockId);
    if (c.status != kOk) {
      EXPECT_EQ(statusThrownBy([&] { client.create(kCaller, "/late", S_IFREG | 0600, 0, c.flags); }), c.status);
    } else {
      const uint64_t descriptor = client.create(kCaller, "/late", S_IFREG | 0600, 0, c.flags);
      EXPECT_EQ(lastOpen().flags, c.openFlags);
      client.release(kCaller, descriptor);
    }
    EXPECT_EQ(statOf("/late").st_ino, inode);
    EXPECT_EQ(fileLength("/late"), static_cast<uint64_t>(c.length));
    ASSERT_EQ(ns().unlink(1, "late", false), testbed::ns_status::kOk);
    client.metadataService().invalidateCaches("/late");
  }
}

// The kernel's calls for open(O_CREAT) of a new name and its close: the lookup that finds the name
// absent, the creation, the stat of the new file, the release; twice. In a directory the master
// listed here the lookups need no master request; in one made here the first asks for the listing
// (names may have been made in it elsewhere) and the second needs nothing.
TEST_F(QarClientFilesTest, ACreationInAListedDirectoryAsksTheMasterNothingBeforeIt) {
  struct Case {
    const char* name;
    bool listed;  // else made here
    size_t listings;
  };
  const Case cases[] = {{"listed", true, 0}, {"made here", false, 1}};
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = std::string("/") + (c.listed ? "listed" : "made");
    if (c.listed) {
      uint32_t inode = 0;
      ASSERT_EQ(ns().create(1, directory.substr(1), 'd', 0755, kUid, kGid, inode), testbed::ns_status::kOk);
      client.listDirectory(kCaller, directory, inode);
    } else {
      client.mkdir(kCaller, directory, 0755, 022);
    }
    const auto count = [&](uint32_t type) { return master_->log().count(type); };
    const size_t lookups = count(testbed::op::kLookupPath), listings = count(testbed::op::kGetDir),
                 creations = count(testbed::op::kMknod), opens = count(testbed::op::kSharingOpen);
    for (const char* name : {"/new", "/newer"}) {
      const std::string path = directory + name;
      EXPECT_EQ(statusThrownBy([&] { statOf(path); }), kNoSuchFileOrDirectory) << name;
      const uint64_t descriptor = client.create(kCaller, path, S_IFREG | 0644, 022, O_WRONLY | O_CREAT);
      EXPECT_EQ(statOf(path).st_mode & S_IFMT, static_cast<mode_t>(S_IFREG)) << name;
      client.release(kCaller, descriptor);
    }
    EXPECT_EQ(count(testbed::op::kLookupPath), lookups);
    EXPECT_EQ(count(testbed::op::kGetDir), listings + c.listings);
    EXPECT_EQ(count(testbed::op::kMknod), creations + 2);
    EXPECT_EQ(count(testbed::op::kSharingOpen), opens + 2);
  }
}

// An open asks the master again about the name before it fails: the caches may then keep the
// master's answer that the name is absent, but never the gone node.
TEST_F(QarClientFilesTest, OpenOfANodeGoneAtTheMasterDropsTheCachedLookup) {
  const std::vector<std::pair<std::string, std::function<void(QarClient&, const std::string&)>>> cases = {
      {"open", [](QarClient& c, const std::string& path) { c.open(kCaller, path, O_RDONLY); }},
      {"truncate", [](QarClient& c, const std::string& path) { c.truncate(kCaller, path, 0); }},
  };
  QarClient& client = makeClient();
  const auto namesANode = [&](const std::string& path) {
    try {
      return cached(path);
    } catch (const QarError& e) {
      return e.status() != kNoSuchFileOrDirectory;
    }
  };
  for (const auto& [label, call] : cases) {
    SCOPED_TRACE(label);
    const std::string path = "/" + label;
    createFile(label);
    statOf(path);
    ASSERT_TRUE(cached(path));
    // Another client removes the file; this one still has its lookup cached.
    ASSERT_EQ(ns().unlink(1, label, false), testbed::ns_status::kOk);
    EXPECT_EQ(statusThrownBy([&] { call(client, path); }), kNoSuchFileOrDirectory);
    EXPECT_FALSE(namesANode(path));
  }
}

// A lookup that finds the name absent is the answer to the open, whether the caches keep absent
// names or not: the open asks the master about the name once.
TEST_F(QarClientFilesTest, AnOpenOfAnAbsentNameAsksTheMasterOnce) {
  for (const std::chrono::microseconds negativeCache : {std::chrono::microseconds(0), std::chrono::microseconds(10s)}) {
    SCOPED_TRACE(negativeCache.count());
    configure([&](UnixConfiguration& c) { c.negativeLookupCacheTimeout = negativeCache; });
    QarClient& client = makeClient();
    statOf("/");
    const std::string path = "/absent-" + std::to_string(negativeCache.count());
    const size_t lookups = master_->log().ofType(testbed::op::kLookupPath).size();
    EXPECT_EQ(statusThrownBy([&] { client.open(kCaller, path, O_RDONLY); }), kNoSuchFileOrDirectory);
    EXPECT_EQ(master_->log().ofType(testbed::op::kLookupPath).size() - lookups, 1u);
  }
}

// The kernel hears of a write that crosses the last byte a chunk index names as short: the count of
// the bytes before it.
TEST_F(QarClientFilesTest, AWriteAcrossTheLastAddressableByteReturnsWhatItStored) {
  const uint32_t inode = createFile("f");
  ns().setChunkLocations({at(0, ChunkPart())});  // where the last chunk goes
  QarClient& client = makeClient();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  const auto end = static_cast<off_t>(uint64_t{1} << (client.dataService().chunkSizeBits() + 32));
  const std::vector<uint8_t> data = pattern(inode, 0, 10);
  const char* bytes = reinterpret_cast<const char*>(data.data());
  EXPECT_EQ(client.write(kCaller, "/f", d, bytes, data.size(), end - 3), 3u);
  EXPECT_EQ(statusThrownBy([&] { client.write(kCaller, "/f", d, bytes, data.size(), end); }), kFileTooLarge);
  std::vector<char> back(10, 0);
  EXPECT_EQ(client.read(kCaller, d, back.data(), back.size(), end - 3), 3u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 3, bytes));
  EXPECT_EQ(client.read(kCaller, d, back.data(), back.size(), end), 0u);
  client.release(kCaller, d);
}

TEST_F(QarClientFilesTest, WriteReturnsItsSizeAndDropsTheCachedLookup) {
  const uint32_t inode = createFile("f");
  QarClient& client = makeClient();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 100, 70'000);
  statOf("/f");
  ASSERT_TRUE(cached("/f"));
  EXPECT_EQ(client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 100), 70'000u);
  EXPECT_FALSE(cached("/f"));
  std::vector<char> back(data.size() + 10);
  EXPECT_EQ(client.read(kCaller, d, back.data(), back.size(), 100), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const uint8_t*>(back.data())));
  client.fsync(kCaller, d);
  EXPECT_EQ(lengthAtMaster(inode), 70'100u);
  statOf("/f");
  client.ftruncate(kCaller, "/f", d, 5);
  EXPECT_FALSE(cached("/f"));
  EXPECT_EQ(fileLength("/f"), 5u);
  client.release(kCaller, d);
}

TEST_F(QarClientFilesTest, FlushFreezesTheMtimeOnlyAfterCachedData) {
  const uint32_t inode = createFile("f");
  QarClient& client = makeClient();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  client.flush(kCaller, "/f", d);
  EXPECT_EQ(count(testbed::op::kSetattr), 0u);
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 0);
  client.flush(kCaller, "/f", d);
  ASSERT_EQ(count(testbed::op::kSetattr), 1u);
  // The set mask: modification time now.
  EXPECT_EQ(fieldsAfterId(lastRequest(testbed::op::kSetattr))[12], 0x10);

  // A refused freeze is logged and the flush succeeds.
  answerWith(testbed::op::kSetattr, master_client_test::legacyReply(411, WireWriter().u8(kPermissionDenied)));
  client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 1000);
  EXPECT_NO_THROW(client.flush(kCaller, "/f", d));
  EXPECT_EQ(log_->count("[WARNING] Failed to freeze mtime when flushing file /f: Permission denied. Ignoring the "
                        "error; the mtime may not be updated correctly."),
            1u);
  client.fsync(kCaller, d);
  client.release(kCaller, d);
}

// A stat between a file's last write and its close (git's checkout keeps what fstat answers in its
// index) shows the times the file keeps: they are set then, and neither the close nor the end of the
// write-back moves them. A write after the stat makes the close set the time again.
TEST_F(QarClientFilesTest, AStatAfterAWriteShowsTheTimesTheCloseLeaves) {
  constexpr uint32_t kWritten = 1000001;
  constexpr uint32_t kShown = 2000002;
  constexpr uint32_t kClosed = 3000003;
  constexpr uint32_t kClosedAgain = 4000004;
  std::atomic<uint32_t> now{kWritten};
  ns().setTimeSource([&now] { return now.load(); });
  struct ClockBack {
    testbed::TestNamespace& files;
    ~ClockBack() { files.setTimeSource(nullptr); }
  } clockBack{ns()};
  const uint32_t inode = createFile("f");
  QarClient& client = makeClient();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 0);
  now = kShown;
  const struct stat shown = statOf("/f");
  EXPECT_EQ(shown.st_mtime, kShown);
  EXPECT_EQ(shown.st_ctime, kShown);
  EXPECT_EQ(shown.st_size, 1000);

  now = kClosed;
  const size_t setattrs = count(testbed::op::kSetattr);
  client.flush(kCaller, "/f", d);
  client.fsync(kCaller, d);
  EXPECT_EQ(count(testbed::op::kSetattr), setattrs) << "the close set the time again";
  testbed::NodeAttributes kept;
  ASSERT_EQ(ns().attributes(inode, kept), testbed::ns_status::kOk);
  EXPECT_EQ(kept.mtime, kShown);
  EXPECT_EQ(kept.ctime, kShown);
  EXPECT_EQ(kept.length, 1000u);
  const struct stat after = statOf("/f");
  EXPECT_EQ(after.st_mtime, kShown);
  EXPECT_EQ(after.st_ctime, kShown);

  client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 1000);
  now = kClosedAgain;
  client.flush(kCaller, "/f", d);
  client.fsync(kCaller, d);
  ASSERT_EQ(ns().attributes(inode, kept), testbed::ns_status::kOk);
  EXPECT_EQ(kept.mtime, kClosedAgain);
  EXPECT_EQ(kept.length, 2000u);
  client.release(kCaller, d);
}

// A user who may not set the file's time (no write permission) stats a file another user keeps
// writing: the master refuses the freeze once for him, and is not asked again at his later stats,
// whatever was written meanwhile; another user's stat still asks.
TEST_F(QarClientFilesTest, ARefusedFreezeAtAStatIsNotAskedAgainForThatUser) {
  const uint32_t inode = createFile("f");
  QarClient& client = makeClientHoldingWrites();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  answerWith(testbed::op::kSetattr, master_client_test::legacyReply(411, WireWriter().u8(kPermissionDenied)));
  const uint32_t writer = kCaller.uid;
  const size_t before = count(testbed::op::kSetattr);
  for (uint32_t i = 0; i < 3; ++i) {
    client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), i * data.size());
    ASSERT_TRUE(client.services().dataService().isMtimeLeftToWriteback(inode));
    EXPECT_EQ(statOf("/f", Caller{writer + 1, /*gid=*/0, /*pid=*/0}).st_size, (i + 1) * data.size());
  }
  EXPECT_EQ(count(testbed::op::kSetattr), before + 1);

  client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 0);
  statOf("/f", Caller{writer, /*gid=*/0, /*pid=*/0});
  EXPECT_EQ(count(testbed::op::kSetattr), before + 2) << "another user's stat did not ask";
  client.release(kCaller, d);
}

// A refused freeze lasts only while what refused it does: a change of the file's mode, owner or ACL
// through this client may grant it, and a name removed or replaced may free the inode for another
// file. After each, the refused user's next stat after a write asks the master again.
TEST_F(QarClientFilesTest, APermissionChangeOrARemovedNameEndsARefusedFreeze) {
  struct Case {
    const char* name;
    std::function<void(QarClient&)> change;
  };
  const Case cases[] = {
      {"chmod", [](QarClient& c) { c.chmod(kCaller, "/f", 0606); }},
      {"ACL set",
       [](QarClient& c) {
         // user::rw-, user:1234:r--, group::r--, mask::r--, other::--- (version 2; tag, permissions, id).
         const std::vector<uint8_t> acl = {2, 0, 0, 0, 0x01, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 4, 0,
                                           0xD2, 4, 0, 0, 0x04, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 4, 0,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
         c.setxattr(kCaller, "/f", "system.posix_acl_access", reinterpret_cast<const char*>(acl.data()), acl.size(), 0);
       }},
      {"ACL removed",
       [](QarClient& c) { c.removexattr(kCaller, "/f", "system.posix_acl_access"); }},  // the one set above
      {"another name removed", [](QarClient& c) { c.unlink(kCaller, "/g"); }},
      {"another name replaced", [](QarClient& c) { c.rename(kCaller, "/h", "/g"); }},
      {"chown", [](QarClient& c) { c.chown(kCaller, "/f", 7001, 7002); }},  // last: the file is no longer the writer's
  };
  // Freezes (the mask of "mtime now" alone) are refused, every other setattr is made.
  constexpr uint8_t kFreezeMask = 0x10;
  auto real = std::make_shared<testbed::OperationTable>();
  installMetadataHandlers(*real, std::shared_ptr<testbed::TestNamespace>(std::shared_ptr<void>(), &ns()));
  master_->operations().set(testbed::op::kSetattr, [real](const testbed::OperationRequest& request) {
    WireReader in = request.packet.fields();
    in.u32();  // message id
    in.u32();  // inode
    in.u32();  // uid
    in.u32();  // gid
    std::vector<TestbedPacket> replies;
    if (in.u8() == kFreezeMask) {
      TestbedPacket refusal = master_client_test::legacyReply(411, WireWriter().u8(kPermissionDenied));
      refusal.setMessageId(request.messageId);
      replies.push_back(refusal);
    } else {
      real->answer(request, replies);
    }
    return replies;
  });
  const uint32_t inode = createFile("f");
  configure([](UnixConfiguration& c) { c.allowChangingPermissions = true; });
  QarClient& client = makeClientHoldingWrites();
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  // A write, then a stat by the refused user: how many freezes that asked for.
  auto freezesAskedByAStat = [&] {
    client.write(kCaller, "/f", d, reinterpret_cast<const char*>(data.data()), data.size(), 0);
    const size_t before = count(testbed::op::kSetattr);
    statOf("/f");
    return count(testbed::op::kSetattr) - before;
  };
  EXPECT_EQ(freezesAskedByAStat(), 1u);
  EXPECT_EQ(freezesAskedByAStat(), 0u) << "a refusal was asked again";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.link(kCaller, "/f", "/g");
    client.mknod(kCaller, "/h", S_IFREG | 0644, 022, 0);
    EXPECT_EQ(freezesAskedByAStat(), 0u) << "a new name ended the refusal";
    try {
      c.change(client);
    } catch (const QarError& e) {
      ADD_FAILURE() << "the change failed: " << errorString(e.status());
    }
    EXPECT_EQ(freezesAskedByAStat(), 1u) << "the refusal outlived the change";
    EXPECT_EQ(freezesAskedByAStat(), 0u) << "the new refusal was asked again";
    for (const char* name : {"g", "h"}) ns().unlink(testbed::TestNamespace::kRootInode, name, false);
  }
  client.release(kCaller, d);
}

TEST_F(QarClientFilesTest, TruncateByPathClosesItsDescriptorAlsoWhenItFails) {
  const uint32_t inode = createFile("f");
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  ASSERT_EQ(ns().truncate(inode, 3000, oldLength, lockId), testbed::ns_status::kOk);
  ns().truncateEnd(inode, 3000, lockId);
  ASSERT_EQ(lengthAtMaster(inode), 3000u);
  QarClient& client = makeClient();
  client.truncate(kCaller, "/f", 1234);
  EXPECT_EQ(lengthAtMaster(inode), 1234u);
  EXPECT_EQ(fileLength("/f"), 1234u);
  EXPECT_TRUE(client.dataService().describeOpenFiles().empty());
  EXPECT_EQ(lastOpen().flags, 0x02);

  answerWith(testbed::op::kTruncate, newStyleReply(1465, 0, WireWriter().u8(kPermissionDenied)));
  EXPECT_EQ(statusThrownBy([&] { client.truncate(kCaller, "/f", 10); }), kPermissionDenied);
  EXPECT_TRUE(client.dataService().describeOpenFiles().empty());
  EXPECT_EQ(lengthAtMaster(inode), 1234u);
}

TEST_F(QarClientFilesTest, ExchangeDropsBothCachedLookups) {
  struct Case {
    bool secondGone;  // removed at the master while this client still has it cached
    QarStatus status;
  };
  const std::vector<Case> cases = {{false, kOk}, {true, kNoSuchFileOrDirectory}};
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondGone);
    createFile("a");
    createFile("b");
    statOf("/a");
    statOf("/b");
    if (c.secondGone) {
      ASSERT_EQ(ns().unlink(1, "b", false), testbed::ns_status::kOk);
    }
    if (c.status == kOk) {
      client.exchangeData(kCaller, "/a", "/b");
    } else {
      EXPECT_EQ(statusThrownBy([&] { client.exchangeData(kCaller, "/a", "/b"); }), c.status);
    }
    EXPECT_FALSE(cached("/a"));
    EXPECT_FALSE(cached("/b"));
    ns().unlink(1, "a", false);
    ns().unlink(1, "b", false);
  }
}

TEST_F(QarClientFilesTest, FlockOperations) {
  struct Case {
    int operation;
    QarStatus status;  // of the second descriptor's request while the first holds LOCK_EX
  };
  createFile("f");
  QarClient& client = makeClient();
  const uint64_t holder = client.open(kCaller, "/f", O_RDWR).descriptor;
  const uint64_t other = client.open(kCaller, "/f", O_RDWR).descriptor;
  client.flock(kCaller, "/f", holder, LOCK_EX);
  const std::vector<Case> cases = {
      {LOCK_SH | LOCK_NB, kWouldBlock},
      {LOCK_EX | LOCK_NB, kWouldBlock},
      {0, kInvalidArgument},
      {LOCK_NB, kInvalidArgument},
      {LOCK_SH | LOCK_EX, kInvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusThrownBy([&] { client.flock(kCaller, "/f", other, c.operation); }), c.status) << c.operation;
  }
  client.flock(kCaller, "/f", holder, LOCK_UN);
  client.flock(kCaller, "/f", other, LOCK_SH | LOCK_NB);
  client.flock(kCaller, "/f", holder, LOCK_SH | LOCK_NB);
  EXPECT_EQ(statusThrownBy([&] { client.flock(kCaller, "/f", holder, LOCK_EX | LOCK_NB); }), kWouldBlock);
  client.flock(kCaller, "/f", other, LOCK_UN);
  client.flock(kCaller, "/f", holder, LOCK_EX | LOCK_NB);
  client.release(kCaller, holder);
  client.release(kCaller, other);
}

struct flock range(short type, off_t start, off_t length) {
  struct flock l;
  std::memset(&l, 0, sizeof(l));
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  l.l_pid = 4242;
  return l;
}

TEST_F(QarClientFilesTest, RangeLocksBetweenOwners) {
  createFile("f");
  QarClient& client = makeLockingClient();
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  constexpr uint64_t kOwnerA = 0xA1, kOwnerB = 0xB2;
  struct flock a = range(F_WRLCK, 100, 0);  // from 100 to the end of the file
  client.lock(kCaller, "/f", d, kOwnerA, F_SETLK, &a);

  struct Case {
    std::string label;
    struct flock asked;
    struct flock expected;
  };
  const std::vector<Case> cases = {
      {"free range", range(F_WRLCK, 0, 100), range(F_UNLCK, 0, 100)},
      {"conflict to the end", range(F_RDLCK, 50, 60), range(F_WRLCK, 100, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    struct flock l = c.asked;
    client.lock(kCaller, "/f", d, kOwnerB, F_GETLK, &l);
    EXPECT_EQ(l.l_type, c.expected.l_type);
    EXPECT_EQ(l.l_start, c.expected.l_start);
    EXPECT_EQ(l.l_len, c.expected.l_len);
    EXPECT_EQ(l.l_whence, SEEK_SET);
    EXPECT_EQ(l.l_pid, c.expected.l_type == F_UNLCK ? 4242 : 0);
  }
  struct flock b = range(F_RDLCK, 150, 10);
  EXPECT_EQ(statusThrownBy([&] { client.lock(kCaller, "/f", d, kOwnerB, F_SETLK, &b); }), kPermissionDenied);
  struct flock free = range(F_WRLCK, 0, 100);
  client.lock(kCaller, "/f", d, kOwnerB, F_SETLK, &free);
  struct flock limited = range(F_RDLCK, 0, 10);
  client.lock(kCaller, "/f", d, kOwnerA, F_GETLK, &limited);
  EXPECT_EQ(limited.l_type, F_WRLCK);
  EXPECT_EQ(limited.l_len, 100);
  struct flock unlock = range(F_UNLCK, 100, 0);
  client.lock(kCaller, "/f", d, kOwnerA, F_SETLK, &unlock);
  client.lock(kCaller, "/f", d, kOwnerB, F_SETLK, &b);
  struct flock bad = range(F_WRLCK, 0, 1);
  EXPECT_EQ(statusThrownBy([&] { client.lock(kCaller, "/f", d, kOwnerA, 12345, &bad); }), kInvalidArgument);
  client.release(kCaller, d);
}

// A granted lock asks the master about the file once, whatever the caches held of it: lock-heavy
// programs pay that question at every transaction. The answer moves the file's end past another
// client's appends and serves the stat that follows. Range locks ask nothing when data does not
// follow them.
TEST_F(QarClientFilesTest, AGrantedLockAsksTheMasterAboutTheFileOnce) {
  struct Case {
    const char* name;
    bool range;  // else flock
    bool dataFollowsRangeLocks;
    bool cachedBefore;
    size_t lookups;
  };
  const Case cases[] = {
      {"flock-cached", false, true, true, 1},
      {"flock-uncached", false, true, false, 1},
      {"range-uncached", true, true, false, 1},
      {"range-unsynchronised", true, false, false, 0},
  };
  constexpr uint64_t kOtherClientsEnd = 777;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    const uint32_t inode = createFile(c.name);
    QarClient& client = c.dataFollowsRangeLocks ? makeClient() : makeLockingClient();
    const uint64_t d = client.open(kCaller, path, O_RDWR | O_APPEND).descriptor;
    // Another client appends after this one opened the file.
    ASSERT_EQ(ns().setLength(inode, kOtherClientsEnd), testbed::ns_status::kOk);
    if (c.cachedBefore) {
      statOf(path);
      ASSERT_TRUE(cached(path));
    } else {
      client.metadataService().invalidateCaches(path);
    }
    const auto lookups = [&] { return master_->log().count(testbed::op::kLookupPath); };
    const size_t before = lookups();
    if (c.range) {
      struct flock l = range(F_WRLCK, 0, 10);
      client.lock(kCaller, path, d, 0xC3, F_SETLKW, &l);
    } else {
      client.flock(kCaller, path, d, LOCK_EX);
    }
    EXPECT_EQ(lookups() - before, c.lookups);
    const uint64_t end = c.lookups != 0 ? kOtherClientsEnd : 0;
    if (c.lookups != 0) {
      EXPECT_EQ(static_cast<uint64_t>(statOf(path).st_size), kOtherClientsEnd);
      EXPECT_EQ(lookups() - before, c.lookups) << "the stat after the grant asked the master again";
    }
    uint64_t placedAt = 1;
    EXPECT_EQ(client.write(kCaller, path, d, "x", 1, 0, QarClient::WriteSource::kDescriptor, true, &placedAt), 1u);
    EXPECT_EQ(placedAt, end);
    client.release(kCaller, d);
  }
}

// Another client's change may leave the name this client opened the file under without the
// file: renamed away, unlinked while another name keeps it, or given to another file. The grant
// then asks for the file itself, and appends through the descriptor still land after the previous
// holder's, not over them.
TEST_F(QarClientFilesTest, AGrantedLockFindsTheFileByItsNodeWhenItsNameNoLongerLeadsThere) {
  enum class Change { kRenamedAway,
                      kUnlinkedBesideAHardLink,
                      kNameGivenToAnotherFile };
  struct Case {
    const char* name;
    Change change;
    bool range;  // else flock
  };
  const Case cases[] = {
      {"renamed-flock", Change::kRenamedAway, false},
      {"renamed-range", Change::kRenamedAway, true},
      {"unlinked-flock", Change::kUnlinkedBesideAHardLink, false},
      {"replaced-range", Change::kNameGivenToAnotherFile, true},
  };
  constexpr uint64_t kOtherClientsEnd = 777;
  QarClient& client = makeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    const uint32_t inode = createFile(c.name);
    const uint64_t d = client.open(kCaller, path, O_RDWR | O_APPEND).descriptor;
    statOf(path);
    ASSERT_TRUE(cached(path));
    ASSERT_EQ(ns().setLength(inode, kOtherClientsEnd), testbed::ns_status::kOk);
    uint32_t moved = 0;
    switch (c.change) {
      case Change::kRenamedAway:
        ASSERT_EQ(ns().rename(1, c.name, 1, std::string(c.name) + ".away", moved), testbed::ns_status::kOk);
        break;
      case Change::kUnlinkedBesideAHardLink:
        ASSERT_EQ(ns().link(inode, 1, std::string(c.name) + ".kept"), testbed::ns_status::kOk);
        ASSERT_EQ(ns().unlink(1, c.name, false), testbed::ns_status::kOk);
        break;
      case Change::kNameGivenToAnotherFile: {
        const uint32_t other = createFile(std::string(c.name) + ".other");
        ASSERT_EQ(ns().setLength(other, 5), testbed::ns_status::kOk);
        ASSERT_EQ(ns().rename(1, std::string(c.name) + ".other", 1, c.name, moved), testbed::ns_status::kOk);
        break;
      }
    }
    if (c.range) {
      struct flock l = range(F_WRLCK, 0, 10);
      client.lock(kCaller, path, d, 0xC4, F_SETLKW, &l);
    } else {
      client.flock(kCaller, path, d, LOCK_EX);
    }
    uint64_t placedAt = 1;
    EXPECT_EQ(client.write(kCaller, path, d, "x", 1, 0, QarClient::WriteSource::kDescriptor, true, &placedAt), 1u);
    EXPECT_EQ(placedAt, kOtherClientsEnd);
    // Nothing of the old entry stays to answer the name.
    EXPECT_FALSE(cached(path));
    client.release(kCaller, d);
  }
}

// A user who locks and unlocks in a loop a file whose attributes the master will not give him would
// write a line per grant: the failure is told once per interval, then with the count held back.
TEST_F(QarClientFilesTest, AGrantWhoseFileCannotBeAskedForIsToldOncePerInterval) {
  ManualClock clock;
  configure();
  QarServices::Options o = servicesOptions();
  o.clock = &clock;
  QarClient client([] {}, o, KernelCacheTimeouts{});
  createFile("f");
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  // By the name and by the node alike.
  master_->script().add(testbed::op::kLookupPath,
                        testbed::ScriptAction::withStatus(testbed::ns_status::kPermissionDenied),
                        testbed::FaultScript::kForever);
  const std::string line = "[WARNING] Could not ask for the attributes of /f after locking it: " +
                           QarError(kPermissionDenied).description() +
                           "; appends through it go where this client last knew the file's end";
  constexpr int kGrants = 5;
  for (int i = 0; i < kGrants; ++i) {
    client.flock(kCaller, "/f", d, LOCK_EX);
    client.flock(kCaller, "/f", d, LOCK_UN);
  }
  EXPECT_EQ(log_->countStartingWith(line), 1u);
  clock.advance(LogRateLimiter::kDefaultInterval);
  client.flock(kCaller, "/f", d, LOCK_EX);
  EXPECT_EQ(log_->countStartingWith(line), 2u);
  EXPECT_EQ(log_->count(line + " (" + std::to_string(kGrants - 1) + " similar messages suppressed)"), 1u);
  master_->script().clear(testbed::op::kLookupPath);
  client.release(kCaller, d);
}

// A reader that locks for every query keeps what it read once the file's attributes have stayed
// the same for a while, and so does the file another user's lock loop keeps being granted. Until
// then every grant drops it: another client's rewrite of the same length within the second of the
// attributes shows in none of them. A change brings the drops back.
TEST_F(QarClientFilesTest, GrantsDropWhatWasReadUntilTheFilesAttributesHaveSettled) {
  ManualClock clock;
  configure();
  QarServices::Options o = servicesOptions();
  o.clock = &clock;
  QarClient client([] {}, o, KernelCacheTimeouts{});
  const uint32_t inode = createFile("f");
  const uint64_t d = client.open(kCaller, "/f", O_RDWR).descriptor;
  uint64_t length = 0;
  for (const bool byRange : {false, true}) {
    SCOPED_TRACE(byRange ? "fcntl" : "flock");
    // Whether a shared lock's grant dropped what was read.
    auto granted = [&] {
      bool dropped = false;
      if (byRange) {
        struct flock l = range(F_RDLCK, 0, 10);
        dropped = client.lock(kCaller, "/f", d, 0xC5, F_SETLKW, &l);
        struct flock u = range(F_UNLCK, 0, 10);
        client.lock(kCaller, "/f", d, 0xC5, F_SETLK, &u);
      } else {
        dropped = client.flock(kCaller, "/f", d, LOCK_SH);
        client.flock(kCaller, "/f", d, LOCK_UN);
      }
      return dropped;
    };
    ASSERT_EQ(ns().setLength(inode, ++length), testbed::ns_status::kOk);
    EXPECT_TRUE(granted()) << "changed";
    EXPECT_TRUE(granted()) << "seen just now: a write within its second would not show";
    clock.advance(SettledFiles::kSettleTime);
    EXPECT_TRUE(granted()) << "not yet past the settle time";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(granted()) << "the drop that settles it";
    EXPECT_FALSE(granted()) << "settled";
    clock.advance(std::chrono::minutes(5));
    EXPECT_FALSE(granted()) << "still settled";
  }
  client.release(kCaller, d);
}

TEST_F(QarClientFilesTest, RangeLockOfAnotherSessionIsRefusedWithEacces) {
  createFile("f");
  QarClient& first = makeLockingClient();
  QarServices::Options o = servicesOptions();
  o.data.synchronizeFilesWithLockedRange = false;
  QarClient second([] {}, o, KernelCacheTimeouts{});
  const uint64_t d1 = first.open(kCaller, "/f", O_RDWR).descriptor;
  const uint64_t d2 = second.open(kCaller, "/f", O_RDWR).descriptor;
  struct flock held = range(F_WRLCK, 0, 10);
  first.lock(kCaller, "/f", d1, 1, F_SETLK, &held);
  struct flock wanted = range(F_WRLCK, 5, 10);
  EXPECT_EQ(statusThrownBy([&] { second.lock(kCaller, "/f", d2, 1, F_SETLK, &wanted); }), kPermissionDenied);
  struct flock asked = range(F_RDLCK, 0, 0);
  second.lock(kCaller, "/f", d2, 1, F_GETLK, &asked);
  EXPECT_EQ(asked.l_type, F_WRLCK);
  EXPECT_EQ(asked.l_start, 0);
  EXPECT_EQ(asked.l_len, 10);
  struct flock unlock = range(F_UNLCK, 0, 0);
  first.lock(kCaller, "/f", d1, 1, F_SETLK, &unlock);
  second.lock(kCaller, "/f", d2, 1, F_SETLK, &wanted);
  first.release(kCaller, d1);
  second.release(kCaller, d2);
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
