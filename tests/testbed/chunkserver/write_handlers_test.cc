// The test chunkserver's write protocol against a raw client: statuses, what is stored and served
// back to reads, what is refused, the end of a session, sink mode.
#include "testbed/chunkserver/write_handlers.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qar_common/core/manual_clock.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "testbed/engine/raw_client.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};
constexpr uint64_t kChunk = 0x2122232425262728;
constexpr uint32_t kVersion = 0x31323334;

TestbedPacket writeData(uint32_t writeId, uint16_t blockInPart, uint32_t offset, const std::vector<uint8_t>& bytes,
                        uint32_t crc) {
  WireWriter body;
  body.u64(kChunk).u32(writeId).u16(blockInPart).u32(offset).u32(static_cast<uint32_t>(bytes.size())).u32(2).u32(crc);
  body.raw(bytes);
  return TestbedPacket::make(chunk_message::kWriteData, chunk_message::kWriteDataVersion, body);
}
TestbedPacket writeData(uint32_t writeId, uint16_t blockInPart, uint32_t offset, const std::vector<uint8_t>& bytes) {
  return writeData(writeId, blockInPart, offset, bytes, crc32cOf(bytes.data(), bytes.size()));
}

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 3 * i);
  return bytes;
}

// The status the server sends next, as (write id, status); {0xFFFFFFFF, 0xFF} when none came.
std::pair<uint32_t, uint8_t> nextStatus(RawClient& client) {
  std::optional<TestbedPacket> packet = client.receive(kWait);
  if (!packet || packet->type != chunk_message::kWriteStatus || packet->data.size() != 17) return {0xFFFFFFFF, 0xFF};
  WireReader in = packet->fields();
  EXPECT_EQ(kChunk, in.u64());
  const uint32_t id = in.u32();
  return {id, in.u8()};
}

class WriteHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }

  // A session of part_ whose one write (id 1) puts `bytes` at the start of `block`.
  void writeOneBlock(RawClient& client, uint16_t block, const std::vector<uint8_t>& bytes) {
    client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part_, {}}));
    EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
    client.send(writeData(1, block, 0, bytes));
    EXPECT_EQ(std::make_pair(1u, uint8_t{0}), nextStatus(client));
  }

  const ChunkPart part_ = ChunkPart::getDataChunkPart(5, 3);
  TestChunkserver server_;
};

TEST_F(WriteHandlersTest, CrcOfTheCheckString) {
  const std::string check = "123456789";
  EXPECT_EQ(0xE3069283u, crc32cOf(reinterpret_cast<const uint8_t*>(check.data()), check.size()));
}

