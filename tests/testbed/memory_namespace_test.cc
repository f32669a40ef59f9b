// Tests of the in-memory namespace through a test master, from a raw socket.
#include "testbed/memory_namespace.h"

#include <gtest/gtest.h>

#include "testbed/raw_client.h"
#include "testbed/test_master.h"

namespace {

using std::chrono::milliseconds;
// Upper bound for each blocking step on the socket: an exchange, a receive, or the wait for the
// link to close.
constexpr milliseconds kWait{5000};
// Message id put into the requests built here; call() checks that the reply echoes it. The
// hand-written lookup bytes spell the same value as 0xde 0xad 0x70 0xad.
constexpr uint32_t kId = 0xDEAD70AD;

// One row of a directory listing. Of the attribute pack that follows each name and inode, only the
// type letter is kept.
struct Entry {
  std::string name;
  uint32_t inode;
  char type;
};

// Reads one attribute pack of either form; returns the type letter.
char readAttributes(WireReader& in, MemoryNodeAttributes* out = nullptr) {
  uint8_t first = in.u8();
  // The top bit of the first byte tells the forms apart: 0x66 is a plain 'f' that opens the
  // 35-byte pack, while 0xe6 is the same letter with 0x80 set and opens the 47-byte one.
  bool newer = first >= 0x80;
  if (newer) EXPECT_EQ(in.u32(), 1u);
  MemoryNodeAttributes a;
  a.type = static_cast<char>(first & 0x7f);
  a.mode = in.u16();
  a.uid = in.u32();
  a.gid = in.u32();
  a.atime = in.u32();
  a.mtime = in.u32();
  a.ctime = in.u32();
  a.nlink = in.u32();
  a.length = in.u64();
  // The newer pack ends in 8 further bytes. They must be consumed even though unused, or the next
  // field of a listing or rename reply would be read from the wrong offset.
  if (newer) in.u64();
  if (out) *out = a;
  return a.type;
}

class MemoryNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMasterOptions options;
    options.heartbeatPeriod = milliseconds(0);
    master_ = std::make_unique<TestMaster>(options);
    namespace_.setFixedTime(1600000000);
    // Handlers are registered before start(), so they are in place when the first request arrives.
    namespace_.install(master_->operations());
    master_->start();
    client_ = std::make_unique<RawClient>(master_->port());
  }

  // Sends one request and checks what all replies share: a type one above the request's (1418
  // gives 1419) and the echoed message id. A missing reply fails the test without stopping it and
  // yields a default packet.
  TestbedPacket call(const TestbedPacket& request) {
    auto reply = client_->exchange(request, kWait);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->type, request.type + 1);
    EXPECT_EQ(reply->messageId(), kId);
    return *reply;
  }
  // Status of a status-form reply, or -1 for a data reply.
  static int statusOf(const TestbedPacket& reply) {
    // A status reply holds just the 4-byte message id and one status byte after its header, hence
    // the 5.
    size_t statusLength = reply.fieldOffset() + 5;
    if (reply.data.size() != statusLength) return -1;
    // A new-style status reply has version 0, so another version means data even when the length
    // happens to match.
    if (reply.isNewStyle() && reply.packetVersion() != 0) return -1;
    return reply.data.back();
  }

  TestbedPacket mkdir(uint32_t parent, const std::string& name) {
    WireWriter b;
    b.u32(kId).u32(parent).shortString(name).u16(0777).u16(022).u32(1000).u32(100).u8(1);
    return call(TestbedPacket::make(1418, 0, b));
  }
  // Builds the same layout as the 37-byte request spelled out in
  // SubfolderLookupOfTheSessionRoutine, with any path.
  TestbedPacket lookup(uint32_t parent, const std::string& path) {
    WireWriter b;
    b.u32(kId).u32(parent).string(path).u8(5).u32(0).u32(0);
    return call(TestbedPacket::make(4407, 0, b));
  }
  std::vector<Entry> readDir(uint32_t inode, int* status = nullptr) {
    WireWriter b;
    b.u32(kId).u32(inode).u32(0).u32(0).u8(1);
    TestbedPacket reply = call(TestbedPacket::legacy(428, b));
    if (status) *status = statusOf(reply);
    std::vector<Entry> entries;
    // A status reply carries no rows, so the list stays empty. After a real listing `status` is
    // -1, which keeps the two cases apart for the caller.
    if (statusOf(reply) >= 0) return entries;
    WireReader in = reply.fields();
    in.u32();
    // The reply has no row count; rows run to its end, so each one must be consumed exactly.
    while (in.remaining() > 0) {
      Entry e;
      e.name = in.shortString();
      e.inode = in.u32();
      e.type = readAttributes(in);
      entries.push_back(e);
    }
    return entries;
  }
  // Serves unlink, rmdir and their "can" probes. Types below 1000 take a legacy packet and a short
  // string for the name; the higher ones take a version 0 packet and a long string.
  TestbedPacket removal(uint32_t type, uint32_t parent, const std::string& name) {
    WireWriter b;
    b.u32(kId).u32(parent);
    if (type < 1000) {
      b.shortString(name);
    } else {
      b.string(name);
    }
    b.u32(0).u32(0);
    return call(type < 1000 ? TestbedPacket::legacy(type, b) : TestbedPacket::make(type, 0, b));
  }

  // Declared first and so destroyed last: the client goes, then the master, and only then the
  // namespace its handlers use.
  MemoryNamespace namespace_;
  std::unique_ptr<TestMaster> master_;
  std::unique_ptr<RawClient> client_;
};

