#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testbed/engine/wire_cursor.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {
namespace {

// Every inode's attributes, path and data layout as a client would find them by walking the tree.
struct Walked {
  std::string path;
  uint32_t inode = 0;
  NodeAttributes attributes;
  std::string target;
  std::vector<std::pair<uint64_t, uint32_t>> chunks;  // id, version of chunks 0..3
  std::string xattr;
  bool operator==(const Walked&) const = default;
};

void walk(const TestNamespace& ns, uint32_t inode, const std::string& path, std::vector<Walked>& out) {
  Walked node;
  node.path = path;
  node.inode = inode;
  EXPECT_EQ(ns.attributes(inode, node.attributes), ns_status::kOk) << path;
  if (node.attributes.type == 'l') ns.readlink(inode, node.target);
  if (node.attributes.type == 'f') {
    for (uint32_t index = 0; index < 4; ++index) {
      uint64_t length = 0;
      NodeChunk chunk;
      ns.readChunk(inode, index, length, chunk);
      node.chunks.emplace_back(chunk.chunkId, chunk.version);
    }
  }
  ns.getxattr(inode, "user.tag", node.xattr);
  out.push_back(node);
  if (node.attributes.type != 'd') return;
  std::vector<std::pair<std::string, uint32_t>> entries;
  ASSERT_EQ(ns.readDir(inode, entries), ns_status::kOk);
  for (const auto& [name, child] : entries) walk(ns, child, path + "/" + name, out);
}

std::vector<Walked> walked(const TestNamespace& ns) {
  std::vector<Walked> out;
  walk(ns, TestNamespace::kRootInode, "", out);
  return out;
}

// A volume with a node of every kind, two written chunks, one chunk placed at its own locations,
// a goal, a quota, ACLs and extended attributes, one file removed while open.
class TestNamespaceDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.setChunkSizeBits(18);
    ASSERT_EQ(source_.create(TestNamespace::kRootInode, "dir", 'd', 0750, 7, 8, dir_), ns_status::kOk);
    ASSERT_EQ(source_.setGoal(dir_, {goal_}), ns_status::kOk);
    ASSERT_EQ(source_.create(dir_, "data", 'f', 0640, 7, 8, file_), ns_status::kOk);
    for (uint32_t index : {0u, 2u}) {
      uint64_t length = 0;
      NodeChunk chunk;
      ASSERT_EQ(source_.writeChunk(file_, index, 0, length, chunk, 3), ns_status::kOk);
      ASSERT_EQ(source_.writeChunkEnd(chunk.chunkId, file_, chunk.lockId, (index + 1) * source_.chunkSize() - 11),
                ns_status::kOk);
    }
    ASSERT_EQ(source_.placeChunk(file_, 3, NodeChunk{900, 4}, {placed_}), ns_status::kOk);
    ASSERT_EQ(source_.setxattr(file_, "user.tag", std::string("blue\0green", 10), 0), ns_status::kOk);
    ASSERT_EQ(source_.setAcl(dir_, 1, "acl-bytes"), ns_status::kOk);
    uint32_t inode = 0;
    ASSERT_EQ(source_.symlink(dir_, "link", "../elsewhere", 9, 10, inode), ns_status::kOk);
    ASSERT_EQ(source_.link(file_, TestNamespace::kRootInode, "hard"), ns_status::kOk);
    ASSERT_EQ(source_.create(TestNamespace::kRootInode, "fifo", 'q', 0600, 11, 12, inode), ns_status::kOk);
    ASSERT_EQ(source_.setSpecialIds(dir_, 5, {21, 22}), ns_status::kOk);
    source_.setQuota(NodeQuota{1, 7, {101, 102, 103, 104, 105, 106}});
    ASSERT_EQ(source_.create(TestNamespace::kRootInode, "open-gone", 'f', 0600, 0, 0, openGone_), ns_status::kOk);
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(source_.writeChunk(openGone_, 0, 0, length, chunk, 3), ns_status::kOk);
    ASSERT_EQ(source_.writeChunkEnd(chunk.chunkId, openGone_, chunk.lockId, 5), ns_status::kOk);
    openGoneChunk_ = {chunk.chunkId, chunk.version};
    ASSERT_EQ(source_.open(3, openGone_), ns_status::kOk);
    ASSERT_EQ(source_.unlink(TestNamespace::kRootInode, "open-gone", false), ns_status::kOk);
  }

  TestNamespace source_;
  const NodeChunkLocation goal_{0x7F000001, 9431, ChunkPart::getDataChunkPart(4, 1)};
  const NodeChunkLocation placed_{0x7F000002, 9432, ChunkPart::getParityChunkPart(4, 1)};
  uint32_t dir_ = 0;
  uint32_t file_ = 0;
  uint32_t openGone_ = 0;
  std::pair<uint64_t, uint32_t> openGoneChunk_;
};