TEST_F(WriteHandlersTest, SessionStoresCheckedWritesAndReadsServeThemWithZerosElsewhere) {
  RawClient client(server_.port());
  client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part_, {}}));
  EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));

  const std::vector<uint8_t> first = bytesOf(1000, 7);
  const std::vector<uint8_t> second = bytesOf(300, 90);
  struct Row {
    std::string name;
    TestbedPacket packet;
    uint8_t status;
  };
  const std::vector<Row> rows = {
      {"stored", writeData(1, 4, 500, first), 0},
      {"overlapping, later wins", writeData(2, 4, 1200, second), 0},
      {"CRC mismatch", writeData(3, 4, 0, first, 0x12345678), 29},
      {"past the block's end", writeData(4, 4, 65'000, first), 25},
      {"whole block at block 6", writeData(5, 6, 0, bytesOf(65'536, 1)), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client.send(row.packet);
    const uint32_t id = static_cast<uint32_t>(&row - rows.data()) + 1;
    EXPECT_EQ(std::make_pair(id, row.status), nextStatus(client));
  }
  EXPECT_EQ(1u, server_.writes().crcMismatches());
  ASSERT_EQ(5u, server_.writes().writes().size());
  EXPECT_FALSE(server_.writes().writes()[2].crcMatches);

  std::vector<uint8_t> expected(kChunkserverBlockSize, 0);
  std::copy(first.begin(), first.end(), expected.begin() + 500);
  std::copy(second.begin(), second.end(), expected.begin() + 1200);
  EXPECT_EQ(expected, server_.writes().block(kChunk, part_, 4));
  EXPECT_FALSE(server_.writes().holds(kChunk, part_, 5));

  // The end message gets no reply and leaves the connection open for reads. A version the server
  // does not hold is refused, never answered with the bytes of the version it holds.
  client.send(writeEndPacket(kChunk));
  ASSERT_TRUE(server_.writes().waitForEnds(1, kWait));
  for (uint32_t other : {kVersion - 1, kVersion + 1}) {
    client.send(chunkReadPacket(ChunkReadRequest{kChunk, other, part_, 4 * kChunkserverBlockSize,
                                                 2 * kChunkserverBlockSize, 2}));
    std::optional<TestbedPacket> refused = client.receive(kWait);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(chunkReadStatusPacket(kChunk, 19).data, refused->data) << other;
  }
  client.send(chunkReadPacket(ChunkReadRequest{kChunk, kVersion, part_, 4 * kChunkserverBlockSize,
                                               2 * kChunkserverBlockSize, 2}));
  for (uint32_t block : {4u, 5u}) {
    std::optional<TestbedPacket> data = client.receive(kWait);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(chunk_message::kReadData, data->type);
    ASSERT_EQ(chunk_message::kReadDataLength, data->data.size());
    const std::vector<uint8_t> bytes(data->data.begin() + 28, data->data.end());
    EXPECT_EQ(block == 4 ? expected : std::vector<uint8_t>(kChunkserverBlockSize, 0), bytes) << block;
    WireReader in = data->fields();
    in.u64();
    EXPECT_EQ(block * kChunkserverBlockSize, in.u32());
    in.u32();
    in.u32();
    EXPECT_EQ(crc32cOf(bytes.data(), bytes.size()), in.u32());
  }
  std::optional<TestbedPacket> status = client.receive(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(chunkReadStatusPacket(kChunk, 0).data, status->data);
  EXPECT_EQ(std::vector<uint32_t>{kVersion}, server_.writes().versions(kChunk));
}

// A read of a written part that reaches past the chunk's 1,024 blocks is refused by its status,
// without gathering blocks for the range the request names.
TEST_F(WriteHandlersTest, ReadsOfAWrittenPartPastTheChunkAreRefused) {
  RawClient client(server_.port());
  writeOneBlock(client, 1023, bytesOf(100, 4));
  const struct {
    uint32_t firstBlock, blocks;
    uint8_t status;
  } rows[] = {{1024, 1, 25}, {1023, 2, 24}, {1, 0xFFFF, 24}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.firstBlock) + " + " + std::to_string(row.blocks));
    client.send(chunkReadPacket(ChunkReadRequest{kChunk, kVersion, part_, row.firstBlock * kChunkserverBlockSize,
                                                 row.blocks * kChunkserverBlockSize, 2}));
    std::optional<TestbedPacket> answer = client.receive(kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(chunkReadStatusPacket(kChunk, row.status).bytes(), answer->bytes());
  }
}

// Each block of a written part goes out in one send, the last with the status that ends its
// request: a reader is woken once per block, not once more for the status.
TEST_F(WriteHandlersTest, ReadsOfAWrittenPartSendTheStatusWithTheLastBlock) {
  RawClient client(server_.port());
  writeOneBlock(client, 7, bytesOf(700, 5));
  const struct {
    const char* name;
    uint32_t firstBlock, blocks;
    uint64_t sends;
  } rows[] = {{"one block", 7, 1, 1}, {"three blocks", 6, 3, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t before = server_.sends();
    client.send(chunkReadPacket(ChunkReadRequest{kChunk, kVersion, part_, row.firstBlock * kChunkserverBlockSize,
                                                 row.blocks * kChunkserverBlockSize, 2}));
    for (uint32_t b = row.firstBlock; b < row.firstBlock + row.blocks; ++b) {
      std::optional<TestbedPacket> data = client.receive(kWait);
      ASSERT_TRUE(data.has_value());
      ASSERT_EQ(chunk_message::kReadData, data->type);
      WireReader in = data->fields();
      in.u64();
      EXPECT_EQ(b * kChunkserverBlockSize, in.u32());
    }
    std::optional<TestbedPacket> status = client.receive(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(chunkReadStatusPacket(kChunk, 0).bytes(), status->bytes());
    EXPECT_EQ(row.sends, server_.sends() - before);
  }
}

// The read faults act on the blocks of written parts as on those a test put: two reads of one
// written block, the first under a fault.
TEST_F(WriteHandlersTest, ReadFaultsActOnWrittenParts) {
  RawClient client(server_.port());
  writeOneBlock(client, 7, bytesOf(700, 6));
  const TestbedPacket read = chunkReadPacket(
      ChunkReadRequest{kChunk, kVersion, part_, 7 * kChunkserverBlockSize, kChunkserverBlockSize, 2});
  client.send(read);
  std::optional<TestbedPacket> clean = client.receive(kWait);
  ASSERT_TRUE(clean.has_value());
  const std::vector<uint8_t> ok = chunkReadStatusPacket(kChunk, 0).bytes();
  ASSERT_EQ(ok, client.receive(kWait).value_or(TestbedPacket()).bytes());
  TestbedPacket flipped = *clean;
  flipped.data.at(27) ^= 1;  // the CRC's lowest bit (version, id, offset, size, polynomial before it)
  const std::vector<uint8_t> refused = chunkReadStatusPacket(kChunk, 5).bytes();
  const struct {
    const char* name;
    ChunkFault fault;
    std::vector<std::vector<uint8_t>> expected;
  } rows[] = {
      {"crc bit flip", ChunkFault::crcBitFlip(), {flipped.bytes(), ok, clean->bytes(), ok}},
      {"status in place of the block", ChunkFault::statusInsteadOfBlock(5), {refused, clean->bytes(), ok}},
      {"no status", ChunkFault::noStatus(), {clean->bytes(), clean->bytes(), ok}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.addFault(row.fault, nullptr, 1);
    client.send(read);
    client.send(read);
    for (const std::vector<uint8_t>& expected : row.expected) {
      std::optional<TestbedPacket> got = client.receive(kWait);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(expected, got->bytes());
    }
  }
}

// A block of a session whose version the chunk moved past (the master had the server make the next
// version for a renewed lock, and then free the old one) is refused, also when it is the session's
// first: stored, it would make the old version again beside the new one.
TEST_F(WriteHandlersTest, BlocksOfAVersionTheChunkMovedPastAreRefused) {
  constexpr uint8_t kWrongVersion = 19;
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "after a block was stored" : "as the session's first block");
    const uint64_t chunk = kChunk;
    RawClient client(server_.port());
    client.send(writeInitPacket(WriteInitRequest{chunk, kVersion, part_, {}}));
    EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
    if (stored) {
      client.send(writeData(1, 0, 0, bytesOf(100, 3)));
      EXPECT_EQ(std::make_pair(1u, uint8_t{0}), nextStatus(client));
    } else {
      // Another session made the part, then the chunk moved on.
      writeOneBlock(*std::make_unique<RawClient>(server_.port()), 0, bytesOf(100, 4));
    }
    ASSERT_TRUE(server_.newChunkVersion(chunk, kVersion, kVersion + 1, part_));
    server_.releaseChunk(chunk, kVersion);
    client.send(writeData(2, 1, 0, bytesOf(100, 5)));
    EXPECT_EQ(std::make_pair(2u, kWrongVersion), nextStatus(client));
    std::vector<std::pair<uint64_t, uint32_t>> versions;
    for (const auto& [id, version] : server_.heldChunks()) {
      if (id == chunk) versions.emplace_back(id, version);
    }
    EXPECT_EQ(versions, (std::vector<std::pair<uint64_t, uint32_t>>{{chunk, kVersion + 1}}));
    server_.releaseChunk(chunk, kVersion + 1);
  }
}

TEST_F(WriteHandlersTest, SinkModeChecksAndAnswersButKeepsNothing) {
  server_.writes().setSink(true);
  RawClient client(server_.port());
  client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part_, {}}));
  EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
  client.send(writeData(1, 2, 0, bytesOf(4096, 3)));
  EXPECT_EQ(std::make_pair(1u, uint8_t{0}), nextStatus(client));
  client.send(writeData(2, 2, 0, bytesOf(4096, 3), 1));
  EXPECT_EQ(std::make_pair(2u, uint8_t{29}), nextStatus(client));
  EXPECT_FALSE(server_.writes().holds(kChunk, part_, 2));
  EXPECT_EQ(2u, server_.writes().writes().size());
}

TEST_F(WriteHandlersTest, DataBeforeAnInitIsAProtocolError) {
  RawClient client(server_.port());
  client.send(writeData(1, 0, 0, bytesOf(10, 1)));
  EXPECT_TRUE(client.waitForClose(kWait));
  ASSERT_EQ(1u, server_.server().protocolErrors().size());
  EXPECT_NE(std::string::npos, server_.server().protocolErrors()[0].find("before cltocs::writeInit"));
}

// A holder in a chain answers each write only after the next holder's status, and passes that
// status on when it is an error; the own store happens either way.
TEST_F(WriteHandlersTest, ChainAnswersEachWriteWithTheNextHoldersStatus) {
  TestChunkserver next;
  next.start();
  next.writes().addFault(WriteFault::error(21), onWriteId(2));
  RawClient client(server_.port());
  client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part_, {{TestChunkserver::kIp, next.port()}}}));
  EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
  client.send(writeData(1, 3, 10, bytesOf(500, 1)));
  EXPECT_EQ(std::make_pair(1u, uint8_t{0}), nextStatus(client));
  EXPECT_TRUE(next.writes().holds(kChunk, part_, 3));
  client.send(writeData(2, 4, 0, bytesOf(600, 2)));
  EXPECT_EQ(std::make_pair(2u, uint8_t{21}), nextStatus(client));
  EXPECT_TRUE(server_.writes().holds(kChunk, part_, 4));
  ASSERT_EQ(2u, next.writes().statuses().size() - 1);  // its init's and two writes'
  EXPECT_EQ(21, next.writes().statuses().back().status);
}

