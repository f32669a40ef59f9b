// The test chunkserver against a raw client: what it sends for each request, in which order, what
// it refuses, what it records, and every fault knob once.
#include "testbed/chunkserver/test_chunkserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "qar_common/core/manual_clock.h"
#include "testbed/engine/raw_client.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

// A limit in real time for what should happen promptly; delays under test run on the manual clock
// instead.
constexpr milliseconds kWait{5000};
constexpr uint32_t kBlock = kChunkserverBlockSize;
// The bytes of the id and of the version all differ, so a field that is swapped or shifted shows
// up in the rendered text.
constexpr uint64_t kChunk = 0x0102030405060708;
constexpr uint32_t kVersion = 0x0A0B0C0D;
constexpr uint64_t kPartlyHeld = 0x1112131415161718;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", b);
    text += digits;
  }
  return text;
}

// One received packet in words: the fields of a data message (with its data's length and CRC-32C),
// or the raw bytes of anything shorter or of type 1201.
std::string render(const TestbedPacket& packet) {
  const std::string head =
      std::to_string(packet.type) + " len=" + std::to_string(packet.data.size());
  // 28 is the size of the fields before the data: version 4, chunk id 8, and offset, size,
  // polynomial and CRC 4 each. Anything shorter cannot be taken apart and is shown as bytes.
  if (packet.type == 1201 || packet.data.size() < 28) return head + " " + hex(packet.data);
  WireReader in(packet.data);
  char text[200];
  const uint32_t version = in.u32();
  const uint64_t id = in.u64();
  const uint32_t offset = in.u32();
  const uint32_t size = in.u32();
  const uint32_t polynomial = in.u32();
  const uint32_t crc = in.u32();
  const uint8_t* data = packet.data.data() + 28;
  const size_t dataBytes = packet.data.size() - 28;
  // The CRC field is printed next to a CRC-32C computed from the data that arrived, so a spoilt
  // field and spoilt data give different texts.
  std::snprintf(text, sizeof(text), " v=%u id=%llx off=%u size=%u poly=%u crc=%08x data=%zu:%08x",
                version, static_cast<unsigned long long>(id), offset, size, polynomial, crc,
                dataBytes, crc32cOf(data, dataBytes));
  return head + text;
}

// What a normal 1202 of block k of a part looks like, and the changes faults make to it.
struct Expected {
  uint32_t type = 1202;
  uint32_t version = 1;
  uint64_t id = kChunk;
  uint32_t offset = 0;
  uint32_t size = kBlock;
  uint32_t polynomial = 2;
  uint32_t crc = 0;
  std::vector<uint8_t> data;

  // Goes through the same render() as received packets, so two equal strings mean equal fields,
  // data length and data CRC.
  std::string render() const {
    WireWriter out;
    out.u32(version).u64(id).u32(offset).u32(size).u32(polynomial).u32(crc).raw(data);
    return qar::testbed::render(TestbedPacket(type, out.take()));
  }
};

// The CRC is computed here from the bytes and not taken from part.crc(k), so a wrong stored CRC
// would make the comparison fail.
Expected blockOf(const PartBlocks& part, uint32_t k) {
  Expected e;
  e.offset = k * kBlock;
  e.data.assign(part.block(k), part.block(k) + kBlock);
  e.crc = crc32cOf(e.data.data(), kBlock);
  return e;
}

// The body is 13 bytes: a packet version of 0, the chunk id and the status byte.
std::string status(uint8_t s, uint64_t id = kChunk) {
  WireWriter out;
  out.u32(0).u64(id).u8(s);
  return render(TestbedPacket(1201, out.take()));
}

// Counts in blocks: first block 1 and 3 blocks become offset 65,536 and size 196,608. The final 2
// is the polynomials field.
TestbedPacket readRequest(ChunkPart part, uint32_t firstBlock, uint32_t blocks,
                          uint64_t id = kChunk, uint32_t version = kVersion) {
  return chunkReadPacket(
      ChunkReadRequest{id, version, part, firstBlock * kBlock, blocks * kBlock, 2});
}

uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Looks without waiting, and is also true when the peer has closed. A false result says something
// only once the server is known to have reached a certain point, so the tests first wait on the
// clock or on the count of served requests.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class TestChunkserverTest : public ::testing::Test {
 protected:
  // The options are given by position: name, port, trace, logPackets and clock. Port 0 picks a
  // free port, and the manual clock makes slow blocks wait until a test advances it.
  TestChunkserverTest() : server_(TestChunkserverOptions{"cs", 0, false, true, &clock_}) {}

  void SetUp() override {
    server_.store().put(kChunk, kVersion, contents_);
    // Only data part 0 of 2 is stored for this chunk, so a read of part 1 finds the chunk but not
    // the part.
    server_.store().put(kPartlyHeld, 1, contents_, {ChunkPart::getDataChunkPart(2, 0)});
    server_.start();
  }

  const PartBlocks& part(ChunkPart p) { return contents_->part(p); }

  // The next packets, rendered, until `count` arrived or the stream ends (then "closed").
  std::vector<std::string> receive(RawClient& client, size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      std::optional<TestbedPacket> packet = client.receive(kWait);
      if (!packet) {
        // The end of the stream takes a place in the list, so a test can expect it like a packet.
        // A packet cut off in the middle also ends up here.
        got.push_back("closed");
        break;
      }
      got.push_back(render(*packet));
    }
    return got;
  }

  // Matches the client's local port with the peer port the server saw. The result is 0 when no
  // link has that port.
  uint64_t connectionOf(const RawClient& client) {
    const uint16_t port = localPort(client.fd());
    for (const LinkSnapshot& link : server_.server().links()) {
      if (link.peerPort == port) return link.id;
    }
    return 0;
  }

  ManualClock clock_;
  // Five whole blocks and 1000 bytes of a sixth. It is declared before the server, as is the
  // clock, so both outlive the server's threads.
  std::shared_ptr<const ChunkContents> contents_ = ChunkContents::generated(5 * kBlock + 1000, 77);
  TestChunkserver server_;
};

TEST_F(TestChunkserverTest, SendsEachBlockThenTheStatusAndRecordsTheRequest) {
  RawClient client(server_.port());
  client.send(readRequest(ChunkPart(), 1, 3));
  const PartBlocks& standard = part(ChunkPart());
  EXPECT_EQ(receive(client, 4),
            (std::vector<std::string>{blockOf(standard, 1).render(), blockOf(standard, 2).render(),
                                      blockOf(standard, 3).render(), status(0)}));

  // A data part of a 3-part stripe and a parity part that needs the two-byte form.
  const ChunkPart data = ChunkPart::getDataChunkPart(3, 1);
  const ChunkPart parity = ChunkPart::getParityChunkPart(12, 3);
  // Both requests are sent before any reply is read; the five packets expected are two blocks and
  // a status, then one block and a status.
  client.send(readRequest(data, 0, 2));
  client.send(readRequest(parity, 0, 1));
  EXPECT_EQ(
      receive(client, 5),
      (std::vector<std::string>{blockOf(part(data), 0).render(), blockOf(part(data), 1).render(),
                                status(0), blockOf(part(parity), 0).render(), status(0)}));
  // In a stripe of 3, block 1 of data part 1 is block 1 * 3 + 1 = 4 of the chunk, which ties the
  // part's layout to the chunk's own bytes.
  EXPECT_EQ(std::vector<uint8_t>(part(data).block(1), part(data).block(1) + kBlock),
            std::vector<uint8_t>(contents_->bytes() + 4 * kBlock, contents_->bytes() + 5 * kBlock));

  const std::vector<ChunkReadRecord> reads = server_.reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].connectionId, connectionOf(client));
  EXPECT_EQ(reads[0].request.chunkId, kChunk);
  EXPECT_EQ(reads[0].request.version, kVersion);
  EXPECT_EQ(reads[0].request.part, ChunkPart());
  EXPECT_EQ(reads[0].request.offset, 65536u);
  EXPECT_EQ(reads[0].request.size, 196608u);
  EXPECT_EQ(reads[0].request.polynomials, 2u);
  EXPECT_EQ(reads[2].request.part, parity);
  EXPECT_EQ(server_.server().log().ofType(1200).size(), 3u);
}

