// Requests as the test master decodes them, from a raw socket: chunk data control, and the fields
// of the namespace requests.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "testbed/engine/raw_client.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

class ChunkHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMasterOptions options;
    options.heartbeatPeriod = milliseconds(0);
    master_ = std::make_unique<TestMaster>(options);
    handlers_ = installMetadataHandlers(master_->operations());
    master_->start();
  }

  TestNamespace& ns() { return handlers_->model(); }

  uint32_t createFile(const std::string& name) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, name, 'f', 0644, 0, 0, inode), ns_status::kOk);
    return inode;
  }

  std::unique_ptr<TestMaster> master_;
  std::shared_ptr<MetadataHandlers> handlers_;
};

TEST_F(ChunkHandlersTest, WriteChunkEndCarriesTheLockIdBeforeTheInode) {
  // Inode, chunk id, lock id, length and message id all differ, so a swap shows.
  const uint32_t spare = createFile("a");
  createFile("b");
  const uint32_t file = createFile("c");
  for (int i = 0; i < 6; ++i) {  // raises the lock ids while the chunk ids stay
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(ns().writeChunk(spare, 0, 0, length, chunk), ns_status::kOk);
    ASSERT_EQ(ns().writeChunkEnd(chunk.chunkId, spare, chunk.lockId, 0), ns_status::kOk);
  }
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(ns().writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
  ASSERT_EQ(file, 4u);
  ASSERT_EQ(chunk.chunkId, 2u);
  ASSERT_EQ(chunk.lockId, 7u);

  constexpr uint64_t kLength = 0x0000000102030405ULL;
  auto writeChunkEnd = [&](uint32_t messageId, uint32_t second, uint32_t third) {
    WireWriter body;
    body.u32(messageId).u64(chunk.chunkId).u32(second).u32(third).u64(kLength);
    return TestbedPacket::make(1436, 0, body);
  };
  RawClient client(master_->port());
  // In the order of the inode-first requests: the lock id is read as the inode, which is missing.
  std::optional<TestbedPacket> refused = client.exchange(writeChunkEnd(0x0A0B0C0D, file, chunk.lockId), kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->bytes(), TestbedPacket::statusReply(1436, 0x0A0B0C0D, ns_status::kNoSuchFile).bytes());

  std::optional<TestbedPacket> reply = client.exchange(writeChunkEnd(0x0A0B0C0E, chunk.lockId, file), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes(), TestbedPacket::statusReply(1436, 0x0A0B0C0E, ns_status::kOk).bytes());
  NodeAttributes attributes;
  ASSERT_EQ(ns().attributes(file, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.length, kLength);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

// cp -p, tar and rsync -t set a file's times while its data is still being written; the write's
// end then asks (mode byte 1) to leave the modification time as set, and the change time stays that
// of the setting.
TEST_F(ChunkHandlersTest, AWriteEndThatAsksToKeepTheModificationTimeKeepsIt) {
  struct Case {
    uint32_t version;
    uint8_t mode;
    bool kept;
  };
  const Case cases[] = {{0, 0, false}, {1, 0, false}, {1, 1, true}};
  constexpr uint32_t kSetMtime = 1234567;
  constexpr uint32_t kSetAt = 2000001;
  constexpr uint32_t kEndedAt = 3000002;
  std::atomic<uint32_t> now{kSetAt};
  ns().setTimeSource([&now] { return now.load(); });
  RawClient client(master_->port());
  uint32_t messageId = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", mode " + std::to_string(c.mode));
    now = kSetAt;
    const uint32_t file = createFile("m" + std::to_string(messageId));
    ASSERT_EQ(ns().setattr(file, 0x20, 0, 0, 0, 0, kSetMtime), ns_status::kOk);
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(ns().writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
    WireWriter body;
    ++messageId;
    body.u32(messageId).u64(chunk.chunkId).u32(chunk.lockId).u32(file).u64(100 + messageId);
    if (c.version == 1) body.u8(c.mode);
    now = kEndedAt;
    std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(1436, c.version, body), kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes(), TestbedPacket::statusReply(1436, messageId, ns_status::kOk).bytes());
    NodeAttributes attributes;
    ASSERT_EQ(ns().attributes(file, attributes), ns_status::kOk);
    EXPECT_EQ(attributes.length, 100u + messageId);
    EXPECT_EQ(attributes.mtime, c.kept ? kSetMtime : kEndedAt);
    EXPECT_EQ(attributes.ctime, c.kept ? kSetAt : kEndedAt);
  }
  ns().setTimeSource(nullptr);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

TEST_F(ChunkHandlersTest, FaultRulesMatchOnTheDecodedInodeAndChunk) {
  const uint32_t first = createFile("first");
  const uint32_t second = createFile("second");
  master_->script().addWhen(1432, onInode(second), ScriptAction::withStatus(ns_status::kChunkLocked),
                            FaultScript::kForever);
  master_->script().addWhen(1436, onChunk(0x1122334455667788ULL), ScriptAction::drop());
  auto readChunk = [](uint32_t messageId, uint32_t inode) {
    WireWriter body;
    body.u32(messageId).u32(inode).u32(0);
    return TestbedPacket::make(1432, 0, body);
  };
  RawClient client(master_->port());
  std::optional<TestbedPacket> normal = client.exchange(readChunk(21, first), kWait);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->packetVersion(), 1u);
  std::optional<TestbedPacket> faulted = client.exchange(readChunk(22, second), kWait);
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->bytes(), TestbedPacket::statusReply(1432, 22, ns_status::kChunkLocked).bytes());

  // The dropped request gets nothing; the next one, on another chunk, is answered.
  WireWriter dropped;
  dropped.u32(31).u64(0x1122334455667788ULL).u32(1).u32(first).u64(0);
  client.send(TestbedPacket::make(1436, 0, dropped));
  WireWriter answered;
  answered.u32(32).u64(0x99).u32(1).u32(first).u64(0);
  std::optional<TestbedPacket> next = client.exchange(TestbedPacket::make(1436, 0, answered), kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->messageId(), 32u);
  EXPECT_EQ(master_->log().count(1436), 2u);
}