// Down a chain of three, each holder passes block i + 1 on while block i's status is outstanding,
// and the client still gets every status in order: the last holder's refusal for its block, the
// others' successes.
TEST_F(WriteHandlersTest, ChainForwardsBlocksWhileStatusesAreOutstandingAndAnswersInOrder) {
  ManualClock clock;
  TestChunkserverOptions lastOptions;
  lastOptions.clock = &clock;
  TestChunkserver last(lastOptions);
  TestChunkserver middle;
  last.start();
  middle.start();
  last.writes().addFault(WriteFault::delayed(milliseconds(1000)), onWriteId(1));
  last.writes().addFault(WriteFault::error(21), onWriteId(3));
  RawClient client(server_.port());
  client.send(writeInitPacket(WriteInitRequest{
      kChunk, kVersion, part_, {{TestChunkserver::kIp, last.port()}, {TestChunkserver::kIp, middle.port()}}}));
  EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
  constexpr uint32_t kWrites = 4;
  for (uint32_t id = 1; id <= kWrites; ++id) {
    client.send(writeData(id, static_cast<uint16_t>(10 + id), 100 * id, bytesOf(2000, static_cast<uint8_t>(id))));
  }
  // The last holder sits on the first status; every write has reached the first two holders anyway.
  ASSERT_TRUE(clock.waitForBlocked(1));
  ASSERT_TRUE(server_.writes().waitForWrites(kWrites, kWait));
  ASSERT_TRUE(middle.writes().waitForWrites(kWrites, kWait));
  EXPECT_EQ(1u, server_.writes().statuses().size());  // the init's alone
  clock.advance(milliseconds(1000));
  for (uint32_t id = 1; id <= kWrites; ++id) {
    EXPECT_EQ(std::make_pair(id, uint8_t{id == 3 ? uint8_t{21} : uint8_t{0}}), nextStatus(client));
  }
  for (TestChunkserver* holder : {&server_, &middle, &last}) {
    for (uint32_t id = 1; id <= kWrites; ++id) {
      const std::vector<uint8_t> stored = holder->writes().block(kChunk, part_, 10 + id);
      const std::vector<uint8_t> sent = bytesOf(2000, static_cast<uint8_t>(id));
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), stored.begin() + 100 * id)) << holder->port() << " " << id;
    }
  }
}