// A new version cut at a chunk length, as a master asks when a truncation ends inside the chunk, is
// served with each part's share of the bytes before the cut and zeros after it: a seeded chunk as
// the chunk of those bytes (parity made again), a written part cut at its share (ChunkPart::getPartLength),
// the parity of the stripe the cut falls in kept as far as data part 0 reaches. The old version
// keeps every byte. Cuts around a block border, and one inside a stripe's later data part.
TEST_F(TestChunkserverTest, ANewVersionCutAtALengthServesOnlyTheBytesBeforeIt) {
  constexpr uint64_t kWritten = 0x2122232425262728;
  // Ten blocks, the last one partly filled. In a stripe of 3, data part 0 holds blocks 0, 3, 6 and
  // 9, so reading four blocks of each stripe part covers it whole.
  const ChunkContents whole(ChunkContents::generateBytes(9 * kBlock + 4321, 91));
  const std::vector<ChunkPart> parts = {ChunkPart(), ChunkPart::getDataChunkPart(3, 0), ChunkPart::getDataChunkPart(3, 1),
                                        ChunkPart::getDataChunkPart(3, 2), ChunkPart::getParityChunkPart(3, 0),
                                        ChunkPart::getParityChunkPart(3, 2)};
  RawClient client(server_.port());
  // What a read of blocks 0 to 3 of the part at `version` brings.
  const auto readFour = [&](uint64_t id, uint32_t version, ChunkPart p) {
    // Four blocks and the status make the five packets. All reads share one connection, so a reply
    // too many would upset the next comparison.
    client.send(readRequest(p, 0, 4, id, version));
    return receive(client, 5);
  };
  const auto rendered = [&](uint64_t id, const std::vector<std::vector<uint8_t>>& blocks) {
    std::vector<std::string> packets;
    for (uint32_t k = 0; k < blocks.size(); ++k) {
      Expected e;
      e.id = id;
      e.offset = k * kBlock;
      e.data = blocks[k];
      e.crc = crc32cOf(e.data.data(), kBlock);
      packets.push_back(e.render());
    }
    packets.push_back(status(0, id));
    return packets;
  };
  // Each round uses a version and the one after it, then moves on by two, so no round meets the
  // versions of another.
  uint32_t version = kVersion;
  uint32_t writtenVersion = 1;
  // The last cut is at 459,052, which is 300 bytes into block 7, the second of its stripe. Data
  // part 0 then keeps 3 blocks, part 1 keeps 2 blocks and 300 bytes, and part 2 keeps 2 blocks.
  for (uint32_t cutAt : {3 * kBlock - 1, 3 * kBlock, 3 * kBlock + 1, 7 * kBlock + 300}) {
    SCOPED_TRACE(cutAt);
    // Put again in each round, because the cut below changes the seeded chunk itself.
    server_.store().put(kChunk, version, std::vector<uint8_t>(whole.bytes(), whole.bytes() + whole.length()));
    server_.parts().clear();
    for (const ChunkPart& p : parts) {
      const PartBlocks& blocks = whole.part(p);
      server_.parts().create(PartKey{kWritten, writtenVersion, p.hash()});
      // Only blocks with data are written. The reads still ask for four, and the blocks that were
      // left out are expected as zeros.
      for (uint32_t k = 0; k < blocks.dataBlocks(); ++k) {
        server_.parts().write(PartKey{kWritten, writtenVersion, p.hash()}, k, 0, blocks.block(k), kBlock, blocks.crc(k));
      }
    }
    ASSERT_TRUE(server_.newChunkVersion(kChunk, version, version + 1, std::nullopt, cutAt));
    ASSERT_TRUE(server_.newChunkVersion(kWritten, writtenVersion, writtenVersion + 1, std::nullopt, cutAt));
    // The expected seeded answer is built separately, as a chunk made from just the bytes before
    // the cut, with its parity computed from them.
    const ChunkContents kept(std::vector<uint8_t>(whole.bytes(), whole.bytes() + cutAt));
    for (const ChunkPart& p : parts) {
      SCOPED_TRACE(p.toString());
      std::vector<std::vector<uint8_t>> seeded;
      std::vector<std::vector<uint8_t>> written;
      std::vector<std::vector<uint8_t>> old;
      const uint32_t share = p.getPartLength(cutAt);
      for (uint32_t k = 0; k < 4; ++k) {
        seeded.emplace_back(kept.part(p).block(k), kept.part(p).block(k) + kBlock);
        old.emplace_back(whole.part(p).block(k), whole.part(p).block(k) + kBlock);
        std::vector<uint8_t> block(kBlock, 0);
        // The test on `share` keeps the subtraction from wrapping. For the cut at 196,609, data
        // part 0 of 3 has a share of 65,537: block 0 is copied whole, block 1 gets one byte, and
        // blocks 2 and 3 stay zero.
        if (k * kBlock < share) std::copy_n(old.back().begin(), std::min(kBlock, share - k * kBlock), block.begin());
        written.push_back(block);
        // Parity is left out because the two stores differ there: the seeded chunk's parity is
        // made again from the bytes kept, while a written part keeps its old parity up to the cut.
        if (!p.isErasureParity()) {
          EXPECT_EQ(written.back(), seeded.back()) << "a data part holds the bytes before the cut, block " << k;
        }
      }
      EXPECT_EQ(readFour(kChunk, version + 1, p), rendered(kChunk, seeded));
      EXPECT_EQ(readFour(kWritten, writtenVersion + 1, p), rendered(kWritten, written));
      // The old version is read only for the written parts, since contents in the store move to
      // the new version and are no longer found at the old one.
      EXPECT_EQ(readFour(kWritten, writtenVersion, p), rendered(kWritten, old));
    }
    version += 2;
    writtenVersion += 2;
  }
}