TEST(MemoryNamespaceAttributesTest, PacksMatchTheGoldenBytes) {
  MemoryNodeAttributes a;
  a.type = 'f';
  a.mode = 0644;
  a.uid = a.gid = 1000;
  a.atime = a.mtime = a.ctime = 1600000000;
  a.nlink = 1;
  a.length = 4096;
  // Big-endian fields without padding: 0644 is 0x01a4, 1000 is 0x03e8, 1600000000 is 0x5f5e1000
  // and 4096 is 0x1000. The sizes add up to 1 + 2 + 6 * 4 + 8 = 35 bytes.
  std::vector<uint8_t> older = {0x66, 0x01, 0xa4, 0, 0, 0x03, 0xe8, 0, 0, 0x03, 0xe8,
                                0x5f, 0x5e, 0x10, 0, 0x5f, 0x5e, 0x10, 0, 0x5f, 0x5e, 0x10, 0,
                                0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0};
  WireWriter legacy;
  MemoryNamespace::writeAttributes(legacy, a, true);
  EXPECT_EQ(legacy.bytes(), older);
  WireWriter newer;
  MemoryNamespace::writeAttributes(newer, a, false);
  ASSERT_EQ(newer.size(), 47u);
  // The newer pack is the older one with its first byte replaced by 5 bytes and 8 zero bytes
  // appended: 5 + 34 + 8 = 47.
  std::vector<uint8_t> expected = {0xe6, 0, 0, 0, 1};
  expected.insert(expected.end(), older.begin() + 1, older.end());
  expected.insert(expected.end(), 8, 0);
  EXPECT_EQ(newer.bytes(), expected);
}

TEST_F(MemoryNamespaceTest, SubfolderLookupOfTheSessionRoutine) {
  uint32_t inode = namespace_.makeDirectory("/abc");
  // The 37-byte lookup of the subfolder "abc" under inode 1 with flags 0x05.
  std::vector<uint8_t> request = {0, 0, 0x11, 0x37, 0, 0, 0, 0x1d, 0, 0, 0, 0, 0xde, 0xad, 0x70,
                                  0xad, 0, 0, 0, 1, 0, 0, 0, 4, 'a', 'b', 'c', 0, 5,
                                  0, 0, 0, 0, 0, 0, 0, 0};
  // Sent as raw bytes, not through lookup(), so the layout is checked independently of WireWriter.
  // The length field 0x1d is 29, the bytes after the first 8, and the string length 4 counts the
  // closing zero byte.
  client_->sendBytes(request);
  auto reply = client_->receive(kWait);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, 4408u);
  ASSERT_EQ(reply->packetVersion(), 2u);
  WireReader in = reply->fields();
  EXPECT_EQ(in.u32(), kId);
  EXPECT_EQ(in.u32(), inode);
  EXPECT_EQ(readAttributes(in), 'd');
  EXPECT_EQ(in.string(), "abc");
  in.expectEnd("4408");
}

