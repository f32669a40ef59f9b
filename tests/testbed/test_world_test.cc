#include "testbed/test_world.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qar_common/core/manual_clock.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/chunkserver/write_messages.h"
#include "testbed/engine/raw_client.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

struct WorldCase {
  const char* name;
  size_t masters;
  bool advertiser;
};

class TestWorldTest : public ::testing::TestWithParam<WorldCase> {};

// Whatever the shape of the world, the chunk locations a client gets are the chunkservers the
// world knows, in every master's list and in every chunk's locations.
TEST_P(TestWorldTest, ChunkLocationsNameTheWorldsChunkservers) {
  TestWorldOptions options;
  options.masters = GetParam().masters;
  options.advertiser = GetParam().advertiser;
  options.master.heartbeatPeriod = milliseconds(0);
  options.master.chunkservers = {ChunkserverEntry{kTestbedProtocolVersion, 0x7F000001, 20001, "a"},
                                 ChunkserverEntry{kTestbedProtocolVersion, 0x7F000002, 20002, "b"}};
  TestWorld world(options);
  world.start();
  ASSERT_EQ(world.masterServers().size(),
            options.masters + (options.masters > 1 && options.advertiser ? 1 : 0));
  TestMaster& master = world.master() ? *world.master() : world.cluster()->server(0);
  EXPECT_EQ(world.entryPort(), world.masterServers().front()->port());

  uint32_t inode = 0;
  ASSERT_EQ(world.files().create(1, "f", 'f', 0644, 0, 0, inode), ns_status::kOk);
  RawClient client(master.port());
  WireWriter request;
  request.u32(0x51).u32(inode).u32(0).u32(0);
  std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(1434, 0, request), kWait);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->packetVersion(), 1u);
  WireReader in = reply->fields();
  in.u32();  // message id
  in.u64();  // file length
  in.u64();  // chunk id
  in.u32();  // chunk version
  in.u32();  // lock id
  ASSERT_EQ(in.u32(), 2u);
  EXPECT_EQ(in.u32(), 0x7F000001u);
  EXPECT_EQ(in.u16(), 20001);
  EXPECT_EQ(in.u8(), 0);
  EXPECT_EQ(in.u32(), 0x7F000002u);
  EXPECT_EQ(in.u16(), 20002);
  EXPECT_EQ(in.u8(), 0);

  for (TestMaster* server : world.masterServers()) {
    ASSERT_EQ(server->options().chunkservers.size(), 2u);
    EXPECT_EQ(server->options().chunkservers[1].port, 20002);
  }

  const uint16_t entry = world.entryPort();
  world.stop();
  EXPECT_THROW(RawClient{entry}, StreamClosedError);
}