// Without logging, a long benchmark's requests pile up nowhere; they are still served and counted.
TEST(TestChunkserverRecordTest, KeepsNothingWithoutLogging) {
  TestChunkserverOptions options;
  options.logPackets = false;
  TestChunkserver server(options);
  server.store().putGenerated(kChunk, kVersion, kBlock, 1);
  server.start();
  RawClient client(server.port());
  client.send(readRequest(ChunkPart(), 0, 1));
  client.send(chunkCrcNoticePacket(ChunkCrcNotice{kChunk, kVersion, ChunkPart()}));
  std::optional<TestbedPacket> block = client.receive(kWait);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, 1202u);
  // The notice gets no reply, so the count of served requests is the only sign that it has been
  // handled. Looking at the empty lists earlier would prove nothing.
  ASSERT_TRUE(server.waitForServed(2, kWait));
  EXPECT_TRUE(server.reads().empty());
  EXPECT_TRUE(server.crcNotices().empty());
  EXPECT_EQ(server.server().log().size(), 0u);
}

// The first data message byte by byte: every field in its place.
TEST_F(TestChunkserverTest, DataMessageHeaderIsExact) {
  RawClient client(server_.port());
  client.send(readRequest(ChunkPart(), 2, 1));
  std::optional<TestbedPacket> packet = client.receive(kWait);
  ASSERT_TRUE(packet);
  const std::vector<uint8_t> bytes = packet->bytes();
  // 8 bytes of type and length, 28 of fields and 65,536 of data. The length field below,
  // 0x0001001c, is 65,564 and leaves out the first 8.
  ASSERT_EQ(bytes.size(), 65572u);
  char crc[9];
  std::snprintf(crc, sizeof(crc), "%08x", part(ChunkPart()).crc(2));
  // Type, length, version, chunk id, offset (block 2), size, polynomial, CRC.
  EXPECT_EQ(hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 36)),
            std::string("000004b2"
                        "0001001c"
                        "00000001"
                        "0102030405060708"
                        "00020000"
                        "00010000"
                        "00000002") +
                crc);
  // The data begins right after the 36 header bytes, and block 2 of the standard copy is the third
  // block of the chunk.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 36, bytes.end()),
            std::vector<uint8_t>(contents_->bytes() + 2 * kBlock, contents_->bytes() + 3 * kBlock));
}

// Pipelined requests are answered in the order sent, even when the first one is slow.
TEST_F(TestChunkserverTest, AnswersPipelinedRequestsStrictlyInOrder) {
  // Only the first request reads block 1, so the other two have nothing slow of their own and
  // could overtake it if the server let them.
  server_.addFault(ChunkFault::slow(milliseconds(50)), onBlock(1));
  RawClient client(server_.port());
  const ChunkPart data = ChunkPart::getDataChunkPart(2, 0);
  std::vector<uint8_t> three;
  for (const TestbedPacket& request : {readRequest(ChunkPart(), 0, 2), readRequest(data, 0, 1),
                                       readRequest(ChunkPart(), 0, 1, 99)}) {
    const std::vector<uint8_t> bytes = request.bytes();
    three.insert(three.end(), bytes.begin(), bytes.end());
  }
  // One send carries all three requests, so the server can have the later ones at hand while it is
  // still busy with the first.
  client.sendBytes(three);
  EXPECT_EQ(receive(client, 1), std::vector<std::string>{blockOf(part(ChunkPart()), 0).render()});
  // Once the server waits on the clock, block 0 has been read and nothing else may be on the
  // socket; a reply to a later request would make it readable.
  ASSERT_TRUE(clock_.waitForBlocked(1));
  EXPECT_FALSE(readable(client.fd()));
  clock_.advance(milliseconds(50));
  EXPECT_EQ(receive(client, 5),
            (std::vector<std::string>{blockOf(part(ChunkPart()), 1).render(), status(0),
                                      blockOf(part(data), 0).render(), status(0), status(13, 99)}));
}