// The namespace requests go through the same handlers and model.
class EntryHandlersTest : public ChunkHandlersTest {
 protected:
  struct CallerCase {
    const char* what;
    TestbedPacket request;
    uint8_t status;  // of the status reply; kOk on a request type of `dataReplies`: the data form
  };

  // Sends each case's request in turn on one link and checks its reply: a success of a type in
  // `dataReplies` answers with data after the message id, anything else with the case's status.
  void expectReplies(const std::vector<CallerCase>& cases, const std::set<uint32_t>& dataReplies) {
    RawClient client(master_->port());
    for (const CallerCase& c : cases) {
      SCOPED_TRACE(c.what);
      std::optional<TestbedPacket> reply = client.exchange(c.request, kWait);
      ASSERT_TRUE(reply);
      const uint32_t messageId = *c.request.messageId();
      if (c.status != ns_status::kOk || dataReplies.count(c.request.type) == 0) {
        EXPECT_EQ(reply->bytes(), TestbedPacket::statusReply(c.request.type, messageId, c.status).bytes());
      } else {
        EXPECT_GT(reply->data.size(), 12u);
        EXPECT_EQ(reply->messageId(), messageId);
      }
    }
  }
};

// The device number of mknod comes back in the upper half of the attributes' length field.
TEST_F(EntryHandlersTest, MknodKeepsTheDeviceNumber) {
  struct Case {
    uint8_t type;
    uint32_t rdev;
    uint64_t length;
  };
  const Case cases[] = {{'c', 0x00010203, uint64_t{0x00010203} << 32},
                        {'b', 0x0A0B0C0D, uint64_t{0x0A0B0C0D} << 32},
                        {'q', 0x11121314, 0},
                        {'f', 0x21222324, 0}};
  RawClient client(master_->port());
  uint32_t messageId = 0x51;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.type)));
    WireWriter body;
    body.u32(++messageId).u32(TestNamespace::kRootInode).shortString(std::string("n") + static_cast<char>(c.type));
    body.u8(c.type).u16(0640).u16(0022).u32(0).u32(0).u32(c.rdev);
    std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(1416, 0, body), kWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packetVersion(), 1u);
    WireReader in = reply->fields();
    EXPECT_EQ(in.u32(), messageId);
    const uint32_t inode = in.u32();
    EXPECT_EQ(in.u8(), c.type);
    in.u16();
    for (int i = 0; i < 6; ++i) in.u32();  // uid, gid, three times, nlink
    EXPECT_EQ(in.u64(), c.length);
    NodeAttributes attributes;
    ASSERT_EQ(ns().attributes(inode, attributes), ns_status::kOk);
    EXPECT_EQ(attributes.length, c.length);
  }
  EXPECT_TRUE(master_->protocolErrors().empty());
}

// The caller's uid and gid are read from where each request carries them: a 0600 file of uid 1000
// in a 0700 directory refuses another user and lets its owner in.
TEST_F(EntryHandlersTest, RequestsAreCheckedForTheirCaller) {
  ns().setPermissionChecks(true);
  uint32_t directory = 0, file = 0;
  ASSERT_EQ(ns().create(TestNamespace::kRootInode, "private", 'd', 0700, 1000, 100, directory), ns_status::kOk);
  ASSERT_EQ(ns().create(directory, "f", 'f', 0600, 1000, 100, file), ns_status::kOk);
  auto open = [&](uint32_t messageId, uint32_t uid, uint32_t gid) {
    WireWriter body;
    body.u32(messageId).u32(file).u32(uid).u32(gid).u8(0x01);
    return TestbedPacket::legacy(430, body);
  };
  auto lookup = [&](uint32_t messageId, uint32_t uid, uint32_t gid) {
    WireWriter body;
    body.u32(messageId).u32(TestNamespace::kRootInode).string("private/f").u8(0).u32(uid).u32(gid);
    return TestbedPacket::make(4407, 0, body);
  };
  auto unlink = [&](uint32_t messageId, uint32_t uid, uint32_t gid) {
    WireWriter body;
    body.u32(messageId).u32(directory).string("f").u32(uid).u32(gid);
    return TestbedPacket::make(4420, 0, body);  // canUnlink: checked, nothing removed
  };
  const std::vector<CallerCase> cases = {
      {"another user opens", open(0x61, 65534, 65534), ns_status::kPermissionDenied},
      {"the owner opens", open(0x62, 1000, 100), ns_status::kOk},
      {"another user looks up", lookup(0x63, 65534, 100), ns_status::kPermissionDenied},
      {"the owner looks up", lookup(0x64, 1000, 7), ns_status::kOk},
      {"another user removes", unlink(0x65, 2000, 100), ns_status::kPermissionDenied},
      {"the owner could remove", unlink(0x66, 1000, 100), ns_status::kOk},
  };
  ASSERT_NO_FATAL_FAILURE(expectReplies(cases, {430, 4407}));
  EXPECT_TRUE(master_->protocolErrors().empty());
}