TEST_F(MemoryNamespaceTest, MkdirLookupAndReadDir) {
  TestbedPacket made = mkdir(1, "a");
  ASSERT_EQ(made.packetVersion(), 1u);
  WireReader in = made.fields();
  in.u32();
  uint32_t a = in.u32();
  MemoryNodeAttributes attributes;
  EXPECT_EQ(readAttributes(in, &attributes), 'd');
  EXPECT_EQ(attributes.mode, 0755);  // 0777 under umask 022
  EXPECT_EQ(attributes.uid, 1000u);
  EXPECT_EQ(attributes.nlink, 2u);
  in.expectEnd("1419");

  uint32_t b = namespace_.makeFile("/a/b", 10);
  // The "." step stays in the same directory, and the reply names the node found, "b", not the
  // path asked for.
  TestbedPacket found = lookup(1, "a/./b");
  WireReader fields = found.fields();
  fields.u32();
  EXPECT_EQ(fields.u32(), b);
  EXPECT_EQ(readAttributes(fields, &attributes), 'f');
  EXPECT_EQ(attributes.length, 10u);
  EXPECT_EQ(fields.string(), "b");
  TestbedPacket up = lookup(a, "..");
  WireReader upFields = up.fields();
  upFields.u32();
  EXPECT_EQ(upFields.u32(), 1u);

  std::vector<Entry> root = readDir(1);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].name, ".");
  EXPECT_EQ(root[1].name, "..");
  EXPECT_EQ(root[2].name, "a");
  EXPECT_EQ(root[2].inode, a);
  EXPECT_EQ(root[2].type, 'd');
  EXPECT_EQ(readDir(a).back().name, "b");
  // The root exists from construction, before setFixedTime() ran, so finding the fixed time here
  // shows that adding a child stamps its parent.
  auto rootAttributes = namespace_.attributes(1);
  EXPECT_EQ(rootAttributes->mtime, 1600000000u);
}

TEST_F(MemoryNamespaceTest, FailuresAnswerWithStatuses) {
  mkdir(1, "d");
  namespace_.makeFile("/d/f");
  namespace_.makeFile("/g");
  struct Case {
    std::string what;
    TestbedPacket reply;
    int status;
  };
  int status = 0;
  readDir(namespace_.resolve("/g").value(), &status);
  EXPECT_EQ(status, 2);
  readDir(999, &status);
  EXPECT_EQ(status, 3);
  // The requests run in the order listed while the array is built, and the statuses are compared
  // afterwards. The failing removals must leave "g" and "d" in place, since later rows probe them
  // again.
  const Case cases[] = {
      {"missing lookup", lookup(1, "nope"), 3},
      {"lookup through a file", lookup(1, "g/x"), 2},
      {"mkdir existing", mkdir(1, "d"), 5},
      {"mkdir bad name", mkdir(1, "x/y"), 6},
      {"mkdir in missing parent", mkdir(999, "x"), 3},
      {"rmdir non-empty", removal(4426, 1, "d"), 7},
      {"rmdir a file", removal(422, 1, "g"), 2},
      {"unlink a directory", removal(4424, 1, "d"), 55},
      {"unlink missing", removal(420, 1, "zz"), 3},
      {"can unlink", removal(4420, 1, "g"), 0},
      {"can rmdir non-empty", removal(4422, 1, "d"), 7},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(c.reply), c.status) << c.what;
  EXPECT_TRUE(namespace_.resolve("/g").has_value());  // "can unlink" removed nothing
}