// A standard copy has room for 1024 blocks, so starting at 1024 is a wrong offset, while two
// blocks from 1023 are a wrong size. A data part of 4 has room for 256, so two blocks from 255 are
// too many as well. These limits are the part's capacity, not the length of the stored data.
TEST_F(TestChunkserverTest, RefusesWhatItDoesNotHoldWithAStatus) {
  struct Case {
    const char* name;
    TestbedPacket request;
    uint8_t status;
  };
  const Case cases[] = {
      {"unknown chunk", readRequest(ChunkPart(), 0, 1, kChunk + 1), 13},
      {"other version", readRequest(ChunkPart(), 0, 1, kChunk, kVersion + 1), 19},
      {"part not held", readRequest(ChunkPart::getDataChunkPart(2, 1), 0, 1, kPartlyHeld, 1), 13},
      {"offset past the part", readRequest(ChunkPart(), 1024, 1), 25},
      {"size past the part", readRequest(ChunkPart(), 1023, 2), 24},
      {"past a data part", readRequest(ChunkPart::getDataChunkPart(4, 3), 255, 2), 24},
  };
  RawClient client(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk id follows the 4 bytes of packet version in the body. It is read back from the
    // request because the cases use different chunks and the refusal must name the one asked for.
    const uint64_t id = WireReader(c.request.data.data() + 4, 8).u64();
    client.send(c.request);
    EXPECT_EQ(receive(client, 1), std::vector<std::string>{status(c.status, id)});
  }
  // The connection is still served.
  client.send(readRequest(ChunkPart::getDataChunkPart(2, 0), 0, 1, kPartlyHeld, 1));
  std::vector<std::string> got = receive(client, 2);
  Expected block = blockOf(part(ChunkPart::getDataChunkPart(2, 0)), 0);
  block.id = kPartlyHeld;
  EXPECT_EQ(got, (std::vector<std::string>{block.render(), status(0, kPartlyHeld)}));
}

TEST_F(TestChunkserverTest, MalformedRequestsCloseTheConnection) {
  auto read = [](uint32_t version, uint32_t offset, uint32_t size, std::vector<uint8_t> part,
                 bool trailing = false) {
    WireWriter body;
    // With the packet version, this body is 29 bytes for a one-byte part: 4 + 8 + 4 + 1 + 4 + 4 +
    // 4. The trailing byte makes it 30.
    body.u64(kChunk).u32(kVersion).raw(part).u32(offset).u32(size).u32(2);
    if (trailing) body.u8(0);
    return TestbedPacket::make(1200, version, body);
  };
  struct Case {
    const char* name;
    TestbedPacket request;
    const char* error;
  };
  WireWriter notice;
  // A second part byte where one is enough: 4 + 8 + 4 + 2 gives 18 instead of 17.
  notice.u64(kChunk).u32(kVersion).u8(0).u8(0);
  const Case cases[] = {
      {"version 0", read(0, 0, kBlock, {0}), "packet version 0, expected 1"},
      {"a byte too many", read(1, 0, kBlock, {0}, true), "length 30, expected 29"},
      {"offset inside a block", read(1, 1000, kBlock, {0}),
       "offset 1000 and size 65536 are not whole"},
      {"size of a part block", read(1, 0, 1000, {0}), "are not whole blocks"},
      {"size 0", read(1, 0, 0, {0}), "offset 0 and size 0"},
      {"unknown part id", read(1, 0, kBlock, {1}), "unknown chunk part id: 1"},
      {"two-byte part past the model", read(1, 0, kBlock, {0x80 | 22, 0}),
       "unknown chunk part: 150 0"},
      {"notice with a byte too many", TestbedPacket::make(1214, 0, notice),
       "length 18, expected 17"},
      {"unknown type", TestbedPacket::make(1203, 1, WireWriter().u64(kChunk)),
       "unexpected chunkserver message type 1203"},
  };
  size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, because the server closes it on the error.
    RawClient client(server_.port());
    client.send(c.request);
    EXPECT_TRUE(client.waitForClose(kWait));
    const std::vector<std::string> found = server_.server().protocolErrors();
    // The list of errors grows across the cases, so each must add exactly one, and the last entry
    // belongs to this case.
    ASSERT_EQ(found.size(), ++errors);
    EXPECT_NE(found.back().find(c.error), std::string::npos) << found.back();
  }
}