TEST_F(TestNamespaceDumpTest, ALoadedDumpServesTheSameVolume) {
  TestNamespace loaded;
  std::vector<std::pair<uint64_t, uint32_t>> released;
  loaded.setChunkReleaseListener([&](uint64_t id, uint32_t version) { released.emplace_back(id, version); });
  loaded.load(source_.dump());

  std::vector<Walked> expected = walked(source_);
  EXPECT_EQ(walked(loaded), expected);
  ASSERT_GE(expected.size(), 6u);
  EXPECT_EQ(loaded.chunkSizeBits(), 18);
  // The file removed while open went with its openers; its chunk with it.
  NodeAttributes attributes;
  EXPECT_EQ(loaded.attributes(openGone_, attributes), ns_status::kNoSuchFile);
  EXPECT_EQ(released, (std::vector<std::pair<uint64_t, uint32_t>>{openGoneChunk_}));

  EXPECT_EQ(loaded.chunkLocations(900).size(), 1u);
  EXPECT_EQ(loaded.chunkLocations(900)[0].port, placed_.port);
  EXPECT_EQ(loaded.chunkLocations(900)[0].part, placed_.part);
  std::string acl;
  EXPECT_EQ(loaded.getAcl(dir_, 1, acl), ns_status::kOk);
  EXPECT_EQ(acl, "acl-bytes");
  std::vector<uint32_t> ids;
  EXPECT_EQ(loaded.specialIds(dir_, 5, ids), ns_status::kOk);
  EXPECT_EQ(ids, (std::vector<uint32_t>{21, 22}));
  EXPECT_EQ(loaded.quota(1, 7).values[5], 106u);
  NodeChunk first;
  uint64_t length = 0;
  ASSERT_EQ(loaded.readChunk(file_, 0, length, first), ns_status::kOk);
  EXPECT_EQ(loaded.chunkReferences(first.chunkId, first.version), 1u);

  // New files take the directory's goal and new inode and chunk ids, never one the dump holds.
  uint32_t fresh = 0;
  ASSERT_EQ(loaded.create(dir_, "fresh", 'f', 0644, 0, 0, fresh), ns_status::kOk);
  EXPECT_GT(fresh, openGone_);
  NodeChunk chunk;
  ASSERT_EQ(loaded.writeChunk(fresh, 0, 0, length, chunk, 4), ns_status::kOk);
  EXPECT_GT(chunk.chunkId, 900u);
  ASSERT_EQ(loaded.chunkLocations(chunk.chunkId).size(), 1u);
  EXPECT_EQ(loaded.chunkLocations(chunk.chunkId)[0].port, goal_.port);
}

TEST_F(TestNamespaceDumpTest, BytesThatAreNoDumpLeaveTheModelAlone) {
  const std::vector<uint8_t> good = source_.dump();
  std::vector<uint8_t> otherMagic = good;
  otherMagic[0] ^= 0x01;
  std::vector<uint8_t> otherFormat = good;
  otherFormat[7] = 9;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> hugeCount = good;
  hugeCount[25] = 0xFF;  // the node count's top byte: more nodes than bytes left
  const std::vector<std::vector<uint8_t>> cases = {
      {}, otherMagic, otherFormat, {good.begin(), good.end() - 1}, {good.begin(), good.begin() + good.size() / 2},
      longer, hugeCount};
  for (size_t i = 0; i < cases.size(); ++i) {
    TestNamespace target;
    uint32_t kept = 0;
    ASSERT_EQ(target.create(TestNamespace::kRootInode, "kept", 'f', 0644, 0, 0, kept), ns_status::kOk);
    EXPECT_THROW(target.load(cases[i]), WireFormatError) << "case " << i;
    uint32_t found = 0;
    EXPECT_EQ(target.lookup(TestNamespace::kRootInode, "kept", false, found), ns_status::kOk) << "case " << i;
    EXPECT_EQ(found, kept);
  }
}

}  // namespace
}  // namespace qar::testbed