// Writes and the end that arrive in one segment are read in one go, so the socket shows nothing
// more while they wait: a holder whose first status down the chain is held still takes every one
// of them at once, then answers them in order and ends the session down the chain.
TEST_F(WriteHandlersTest, WritesThatArriveTogetherArePassedOnWhileTheFirstStatusIsHeld) {
  ManualClock clock;
  TestChunkserverOptions lastOptions;
  lastOptions.clock = &clock;
  TestChunkserver last(lastOptions);
  last.start();
  last.writes().addFault(WriteFault::delayed(milliseconds(1000)), onWriteId(1));
  RawClient client(server_.port());
  client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part_, {{TestChunkserver::kIp, last.port()}}}));
  EXPECT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(client));
  constexpr uint32_t kWrites = 3;
  std::vector<uint8_t> together;
  for (uint32_t id = 1; id <= kWrites; ++id) {
    const std::vector<uint8_t> packet = writeData(id, static_cast<uint16_t>(20 + id), 7 * id, bytesOf(100, static_cast<uint8_t>(40 * id))).bytes();
    together.insert(together.end(), packet.begin(), packet.end());
  }
  const std::vector<uint8_t> end = writeEndPacket(kChunk).bytes();
  together.insert(together.end(), end.begin(), end.end());
  client.sendBytes(together);

  // The last holder sits on the first status (and so reads nothing more); the first one took every
  // write and the end anyway.
  ASSERT_TRUE(clock.waitForBlocked(1));
  ASSERT_TRUE(server_.writes().waitForWrites(kWrites, kWait));
  ASSERT_TRUE(server_.writes().waitForEnds(1, kWait));
  EXPECT_EQ(1u, server_.writes().statuses().size());  // the init's alone
  EXPECT_TRUE(last.writes().ends().empty());           // it follows the statuses
  clock.advance(milliseconds(1000));
  for (uint32_t id = 1; id <= kWrites; ++id) EXPECT_EQ(std::make_pair(id, uint8_t{0}), nextStatus(client));
  ASSERT_TRUE(last.writes().waitForEnds(1, kWait));
  for (TestChunkserver* holder : {&server_, &last}) {
    for (uint32_t id = 1; id <= kWrites; ++id) {
      const std::vector<uint8_t> stored = holder->writes().block(kChunk, part_, 20 + id);
      const std::vector<uint8_t> sent = bytesOf(100, static_cast<uint8_t>(40 * id));
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), stored.begin() + 7 * id)) << holder->port() << " " << id;
    }
  }
}