// A notice is recorded with the connection it came on and answered with nothing: the next reply
// on that connection is the next request's.
TEST_F(TestChunkserverTest, CrcNoticesAreRecordedAndNotAnswered) {
  RawClient reader(server_.port());
  reader.send(readRequest(ChunkPart(), 0, 1));
  // The block and its status are both taken, so nothing is left over on this connection.
  EXPECT_EQ(receive(reader, 2).size(), 2u);
  RawClient notifier(server_.port());
  const ChunkPart parity = ChunkPart::getParityChunkPart(12, 3);
  notifier.send(chunkCrcNoticePacket(ChunkCrcNotice{kChunk, kVersion, parity}));
  notifier.send(readRequest(ChunkPart(), 4, 1));
  // Requests on a connection are handled in order, so the arrival of this block also means that
  // the notice sent before it is recorded, and the list can be read without waiting.
  EXPECT_EQ(receive(notifier, 1), std::vector<std::string>{blockOf(part(ChunkPart()), 4).render()});
  const std::vector<ChunkCrcNoticeRecord> notices = server_.crcNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.chunkId, kChunk);
  EXPECT_EQ(notices[0].notice.version, kVersion);
  EXPECT_EQ(notices[0].notice.part, parity);
  EXPECT_EQ(notices[0].connectionId, connectionOf(notifier));
  // The reader connected first and asked for the same chunk, so a notice tied to the chunk or to
  // the first link would be caught here.
  EXPECT_NE(notices[0].connectionId, connectionOf(reader));
  EXPECT_EQ(server_.server().log().ofType(1214).size(), 1u);
}