// The extended-attribute, ACL and hard-link requests are checked for the caller each carries: in a
// sticky 1777 directory, a 0600 file of uid 1000 takes no attribute, ACL or name from another
// user, and takes them from its owner.
TEST_F(EntryHandlersTest, AttributeAndLinkRequestsAreCheckedForTheirCaller) {
  ns().setPermissionChecks(true);
  uint32_t directory = 0, file = 0;
  ASSERT_EQ(ns().create(TestNamespace::kRootInode, "shared", 'd', 01777, 0, 0, directory), ns_status::kOk);
  ASSERT_EQ(ns().create(directory, "f", 'f', 0600, 1000, 100, file), ns_status::kOk);
  auto setxattr = [&](uint32_t messageId, uint32_t uid, uint32_t gid, const std::string& name, uint8_t mode) {
    WireWriter body;
    const std::vector<uint8_t> value = mode == 3 ? std::vector<uint8_t>{} : std::vector<uint8_t>{'v', 0, 'w'};
    body.u32(messageId).u32(file).u8(0).u32(uid).u32(gid).shortString(name).byteVector(value).u8(mode);
    return TestbedPacket::legacy(480, body);
  };
  auto link = [&](uint32_t messageId, uint32_t uid, uint32_t gid, const std::string& name) {
    WireWriter body;
    body.u32(messageId).u32(file).u32(directory).shortString(name).u32(uid).u32(gid);
    return TestbedPacket::legacy(426, body);
  };
  auto setAcl = [&](uint32_t messageId, uint32_t uid, uint32_t gid) {
    WireWriter body;
    body.u32(messageId).u32(file).u32(uid).u32(gid).u8(0).string("acl-value");
    return TestbedPacket::make(1531, 1, body);
  };
  auto deleteAcl = [&](uint32_t messageId, uint32_t uid, uint32_t gid) {
    WireWriter body;
    body.u32(messageId).u32(file).u32(uid).u32(gid).u8(0);
    return TestbedPacket::make(1535, 0, body);
  };
  const std::vector<CallerCase> cases = {
      {"another user sets user.*", setxattr(0x71, 65534, 65534, "user.a", 0), ns_status::kPermissionDenied},
      {"the owner sets user.*", setxattr(0x72, 1000, 7, "user.a", 0), ns_status::kOk},
      {"another user removes it", setxattr(0x73, 2000, 100, "user.a", 3), ns_status::kPermissionDenied},
      {"the owner sets trusted.*", setxattr(0x74, 1000, 100, "trusted.a", 0), ns_status::kNotPermitted},
      {"root sets trusted.*", setxattr(0x75, 0, 0, "trusted.a", 0), ns_status::kOk},
      {"another user sets an ACL", setAcl(0x76, 65534, 100), ns_status::kNotPermitted},
      {"the owner sets an ACL", setAcl(0x77, 1000, 65534), ns_status::kOk},
      {"another user deletes it", deleteAcl(0x78, 2000, 100), ns_status::kNotPermitted},
      {"the owner deletes it", deleteAcl(0x79, 1000, 100), ns_status::kOk},
      {"another user links the file", link(0x7A, 65534, 65534, "pinned"), ns_status::kNotPermitted},
      {"the owner links the file", link(0x7B, 1000, 100, "second"), ns_status::kOk},
  };
  ASSERT_NO_FATAL_FAILURE(expectReplies(cases, {426}));
  std::string list;
  ASSERT_EQ(ns().listxattr(file, list), ns_status::kOk);
  EXPECT_EQ(list, std::string("trusted.a\0user.a\0", 17));
  std::string value;
  ASSERT_EQ(ns().getxattr(file, "user.a", value), ns_status::kOk);
  EXPECT_EQ(value, std::string("v\0w", 3));
  EXPECT_EQ(ns().hasAcl(file, 0), false);
  NodeAttributes attributes;
  ASSERT_EQ(ns().attributes(file, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.nlink, 2u);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

}  // namespace

}  // namespace qar::testbed