// A world with chunkservers: a file of standard copies and one of a 3+2 stripe, each chunk named by
// the master where the world put it, and each server serving exactly its parts of the contents.
TEST(TestWorldChunkserversTest, FilesLieOnTheChosenChunkservers) {
  constexpr uint32_t kBlock = kChunkserverBlockSize;
  TestWorldOptions options;
  options.master.heartbeatPeriod = milliseconds(0);
  options.master.chunkservers = {ChunkserverEntry{kTestbedProtocolVersion, 0x0A000001, 9422, "x"}};
  options.chunkservers = 5;
  TestWorld world(options);
  world.start();
  ASSERT_EQ(world.chunkserverCount(), 5u);
  const std::vector<ChunkserverEntry> listed = world.chunkservers();
  ASSERT_EQ(listed.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(listed[i].ip, 0x7F000001u);
    EXPECT_EQ(listed[i].port, world.chunkserver(i).port());
  }
  EXPECT_EQ(listed[5].port, 9422);
  EXPECT_EQ(world.master()->options().chunkservers.size(), 6u);

  const std::vector<uint8_t> contents = ChunkContents::generateBytes(3 * kBlock + 5, 9);
  const uint32_t copies = world.createFile("copies", contents, {TestWorld::standardCopies({0, 2})});
  const uint32_t striped =
      world.createFile("striped", contents, {TestWorld::stripe(3, 2, {0, 1, 2, 3, 4})});

  RawClient master(world.entryPort());
  auto readChunk = [&](uint32_t inode) {
    WireWriter request;
    request.u32(7).u32(inode).u32(0);
    std::optional<TestbedPacket> reply =
        master.exchange(TestbedPacket::make(1432, 0, request), kWait);
    EXPECT_TRUE(reply && reply->type == 1433 && reply->packetVersion() == 1);
    return reply ? reply->data : std::vector<uint8_t>{};
  };
  auto port = [&](size_t i) {
    const uint16_t p = world.chunkserver(i).port();
    return std::vector<uint8_t>{
        0x7F, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  };
  auto expectLocations = [&](const std::vector<uint8_t>& reply,
                             const std::vector<std::pair<size_t, std::vector<uint8_t>>>& wanted,
                             uint64_t& chunkId, uint32_t& version) {
    WireReader in(reply);
    in.u32();  // version
    EXPECT_EQ(in.u32(), 7u);
    EXPECT_EQ(in.u64(), contents.size());
    chunkId = in.u64();
    version = in.u32();
    std::vector<uint8_t> expected{0, 0, 0, static_cast<uint8_t>(wanted.size())};
    for (const auto& [server, part] : wanted) {
      std::vector<uint8_t> address = port(server);
      expected.insert(expected.end(), address.begin(), address.end());
      expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(reply.end() - expected.size(), reply.end()), expected);
  };
  uint64_t copiesId = 0, stripedId = 0;
  uint32_t copiesVersion = 0, stripedVersion = 0;
  expectLocations(readChunk(copies), {{0, {0}}, {2, {0}}}, copiesId, copiesVersion);
  // Data parts k of 3 have the one-byte ids 34 + k, parity 0 is 33, parity 1 needs two bytes.
  expectLocations(readChunk(striped),
                  {{0, {34}}, {1, {35}}, {2, {36}}, {3, {33}}, {4, {0x83, 0x81}}}, stripedId,
                  stripedVersion);
  EXPECT_NE(copiesId, stripedId);

  auto read = [&](size_t server, uint64_t id, uint32_t version, ChunkPart part, uint32_t block) {
    RawClient client(world.chunkserver(server).port());
    client.send(chunkReadPacket(ChunkReadRequest{id, version, part, block * kBlock, kBlock, 2}));
    std::optional<TestbedPacket> reply = client.receive(kWait);
    EXPECT_TRUE(reply);
    if (!reply || reply->type != 1202) return std::vector<uint8_t>{};
    return std::vector<uint8_t>(reply->data.begin() + 28, reply->data.end());
  };
  auto chunkBlock = [&](uint32_t b) {
    std::vector<uint8_t> block(kBlock, 0);
    for (size_t i = 0; i < kBlock && b * kBlock + i < contents.size(); ++i)
      block[i] = contents[b * kBlock + i];
    return block;
  };
  EXPECT_EQ(read(2, copiesId, copiesVersion, ChunkPart(), 3), chunkBlock(3));
  EXPECT_EQ(read(1, stripedId, stripedVersion, ChunkPart::getDataChunkPart(3, 1), 1),
            chunkBlock(4));
  // Server 0 holds data part 0 only: it refuses data part 1.
  RawClient refused(world.chunkserver(0).port());
  refused.send(chunkReadPacket(ChunkReadRequest{stripedId, stripedVersion,
                                                ChunkPart::getDataChunkPart(3, 1), 0, kBlock, 2}));
  std::optional<TestbedPacket> status = refused.receive(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, 1201u);
  EXPECT_EQ(status->data.back(), 13);
  // Parity 0 is the XOR of the stripe's data blocks.
  std::vector<uint8_t> parity =
      read(3, stripedId, stripedVersion, ChunkPart::getParityChunkPart(3, 0), 0);
  std::vector<uint8_t> xorred = chunkBlock(0);
  for (uint32_t b : {1u, 2u}) {
    std::vector<uint8_t> block = chunkBlock(b);
    for (size_t i = 0; i < kBlock; ++i) xorred[i] ^= block[i];
  }
  EXPECT_EQ(parity, xorred);

  const uint16_t first = world.chunkserver(0).port();
  world.stop();
  EXPECT_THROW(RawClient{first}, StreamClosedError);

  // Started again, the world has the same chunkservers on the same ports, holding the same parts.
  world.start();
  ASSERT_EQ(world.chunkserverCount(), 5u);
  EXPECT_EQ(world.chunkserver(0).port(), first);
  EXPECT_EQ(read(1, stripedId, stripedVersion, ChunkPart::getDataChunkPart(3, 1), 1),
            chunkBlock(4));
}

struct WriteLockCase {
  WriteLockLocations mode;
  // Server index and part of each location a new chunk's lock names, in order; empty: none.
  std::vector<std::pair<size_t, ChunkPart>> named;
};

// What a lock of a new chunk names, as the master's writeChunk handler asks the namespace.
TEST(TestWorldWriteLocksTest, ANewChunksLockNamesTheChosenLocations) {
  const std::vector<WriteLockCase> cases{
      {WriteLockLocations::kStandardCopies, {{0, ChunkPart()}, {1, ChunkPart()}, {2, ChunkPart()}, {3, ChunkPart()}}},
      {WriteLockLocations::kTwoWidths,
       {{0, ChunkPart()},
        {1, ChunkPart::getDataChunkPart(2, 0)},
        {2, ChunkPart::getDataChunkPart(2, 1)},
        {3, ChunkPart::getParityChunkPart(2, 0)}}},
      {WriteLockLocations::kNone, {}},
  };
  for (const WriteLockCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TestWorldOptions options;
    options.master.heartbeatPeriod = milliseconds(0);
    options.chunkservers = 4;
    options.writeLocks = c.mode;
    TestWorld world(options);
    world.start();
    uint32_t inode = 0;
    ASSERT_EQ(world.files().create(1, "f", 'f', 0644, 0, 0, inode), ns_status::kOk);
    // Two locks in a row: the mode holds for every lock, not only the first.
    for (uint32_t index = 0; index < 2; ++index) {
      uint64_t length = 0;
      NodeChunk chunk;
      ASSERT_EQ(world.files().writeChunk(inode, index, 0, length, chunk), ns_status::kOk);
      const bool withheld = world.files().takeWithheldWriteLocations();
      EXPECT_EQ(withheld, c.named.empty());
      if (withheld) continue;
      const std::vector<NodeChunkLocation> named = world.files().chunkLocations(chunk.chunkId);
      ASSERT_EQ(named.size(), c.named.size());
      for (size_t i = 0; i < named.size(); ++i) {
        EXPECT_EQ(named[i].port, world.chunkserver(c.named[i].first).port()) << i;
        EXPECT_EQ(named[i].part, c.named[i].second) << i;
      }
    }
  }
}

TEST(TestWorldWriteLocksTest, TwoWidthsNeedFourChunkservers) {
  TestWorldOptions options;
  options.master.heartbeatPeriod = milliseconds(0);
  options.chunkservers = 3;
  options.writeLocks = WriteLockLocations::kTwoWidths;
  TestWorld world(options);
  EXPECT_THROW(world.start(), std::invalid_argument);
}

// A master keeps track of its chunkservers: once its probe finds one stopped, new write locks (and
// reads) name the others only, and the chunkserver list marks it disconnected, until it is back.
// Write locks keep others out for the world's lock time on the masters' clock.
TEST(TestWorldChunkserverStateTest, AStoppedChunkserverIsLeftOutOfNewLocations) {
  constexpr milliseconds kPeriod{1000};
  ManualClock clock;
  TestWorldOptions options;
  options.master.heartbeatPeriod = milliseconds(0);
  options.master.clock = &clock;
  options.chunkservers = 3;
  options.chunkserverProbePeriod = kPeriod;
  options.chunkLockTime = milliseconds(30000);
  TestWorld world(options);
  world.start();
  const std::vector<uint16_t> all{world.chunkserver(0).port(), world.chunkserver(1).port(),
                                  world.chunkserver(2).port()};
  RawClient client(world.entryPort());
  uint32_t messageId = 0x70;
  // The ports a new chunk's write lock names, asked over the wire as a client does.
  auto lockedPorts = [&](const std::string& name) {
    uint32_t inode = 0;
    EXPECT_EQ(world.files().create(1, name, 'f', 0644, 0, 0, inode), ns_status::kOk);
    WireWriter request;
    request.u32(++messageId).u32(inode).u32(0).u32(0);
    std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(1434, 0, request), kWait);
    std::vector<uint16_t> ports;
    if (!reply || reply->packetVersion() != 1) return ports;
    WireReader in = reply->fields();
    in.u32();
    in.u64();
    in.u64();
    in.u32();
    in.u32();
    for (uint32_t n = in.u32(); n > 0; --n) {
      in.u32();
      ports.push_back(in.u16());
      in.u8();
    }
    return ports;
  };
  auto listedVersion = [&](size_t i) { return world.master()->options().chunkservers.at(i).version; };
  EXPECT_EQ(lockedPorts("a"), all);

  world.chunkserver(1).stop();
  // Before the probe the masters still list it, but the new chunk could not be made there.
  EXPECT_EQ(lockedPorts("b"), (std::vector<uint16_t>{all[0], all[2]}));
  EXPECT_EQ(listedVersion(1).major, kTestbedProtocolVersion.major);
  clock.advance(kPeriod);
  ASSERT_TRUE(world.waitForProbeRounds(1, kWait));
  EXPECT_EQ(lockedPorts("c"), (std::vector<uint16_t>{all[0], all[2]}));
  EXPECT_EQ(listedVersion(1).major, 256);
  EXPECT_EQ(listedVersion(0).major, kTestbedProtocolVersion.major);

  world.chunkserver(1).start();
  clock.advance(kPeriod);
  ASSERT_TRUE(world.waitForProbeRounds(2, kWait));
  EXPECT_EQ(lockedPorts("d"), all);
  EXPECT_EQ(listedVersion(1).major, kTestbedProtocolVersion.major);

  // Told directly, as a cluster's control does when it stops a server.
  world.setChunkserverAvailable(all[2], false);
  EXPECT_EQ(lockedPorts("e"), (std::vector<uint16_t>{all[0], all[1]}));

  // "a" was locked over the wire at the start and never ended: its lock keeps others out until the
  // lock time has passed on the masters' clock.
  uint32_t a = 0;
  ASSERT_EQ(world.files().lookup(1, "a", false, a), ns_status::kOk);
  uint64_t length = 0;
  NodeChunk chunk;
  EXPECT_EQ(world.files().writeChunk(a, 0, 0, length, chunk), ns_status::kChunkLocked);
  clock.advance(milliseconds(30000) - 2 * kPeriod);
  EXPECT_EQ(world.files().writeChunk(a, 0, 0, length, chunk), ns_status::kOk);
}