// Statuses the next holder sends close together may go to the client in one send; a rule on one of
// them still leaves the ones before it as they were: all of them sent, in order, before the rule
// acts (a close, a status never sent).
TEST(WriteHandlersChainRuleTest, ARuleOnOneStatusLeavesTheStatusesBeforeItAsTheyWere) {
  struct Case {
    const char* name;
    WriteFault fault;
    std::vector<uint32_t> answered;  // write ids the client gets a status for, in order
    bool closes;
  };
  const std::vector<Case> cases = {
      {"closed instead of the fourth", WriteFault::close(), {1, 2, 3}, true},
      {"the fourth never sent", WriteFault::noStatus(), {1, 2, 3, 5}, false},
      {"the fourth an error", WriteFault::error(21), {1, 2, 3, 4, 5}, false},
  };
  const ChunkPart part = ChunkPart::getDataChunkPart(5, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TestChunkserverOptions lastOptions;
    lastOptions.clock = &clock;
    TestChunkserver last(lastOptions);
    TestChunkserver first;
    last.start();
    first.start();
    // The last holder holds the first status, so the others come right behind it.
    last.writes().addFault(WriteFault::delayed(milliseconds(1000)), onWriteId(1));
    first.writes().addFault(c.fault, onWriteId(4));
    RawClient client(first.port());
    client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part, {{TestChunkserver::kIp, last.port()}}}));
    std::optional<TestbedPacket> init = client.receive(kWait);
    ASSERT_TRUE(init.has_value());
    constexpr uint32_t kWrites = 5;
    for (uint32_t id = 1; id <= kWrites; ++id) client.send(writeData(id, static_cast<uint16_t>(id), 0, bytesOf(64, static_cast<uint8_t>(id))));
    ASSERT_TRUE(clock.waitForBlocked(1));
    ASSERT_TRUE(first.writes().waitForWrites(kWrites, kWait));
    clock.advance(milliseconds(1000));
    std::vector<uint32_t> answered;
    while (answered.size() < c.answered.size()) {
      std::optional<TestbedPacket> status = client.receive(kWait);
      if (!status) break;
      ASSERT_EQ(chunk_message::kWriteStatus, status->type);
      WireReader in = status->fields();
      in.u64();
      answered.push_back(in.u32());
      EXPECT_EQ(answered.back() == 4 ? 21 : 0, in.u8()) << answered.back();
    }
    EXPECT_EQ(c.answered, answered);
    if (c.closes) {
      EXPECT_TRUE(client.waitForClose(kWait));
    }
  }
}