TEST_F(MemoryNamespaceTest, RemovalsRenameAndSymlinks) {
  mkdir(1, "d");
  uint32_t f = namespace_.makeFile("/d/f");
  TestbedPacket unlinked = removal(4424, namespace_.resolve("/d").value(), "f");
  ASSERT_EQ(unlinked.packetVersion(), 1u);
  EXPECT_FALSE(namespace_.attributes(f));
  // Works only because the unlink above emptied the directory. Success comes as a data reply,
  // hence -1 and not status 0.
  EXPECT_EQ(statusOf(removal(4426, 1, "d")), -1);
  EXPECT_FALSE(namespace_.resolve("/d"));

  uint32_t x = namespace_.makeFile("/x");
  mkdir(1, "e");
  uint32_t e = namespace_.resolve("/e").value();
  WireWriter rename;
  rename.u32(kId).u32(1).string("x").u32(e).string("y").u32(0).u32(0);
  TestbedPacket renamed = call(TestbedPacket::make(4428, 0, rename));
  ASSERT_EQ(renamed.packetVersion(), 1u);
  WireReader in = renamed.fields();
  in.u32();
  EXPECT_EQ(in.u32(), x);
  // Three packs follow the inode: the moved node's, then two of directories. The first is read
  // only to reach the others.
  readAttributes(in);
  EXPECT_EQ(readAttributes(in), 'd');
  EXPECT_EQ(readAttributes(in), 'd');
  in.expectEnd("4429");
  EXPECT_EQ(namespace_.resolve("/e/y"), x);
  // A directory cannot move into itself.
  WireWriter loop;
  loop.u32(kId).u32(1).shortString("e").u32(e).shortString("inner").u32(0).u32(0);
  EXPECT_EQ(statusOf(call(TestbedPacket::legacy(424, loop))), 6);

  WireWriter symlink;
  // The target is a long string even in this legacy request, and readlink must hand back the same
  // relative text.
  symlink.u32(kId).u32(1).shortString("l").string("e/y").u32(0).u32(0);
  TestbedPacket made = call(TestbedPacket::legacy(414, symlink));
  WireReader info = made.fields();
  info.u32();
  uint32_t l = info.u32();
  EXPECT_EQ(readAttributes(info), 'l');
  WireWriter readlink;
  readlink.u32(kId).u32(l);
  TestbedPacket target = call(TestbedPacket::legacy(412, readlink));
  WireReader t = target.fields();
  t.u32();
  EXPECT_EQ(t.string(), "e/y");
}

TEST_F(MemoryNamespaceTest, SetattrOpenAndRelease) {
  uint32_t f = namespace_.makeFile("/f", 5);
  WireWriter setattr;
  // All values are sent, but the three mask bits select only mode, uid and mtime. Gid 8 and atime
  // 1 must therefore be ignored, leaving 0 and the creation stamp.
  setattr.u32(kId).u32(f).u32(0).u32(0).u8(0x02 | 0x04 | 0x20).u16(0600).u32(7).u32(8).u32(1).u32(2).u8(4);
  TestbedPacket reply = call(TestbedPacket::legacy(410, setattr));
  ASSERT_EQ(reply.bytes().size(), 8u + 4u + 47u);
  WireReader in = reply.fields();
  in.u32();
  MemoryNodeAttributes a;
  readAttributes(in, &a);
  EXPECT_EQ(a.mode, 0600);
  EXPECT_EQ(a.uid, 7u);
  EXPECT_EQ(a.gid, 0u);  // its bit was clear
  EXPECT_EQ(a.mtime, 2u);
  EXPECT_EQ(a.atime, 1600000000u);

  WireWriter open;
  open.u32(kId).u32(f).u32(0).u32(0).u8(1).u32(0).u32(7);
  EXPECT_EQ(call(TestbedPacket::make(4430, 0, open)).packetVersion(), 1u);
  WireWriter release;
  release.u32(kId).u32(f);
  EXPECT_EQ(statusOf(call(TestbedPacket::make(4600, 0, release))), 0);
  WireWriter missing;
  missing.u32(kId).u32(999);
  EXPECT_EQ(statusOf(call(TestbedPacket::make(4600, 0, missing))), 3);

  namespace_.setLegacyAttributes(true);
  // Repeats the same request on the running master; only the pack shrinks, by 4 + 8 = 12 bytes.
  EXPECT_EQ(call(TestbedPacket::legacy(410, setattr)).bytes().size(), 8u + 4u + 35u);
}

TEST_F(MemoryNamespaceTest, MalformedRequestClosesTheLink) {
  WireWriter shortLookup;
  // Stops after the parent inode, so decoding the path runs out of bytes. That closes the link
  // instead of giving a status, which is why call() is not used.
  shortLookup.u32(kId).u32(1);
  client_->send(TestbedPacket::make(4407, 0, shortLookup));
  EXPECT_TRUE(client_->waitForClose(kWait));
  EXPECT_EQ(master_->protocolErrors().size(), 1u);
}

}  // namespace