// Three chunkservers and one file of one block, a standard copy on chunkservers 0 ("good") and 1
// ("away"), whose new versions make their parts at once. The helpers that assert fatally are called
// under ASSERT_NO_FATAL_FAILURE.
struct TwoCopiesWorld {
  static TestWorldOptions options() {
    TestWorldOptions options;
    options.master.heartbeatPeriod = milliseconds(0);
    options.chunkservers = 3;
    options.partsAtNewLocations = true;
    return options;
  }
  TwoCopiesWorld() : world(options()) {}
  // Starts the world and creates the file, its bytes made from `seed`.
  void start(uint8_t seed) {
    world.start();
    file = world.createFile("f", ChunkContents::generateBytes(kChunkserverBlockSize, seed),
                            {TestWorld::standardCopies({0, 1})});
    uint64_t length = 0;
    ASSERT_EQ(files.readChunk(file, 0, length, chunk), ns_status::kOk);
  }
  // The versions of the file's chunk that a server holds, and the ports the namespace names for it.
  std::vector<uint32_t> versionsAt(TestChunkserver& server) const {
    std::vector<uint32_t> versions;
    for (const auto& [chunkId, version] : server.heldChunks()) {
      if (chunkId == chunk.chunkId) versions.push_back(version);
    }
    return versions;
  }
  bool holds(TestChunkserver& server, uint32_t version) const {
    const std::vector<uint32_t> versions = versionsAt(server);
    return std::count(versions.begin(), versions.end(), version) == 1;
  }
  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> result;
    for (const NodeChunkLocation& l : files.chunkLocations(chunk.chunkId)) result.push_back(l.port);
    return result;
  }
  // The next version of the chunk, written whole at the good server alone.
  void overwrite() {
    uint64_t length = 0;
    ASSERT_EQ(files.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
    ASSERT_EQ(files.writeChunkEnd(chunk.chunkId, file, chunk.lockId, kChunkserverBlockSize), ns_status::kOk);
  }

  // The servers are there once the world has started.
  TestChunkserver& good() { return world.chunkserver(0); }
  TestChunkserver& away() { return world.chunkserver(1); }

  TestWorld world;
  TestNamespace& files = world.files();
  uint32_t file = 0;
  NodeChunk chunk;
};