TEST_F(WriteHandlersTest, UnreachableNextHolderFailsTheInit) {
  TestChunkserver gone;
  gone.start();
  const uint16_t port = gone.port();
  gone.stop();
  RawClient client(server_.port());
  client.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part_, {{TestChunkserver::kIp, port}}}));
  EXPECT_EQ(std::make_pair(0u, uint8_t{26}), nextStatus(client));
}

// A written block kept in a part file is sent from the file's mapping. Written again before the
// client took it, it must arrive as it was at one moment, old or new, under that moment's CRC, never
// new bytes under the old CRC. The server's socket and the client's both hold little, far less than
// a block, and the client reads nothing until the server, unable to hand the socket the first block
// at once, has copied what was left of it: the server then waits for room in that block, all blocks
// are rewritten, and the blocks after the first are taken only afterwards.
TEST(WrittenPartReadTest, BlocksWrittenAgainWhileARequestIsSentArriveWholeUnderTheirOwnCrc) {
  struct Directory {
    std::string path = ::testing::TempDir() + "written-read-XXXXXX";
    Directory() {
      if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    }
    ~Directory() {
      std::error_code error;
      std::filesystem::remove_all(path, error);
    }
  } directory;
  TestChunkserverOptions options;
  options.dataDir = directory.path;
  options.sendBufferBytes = 4096;
  TestChunkserver server(options);
  server.start();
  const ChunkPart part = ChunkPart::getDataChunkPart(2, 1);
  constexpr uint32_t kBlocks = 16;  // far more than the server's socket and the client's hold
  auto before = [](uint32_t block) { return bytesOf(kChunkserverBlockSize, static_cast<uint8_t>(11 + block)); };
  auto after = [](uint32_t block) { return bytesOf(kChunkserverBlockSize, static_cast<uint8_t>(101 + block)); };

  RawClient writer(server.port());
  writer.send(writeInitPacket(WriteInitRequest{kChunk, kVersion, part, {}}));
  ASSERT_EQ(std::make_pair(0u, uint8_t{0}), nextStatus(writer));
  uint32_t writeId = 0;
  auto writeAll = [&](const std::function<std::vector<uint8_t>(uint32_t)>& bytes) {
    for (uint32_t block = 0; block < kBlocks; ++block) {
      writer.send(writeData(++writeId, static_cast<uint16_t>(block), 0, bytes(block)));
      EXPECT_EQ(std::make_pair(writeId, uint8_t{0}), nextStatus(writer)) << "block " << block;
    }
  };
  writeAll(before);
  // Blocks read again and again, which the store views in place.
  for (uint32_t block = 0; block < kBlocks; ++block) {
    for (uint8_t i = 0; i < PartStore::kViewsCopiedFirst; ++i) {
      PartStore::BlockView copied;
      ASSERT_TRUE(server.parts().view(PartKey{kChunk, kVersion, part.hash()}, block, copied));
    }
  }
  {
    PartStore::BlockView view;
    ASSERT_TRUE(server.parts().view(PartKey{kChunk, kVersion, part.hash()}, 0, view));
    ASSERT_TRUE(view.changing) << "the directory store no longer views blocks in place; this test needs one";
  }

  // Set before connecting: the window offered from the start is small, so what the server copied
  // of the first block cannot drain into the client's socket and the server stays in that block.
  RawClientOptions small;
  small.receiveBufferBytes = 4096;
  RawClient reader(server.port(), small);
  reader.send(chunkReadPacket(ChunkReadRequest{kChunk, kVersion, part, 0, kBlocks * kChunkserverBlockSize, 2}));
  ASSERT_TRUE(server.waitForCopiedSends(1, kWait)) << "the server never had to copy a block it sent";
  writeAll(after);
  ASSERT_EQ(1u, server.copiedSends()) << "the server went past the first block before the client read";

  std::vector<char> arrived;  // per block: 'o' old, 'n' new
  for (uint32_t block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE(block);
    std::optional<TestbedPacket> data = reader.receive(kWait);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(chunk_message::kReadData, data->type);
    ASSERT_EQ(chunk_message::kReadDataLength, data->data.size());
    WireReader in = data->fields();
    EXPECT_EQ(kChunk, in.u64());
    EXPECT_EQ(block * kChunkserverBlockSize, in.u32());
    EXPECT_EQ(kChunkserverBlockSize, in.u32());
    EXPECT_EQ(chunk_message::kPolynomialCrc32C, in.u32());
    const uint32_t crc = in.u32();
    const std::vector<uint8_t> bytes(data->data.end() - kChunkserverBlockSize, data->data.end());
    EXPECT_EQ(crc32cOf(bytes.data(), bytes.size()), crc) << "the bytes do not match the CRC sent with them";
    if (bytes == before(block)) {
      arrived.push_back('o');
    } else if (bytes == after(block)) {
      arrived.push_back('n');
    } else {
      ADD_FAILURE() << "old and new bytes mixed";
      arrived.push_back('x');
    }
  }
  std::optional<TestbedPacket> status = reader.receive(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(chunkReadStatusPacket(kChunk, 0).bytes(), status->bytes());
  // The first block, sent or copied before the rewrite, is old; the others, taken after it, new.
  EXPECT_EQ("o" + std::string(kBlocks - 1, 'n'), std::string(arrived.begin(), arrived.end()));
}

}  // namespace

}  // namespace qar::testbed