// Every fault knob once: a read of blocks 0 to 2 of the standard copy, then a read of block 4, and
// what arrives (until the stream ends: "closed").
TEST_F(TestChunkserverTest, EachFaultKnobChangesWhatIsSent) {
  const PartBlocks& standard = part(ChunkPart());
  auto normal = [&](uint32_t k) { return blockOf(standard, k); };
  auto changed = [&](uint32_t k, const std::function<void(Expected&)>& change) {
    Expected e = normal(k);
    change(e);
    return e.render();
  };
  const std::string b0 = normal(0).render(), b1 = normal(1).render(), b2 = normal(2).render(),
                    b4 = normal(4).render(), ok = status(0);
  struct Case {
    const char* name;
    std::function<void(TestChunkserver&)> arm;
    std::vector<std::string> expected;
  };
  // Block 1 is the middle one of the first read, so a good block comes before and after it. Cases
  // about the status name block 2, the last, since status rules are looked up by the last block.
  auto fault = [](ChunkFault f, uint32_t block = 1) {
    return [f, block](TestChunkserver& s) { s.addFault(f, onBlock(block)); };
  };
  const std::vector<Case> cases = {
      {"crc bit flip",
       fault(ChunkFault::crcBitFlip()),
       {b0, changed(1, [](Expected& e) { e.crc ^= 1; }), b2, ok, b4, ok}},
      {"polynomial 0",
       fault(ChunkFault::polynomial(0)),
       {b0, changed(1, [](Expected& e) { e.polynomial = 0; }), b2, ok, b4, ok}},
      {"polynomial 1",
       fault(ChunkFault::polynomial(1)),
       {b0,
        changed(1,
                [](Expected& e) {
                  // Polynomial 1 is the one value for which the server also changes the CRC; the
                  // cases with 0 and 3 expect the CRC-32C to stay.
                  e.polynomial = 1;
                  e.crc = crc32IeeeOf(e.data.data(), kBlock);
                }),
        b2, ok, b4, ok}},
      {"polynomial 3",
       fault(ChunkFault::polynomial(3)),
       {b0, changed(1, [](Expected& e) { e.polynomial = 3; }), b2, ok, b4, ok}},
      {"wrong chunk id",
       fault(ChunkFault::wrongChunkId()),
       {b0, changed(1, [](Expected& e) { e.id += 1; }), b2, ok, b4, ok}},
      {"wrong offset",
       fault(ChunkFault::wrongOffset()),
       {b0, changed(1, [](Expected& e) { e.offset += kBlock; }), b2, ok, b4, ok}},
      {"wrong size",
       fault(ChunkFault::wrongSize()),
       {b0, changed(1, [](Expected& e) { e.size = 65535; }), b2, ok, b4, ok}},
      {"data length 65,563",
       fault(ChunkFault::shortData()),
       {b0, changed(1, [](Expected& e) { e.data.pop_back(); }), b2, ok, b4, ok}},
      {"data version 2",
       fault(ChunkFault::dataVersion(2)),
       {b0, changed(1, [](Expected& e) { e.version = 2; }), b2, ok, b4, ok}},
      {"unknown type",
       fault(ChunkFault::unknownType(1203)),
       {b0, changed(1, [](Expected& e) { e.type = 1203; }), b2, ok, b4, ok}},
      {"error status instead of a block",
       fault(ChunkFault::statusInsteadOfBlock(5)),
       {b0, status(5), b4, ok}},
      {"status 0 after two of three blocks",
       fault(ChunkFault::earlyStatus(), 2),
       {b0, b1, ok, b4, ok}},
      {"no status after the last block", fault(ChunkFault::noStatus(), 2), {b0, b1, b2, b4, ok}},
      {"status of 14 bytes",
       fault(ChunkFault::longStatus(), 2),
       {b0, b1, b2, "1201 len=14 0000000001020304050607080000", b4, ok}},
      {"close mid-block", fault(ChunkFault::closeMidBlock()), {b0, "closed"}},
      {"trickle without pauses", fault(ChunkFault::trickle(milliseconds(0))), {b0, b1, b2, ok, b4, ok}},
      {"whole request answered by an error status",
       [](TestChunkserver& s) {
         // The rule matches the first block of a request, so only the read from block 0 is hit and
         // the read of block 4 gets its normal answer.
         s.requestScript().addWhen(1200, onBlock(0), ScriptAction::error(22));
       },
       {status(22), b4, ok}},
      {"whole request dropped",
       [](TestChunkserver& s) {
         s.requestScript().addWhen(1200, onBlock(0), ScriptAction::drop());
       },
       {b4, ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rule that a case did not use up would otherwise act in the next one.
    server_.clearFaults();
    c.arm(server_);
    RawClient client(server_.port());
    client.send(readRequest(ChunkPart(), 0, 3));
    // The second read is sent at once, so the expected lists also show whether the stream can
    // still be read after the fault. It goes unanswered only where the connection is closed.
    client.send(readRequest(ChunkPart(), 4, 1));
    // Waits for as many entries as expected, so packets that come after them would not be noticed
    // here.
    EXPECT_EQ(receive(client, c.expected.size()), c.expected);
  }
}

// A slow block that breaks: nothing of it goes out until the server's clock has moved, then half of
// it and the close.
TEST_F(TestChunkserverTest, SlowBlockThenClosedMidBlock) {
  server_.addFault(ChunkFault::slowThenCloseMidBlock(milliseconds(50)), onBlock(1));
  RawClient client(server_.port());
  client.send(readRequest(ChunkPart(), 0, 3));
  EXPECT_EQ(receive(client, 1), std::vector<std::string>{blockOf(part(ChunkPart()), 0).render()});
  // From here on the handler is known to stand in its pause, so an unreadable socket means that
  // the block has not been started.
  ASSERT_TRUE(clock_.waitForBlocked(1));
  EXPECT_FALSE(readable(client.fd()));
  clock_.advance(milliseconds(50));
  // The half block does arrive, but it never makes a whole packet, so the client reports just the
  // end of the stream.
  EXPECT_EQ(receive(client, 1), std::vector<std::string>{"closed"});
}

// A trickling block: nothing of it goes out while the server's clock stands, then one byte for each
// pause (the first four, the packet type 1202, checked).
TEST_F(TestChunkserverTest, TricklingBlockSendsOneByteForEachPause) {
  server_.addFault(ChunkFault::trickle(milliseconds(10)), onBlock(1));
  RawClient client(server_.port());
  client.send(readRequest(ChunkPart(), 0, 3));
  EXPECT_EQ(receive(client, 1), std::vector<std::string>{blockOf(part(ChunkPart()), 0).render()});
  const uint8_t typeBytes[] = {0x00, 0x00, 0x04, 0xB2};
  for (uint8_t expected : typeBytes) {
    // The handler has asked for its next pause, so the byte before it has been sent and no other
    // can follow until the clock moves.
    ASSERT_TRUE(clock_.waitForPending(1));
    EXPECT_FALSE(readable(client.fd()));
    clock_.advance(milliseconds(10));
    // Pending again: the byte went out, and the next waits for the clock.
    ASSERT_TRUE(clock_.waitForPending(1));
    uint8_t got[8];
    // Room for eight bytes is offered and exactly one must come, which shows that a pause releases
    // a single byte. After four rounds the rest of the block is still unsent, and stopping the
    // server ends the wait.
    EXPECT_EQ(1, ::recv(client.fd(), got, sizeof(got), MSG_DONTWAIT));
    EXPECT_EQ(expected, got[0]);
  }
}

// A huge length field goes out as it is, before the block's own bytes.
TEST_F(TestChunkserverTest, HugeLengthFieldIsSentAsIs) {
  server_.addFault(ChunkFault::hugeLength(0xFFFFFFF0), onBlock(0));
  RawClient client(server_.port());
  client.send(readRequest(ChunkPart(), 0, 1));
  pollfd p{client.fd(), POLLIN, 0};
  // The packet is read by hand, because a client that believed the length would wait for
  // 4,294,967,280 bytes. The poll bounds the wait, as the recv after it blocks.
  ASSERT_EQ(1, ::poll(&p, 1, static_cast<int>(kWait.count())));
  uint8_t header[8];
  ASSERT_EQ(8, ::recv(client.fd(), header, sizeof(header), MSG_WAITALL));
  const uint8_t expected[] = {0x00, 0x00, 0x04, 0xB2, 0xFF, 0xFF, 0xFF, 0xF0};
  EXPECT_EQ(std::vector<uint8_t>(expected, expected + 8), std::vector<uint8_t>(header, header + 8));
}

// A silent server reads and records on, and sends nothing more on that connection.
TEST_F(TestChunkserverTest, SilentConnectionSendsNothingMore) {
  server_.addFault(ChunkFault::silent(), onBlock(1));
  RawClient client(server_.port());
  client.send(readRequest(ChunkPart(), 0, 3));
  client.send(readRequest(ChunkPart(), 4, 1));
  EXPECT_EQ(receive(client, 1), std::vector<std::string>{blockOf(part(ChunkPart()), 0).render()});
  // Both requests have been handled by now, the second without an answer, so a socket with nothing
  // to read is the final state and not a matter of timing.
  ASSERT_TRUE(server_.waitForServed(2, kWait));
  EXPECT_EQ(server_.reads().size(), 2u);
  EXPECT_FALSE(readable(client.fd()));
  // Other connections are served.
  RawClient other(server_.port());
  other.send(readRequest(ChunkPart(), 4, 1));
  EXPECT_EQ(receive(other, 2).back(), status(0));

  // The whole server silent: nothing on any connection, blocks nor statuses, until it speaks.
  server_.setSilent(true);
  other.send(readRequest(ChunkPart(), 4, 1));
  // A chunk that is not held would be refused with a status, so this request shows that refusals
  // are held back as well as blocks.
  other.send(readRequest(ChunkPart(), 0, 1, 99));
  // Two requests from the first client and three from the second make five.
  ASSERT_TRUE(server_.waitForServed(5, kWait));
  EXPECT_FALSE(readable(other.fd()));
  server_.setSilent(false);
  other.send(readRequest(ChunkPart(), 3, 1));
  // The next packet is block 3, so the answers missed while silent are lost and not sent later.
  EXPECT_EQ(receive(other, 2),
            (std::vector<std::string>{blockOf(part(ChunkPart()), 3).render(), status(0)}));
}

// The connect knobs: refused, never completing (the SYN is dropped: a non-blocking connect is
// still pending after a while), and accepting again; open connections are served throughout.
TEST_F(TestChunkserverTest, ConnectsCanBeRefusedOrLeftPending) {
  // Connected before the mode changes, to show that open connections are not touched by it.
  RawClient open(server_.port());
  auto stillServed = [&] {
    open.send(readRequest(ChunkPart(), 3, 1));
    return receive(open, 2) ==
           std::vector<std::string>{blockOf(part(ChunkPart()), 3).render(), status(0)};
  };

  server_.setListenMode(ListenMode::kRefuse);
  EXPECT_THROW(RawClient{server_.port()}, StreamClosedError);
  EXPECT_TRUE(stillServed());

  server_.setListenMode(ListenMode::kNeverAccept);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(TestChunkserver::kIp);
  address.sin_port = htons(server_.port());
  ASSERT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(errno, EINPROGRESS);
  pollfd writable{fd, POLLOUT, 0};
  // A connect that succeeds or fails makes poll return 1, so 0 after 300 ms means that it is still
  // pending.
  EXPECT_EQ(::poll(&writable, 1, 300), 0) << "the connect completed";
  ::close(fd);
  EXPECT_TRUE(stillServed());
  // Taken after the pending connect was given up. One more link at the end shows that neither the
  // refused nor the pending connect ever became a connection of the server.
  const size_t accepted = server_.server().links().size();

  server_.setListenMode(ListenMode::kAccept);
  RawClient again(server_.port());
  again.send(readRequest(ChunkPart(), 0, 1));
  EXPECT_EQ(receive(again, 2).back(), status(0));
  EXPECT_EQ(server_.server().links().size(), accepted + 1);
}

}  // namespace

}  // namespace qar::testbed