// A chunkserver that misses a version of a chunk (stopped, or silent behind the masters' back) is
// told nothing while away: it keeps its old part, which no later version is made from, and it is
// no location of the chunk. Back, it drops the old part and gets a copy of the current one from a
// server that holds it.
TEST(TestWorldVersionsTest, AServerThatMissedAVersionDropsItsPartAndGetsACopy) {
  constexpr uint32_t kBlock = kChunkserverBlockSize;
  struct Case {
    const char* name;
    bool stopped;  // else silent
  };
  const Case cases[] = {{"stopped", true}, {"silent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoCopiesWorld two;
    ASSERT_NO_FATAL_FAILURE(two.start(1));
    TestWorld& world = two.world;
    TestNamespace& files = two.files;
    TestChunkserver& good = two.good();
    TestChunkserver& away = two.away();
    NodeChunk& chunk = two.chunk;
    const uint32_t file = two.file;
    uint64_t length = 0;
    const uint32_t old = chunk.version;

    if (c.stopped) {
      away.stop();
      world.setChunkserverAvailable(away.port(), false);
    } else {
      away.setSilent(true);
    }
    // An overwrite reaches the good server alone.
    ASSERT_EQ(files.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
    ASSERT_EQ(chunk.version, old + 1);
    const std::vector<uint8_t> written = ChunkContents::generateBytes(kBlock, 2);
    const PartKey current{chunk.chunkId, chunk.version, ChunkPart().hash()};
    good.parts().write(current, 0, 0, written.data(), kBlock, crc32cOf(written.data(), kBlock));
    ASSERT_EQ(files.writeChunkEnd(chunk.chunkId, file, chunk.lockId, kBlock), ns_status::kOk);
    EXPECT_TRUE(two.holds(away, old));
    EXPECT_FALSE(two.holds(away, old + 1));
    EXPECT_EQ(two.ports(), std::vector<uint16_t>{good.port()});
    // The next version is not made from the old part.
    ASSERT_NO_FATAL_FAILURE(two.overwrite());
    EXPECT_FALSE(two.holds(away, chunk.version));
    EXPECT_EQ(two.ports(), std::vector<uint16_t>{good.port()});

    if (c.stopped) {
      away.start();
      world.setChunkserverAvailable(away.port(), true);
    } else {
      away.setSilent(false);
      world.chunkserverReturned(away.port());
    }
    EXPECT_FALSE(two.holds(away, old));
    EXPECT_TRUE(two.holds(away, chunk.version));
    EXPECT_EQ(two.ports(), (std::vector<uint16_t>{good.port(), away.port()}));
    std::vector<uint8_t> block(kBlock);
    uint32_t crc = 0;
    ASSERT_TRUE(away.parts().read(PartKey{chunk.chunkId, chunk.version, ChunkPart().hash()}, 0, block.data(), crc));
    EXPECT_EQ(block, written);
  }
}

// While replication is held, a server back from a stop still drops the version it missed, but gets
// no copy of the current one, neither at its return nor in a replication round, so that it holds
// nothing of the chunk; released, the next round copies it.
TEST(TestWorldVersionsTest, HeldReplicationMakesNoCopyUntilReleased) {
  TwoCopiesWorld two;
  ASSERT_NO_FATAL_FAILURE(two.start(3));
  TestWorld& world = two.world;
  world.holdReplication(true);
  EXPECT_TRUE(world.replicationHeld());
  two.away().stop();
  world.setChunkserverAvailable(two.away().port(), false);
  ASSERT_NO_FATAL_FAILURE(two.overwrite());
  two.away().start();
  world.setChunkserverAvailable(two.away().port(), true);
  world.replicate();
  EXPECT_EQ(two.versionsAt(two.away()), std::vector<uint32_t>{}) << "the missed version stays, or a copy was made";
  EXPECT_EQ(two.versionsAt(two.good()), std::vector<uint32_t>{two.chunk.version});
  EXPECT_EQ(two.ports(), std::vector<uint16_t>{two.good().port()});

  world.holdReplication(false);
  EXPECT_FALSE(world.replicationHeld());
  world.replicate();
  EXPECT_EQ(two.versionsAt(two.away()), std::vector<uint32_t>{two.chunk.version});
  EXPECT_EQ(two.ports(), (std::vector<uint16_t>{two.good().port(), two.away().port()}));
}

// A snapshot of a file reads as the file: its chunks are the source's, which the chunkservers hold.
// When the source is written afterwards, the chunkservers get a copy of the chunk for it and the
// snapshot keeps reading the old bytes.
TEST(TestWorldSnapshotTest, ASnapshotReadsAsItsSource) {
  constexpr uint32_t kBlock = kChunkserverBlockSize;
  TestWorldOptions options;
  options.master.heartbeatPeriod = milliseconds(0);
  options.chunkservers = 3;
  TestWorld world(options);
  world.start();
  const std::vector<uint8_t> contents = ChunkContents::generateBytes(2 * kBlock + 17, 5);
  const uint32_t source = world.createFile("source", contents, {TestWorld::standardCopies({0, 2})});
  ASSERT_EQ(world.files().snapshot(source, 1, "copy", false), ns_status::kOk);
  uint32_t copy = 0;
  ASSERT_EQ(world.files().lookup(1, "copy", false, copy), ns_status::kOk);

  RawClient master(world.entryPort());
  auto locate = [&](uint32_t inode, uint64_t& chunkId, uint32_t& version, std::vector<uint16_t>& ports) {
    WireWriter request;
    request.u32(9).u32(inode).u32(0);
    std::optional<TestbedPacket> reply = master.exchange(TestbedPacket::make(1432, 0, request), kWait);
    ASSERT_TRUE(reply && reply->packetVersion() == 1);
    WireReader in = reply->fields();
    in.u32();
    EXPECT_EQ(in.u64(), contents.size());
    chunkId = in.u64();
    version = in.u32();
    ports.clear();
    for (uint32_t n = in.u32(); n > 0; --n) {
      in.u32();
      ports.push_back(in.u16());
      in.u8();
    }
  };
  auto readBlock = [&](uint16_t port, uint64_t id, uint32_t version, uint32_t block) {
    RawClient client(port);
    client.send(chunkReadPacket(ChunkReadRequest{id, version, ChunkPart(), block * kBlock, kBlock, 2}));
    std::optional<TestbedPacket> reply = client.receive(kWait);
    if (!reply || reply->type != 1202) return std::vector<uint8_t>{};
    return std::vector<uint8_t>(reply->data.begin() + 28, reply->data.end());
  };
  auto expectContents = [&](uint16_t port, uint64_t id, uint32_t version) {
    for (uint32_t b = 0; b < 3; ++b) {
      std::vector<uint8_t> expected(kBlock, 0);
      for (size_t i = 0; i < kBlock && b * kBlock + i < contents.size(); ++i) expected[i] = contents[b * kBlock + i];
      EXPECT_EQ(readBlock(port, id, version, b), expected) << "block " << b << " at " << port;
    }
  };
  uint64_t copyId = 0, sourceId = 0;
  uint32_t copyVersion = 0, sourceVersion = 0;
  std::vector<uint16_t> copyPorts, sourcePorts;
  locate(copy, copyId, copyVersion, copyPorts);
  locate(source, sourceId, sourceVersion, sourcePorts);
  EXPECT_EQ(copyId, sourceId);
  ASSERT_EQ(copyPorts, (std::vector<uint16_t>{world.chunkserver(0).port(), world.chunkserver(2).port()}));
  for (uint16_t port : copyPorts) expectContents(port, copyId, copyVersion);

  // The source is locked for writing: it gets a chunk of its own, a copy made at the same servers
  // (and from it the lock's new version).
  uint64_t length = 0;
  NodeChunk locked;
  ASSERT_EQ(world.files().writeChunk(source, 0, 0, length, locked), ns_status::kOk);
  EXPECT_NE(locked.chunkId, copyId);
  std::vector<uint16_t> lockedPorts;
  for (const NodeChunkLocation& location : world.files().chunkLocations(locked.chunkId)) {
    lockedPorts.push_back(location.port);
  }
  EXPECT_EQ(lockedPorts, copyPorts);
  for (uint16_t port : copyPorts) expectContents(port, locked.chunkId, locked.version);
  locate(copy, copyId, copyVersion, copyPorts);
  EXPECT_EQ(copyId, sourceId);
  for (uint16_t port : copyPorts) expectContents(port, copyId, copyVersion);

  // The source gone, the snapshot still reads.
  ASSERT_EQ(world.files().unlink(1, "source", false), ns_status::kOk);
  locate(copy, copyId, copyVersion, copyPorts);
  EXPECT_EQ(copyPorts.size(), 2u);
  for (uint16_t port : copyPorts) expectContents(port, copyId, copyVersion);
}

// A world with a directory keeps what is written to its chunkservers there: a new version of a
// chunk carries the old bytes and frees the old version, a truncated or deleted file frees its
// chunks on every chunkserver, and a world started again over the directory finds the rest.
class TestWorldDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "test-world-data-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    options_.chunkservers = 2;
    options_.dataDir = dir_;
    options_.master.heartbeatPeriod = milliseconds(0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Locks chunk `index` of the file, writes `blocks` (block -> bytes at offset 100) down the chain
  // of both chunkservers and ends the lock; the chunk as the master has it.
  NodeChunk write(TestWorld& world, uint32_t inode, uint32_t index,
                  const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& blocks) {
    uint64_t length = 0;
    NodeChunk chunk;
    EXPECT_EQ(world.files().writeChunk(inode, index, 0, length, chunk), ns_status::kOk);
    RawClient client(world.chunkserver(1).port());
    client.send(writeInitPacket(WriteInitRequest{
        chunk.chunkId, chunk.version, ChunkPart(), {{TestChunkserver::kIp, world.chunkserver(0).port()}}}));
    uint32_t writeId = 0;
    for (const auto& [block, bytes] : blocks) {
      WireWriter body;
      body.u64(chunk.chunkId).u32(++writeId).u16(block).u32(100).u32(static_cast<uint32_t>(bytes.size()));
      body.u32(2).u32(crc32cOf(bytes.data(), bytes.size())).raw(bytes);
      client.send(TestbedPacket::make(chunk_message::kWriteData, chunk_message::kWriteDataVersion, body));
    }
    for (uint32_t id = 0; id <= writeId; ++id) {
      std::optional<TestbedPacket> status = client.receive(kWait);
      EXPECT_TRUE(status && status->type == chunk_message::kWriteStatus && status->data.back() == 0) << id;
    }
    const size_t ends = world.chunkserver(0).writes().ends().size();
    client.send(writeEndPacket(chunk.chunkId));
    EXPECT_TRUE(world.chunkserver(0).writes().waitForEnds(ends + 1, kWait));
    EXPECT_EQ(world.files().writeChunkEnd(chunk.chunkId, inode, chunk.lockId, (index + 1) * world.files().chunkSize()),
              ns_status::kOk);
    return chunk;
  }

  // Bytes the files of chunkserver i's directory take, and how many there are.
  uint64_t allocated(size_t i, size_t& files) const {
    uint64_t bytes = 0;
    files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/chunkserver-" + std::to_string(i))) {
      struct stat status {};
      if (::stat(entry.path().c_str(), &status) != 0) continue;
      bytes += static_cast<uint64_t>(status.st_blocks) * 512;
      ++files;
    }
    return bytes;
  }

  static std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed * 13 + 5 * i);
    return bytes;
  }

  std::string dir_;
  TestWorldOptions options_;
};

TEST_F(TestWorldDataTest, ChunkPartsFollowTheFilesThroughVersionsTruncationDeletionAndARestart) {
  const std::vector<uint8_t> first = bytesOf(65000, 1);
  const std::vector<uint8_t> patch = bytesOf(300, 2);
  const std::vector<uint8_t> second = bytesOf(40000, 3);
  std::vector<uint8_t> expected(65536, 0);
  std::copy(first.begin(), first.end(), expected.begin() + 100);
  std::copy(patch.begin(), patch.end(), expected.begin() + 100);
  NodeChunk kept;
  {
    TestWorld world(options_);
    world.start();
    uint32_t inode = 0;
    uint32_t doomed = 0;
    ASSERT_EQ(world.files().create(1, "kept", 'f', 0644, 0, 0, inode), ns_status::kOk);
    ASSERT_EQ(world.files().create(1, "doomed", 'f', 0644, 0, 0, doomed), ns_status::kOk);
    const NodeChunk old = write(world, inode, 0, {{3, first}});
    const NodeChunk cut = write(world, inode, 1, {{0, second}, {1, second}});
    const NodeChunk gone = write(world, doomed, 0, {{5, second}});
    size_t files = 0;
    const uint64_t before = allocated(0, files);
    EXPECT_EQ(files, 3u);
    EXPECT_GE(before, 4u * 40000);

    // A new version: the old bytes under the patch, the old version freed.
    kept = write(world, inode, 0, {{3, patch}});
    ASSERT_EQ(kept.version, old.version + 1);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const std::vector<PartKey> only = {PartKey{kept.chunkId, kept.version, ChunkPart().hash()}};
      EXPECT_EQ(world.chunkserver(i).parts().parts(kept.chunkId), only);
      EXPECT_EQ(world.chunkserver(i).writes().block(kept.chunkId, ChunkPart(), 3), expected);
    }

    // Truncated to its first chunk, and deleted: their chunks go everywhere.
    uint64_t oldLength = 0;
    uint32_t lockId = 0;
    ASSERT_EQ(world.files().truncate(inode, world.files().chunkSize(), oldLength, lockId), ns_status::kOk);
    ASSERT_EQ(world.files().unlink(1, "doomed", false), ns_status::kOk);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(world.chunkserver(i).parts().parts(cut.chunkId).empty());
      EXPECT_TRUE(world.chunkserver(i).parts().parts(gone.chunkId).empty());
      EXPECT_EQ(world.files().chunkReferences(cut.chunkId, cut.version), 0u);
    }
    EXPECT_LT(allocated(0, files), before - 3u * 40000);
    EXPECT_EQ(files, 1u);
  }
  // Started again over the directory: the parts are where they were.
  TestWorld again(options_);
  again.start();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(again.chunkserver(i).parts().holds(PartKey{kept.chunkId, kept.version, ChunkPart().hash()}));
    RawClient client(again.chunkserver(i).port());
    client.send(chunkReadPacket(ChunkReadRequest{kept.chunkId, kept.version, ChunkPart(), 3 * 65536, 65536, 2}));
    std::optional<TestbedPacket> data = client.receive(kWait);
    ASSERT_TRUE(data && data->type == chunk_message::kReadData);
    EXPECT_EQ(std::vector<uint8_t>(data->data.end() - 65536, data->data.end()), expected);
    EXPECT_EQ(WireReader(data->data.data() + 24, 4).u32(), crc32cOf(expected.data(), expected.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TestWorldTest,
                         ::testing::Values(WorldCase{"single", 1, true},
                                           WorldCase{"cluster", 3, true},
                                           WorldCase{"clusterWithoutAdvertiser", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace qar::testbed
