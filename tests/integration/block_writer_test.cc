// The block writer against the test chunkserver: the messages byte for byte, write ids and part
// block indices, chains, every status fault with the failure it must produce, statuses in any order,
// the end of a session with its socket pooled or closed, and the time-outs of the multiplexer.
#include "write/block_writer.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/duration.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/multiplexer.h"
#include "transport/transport_test_util.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using testbed::ListenMode;
using testbed::TestChunkserver;
using testbed::WriteFault;
using transport_test::counter;

// Each byte of the id and of the version is different, so swapped or shifted bytes show up when
// the messages are compared whole.
constexpr uint64_t kChunkId = 0x0102030405060708;
constexpr uint32_t kChunkVersion = 0x11121314;
// Every wait of a test on the writer or the servers has this real-time deadline.
constexpr milliseconds kDeadline{10000};

const ChunkPart kStandard = ChunkPart::getStandardChunkPart();

// The gauge is shared by the whole process, so a test compares it with a value read earlier
// instead of with an absolute number.
uint64_t pendingGauge() { return WatchStats::getInstance().registerWatch("BlockWriter.requests.pending").getValue(); }

uint32_t crcOf(const DataCacheBlock& block) { return testbed::crc32cOf(block.data(), block.size()); }

// Most significant byte first, as the messages carry their numbers: bigEndian(0x1234, 2) gives
// 0x12, 0x34. Bits above the requested width are dropped.
std::vector<uint8_t> bigEndian(uint64_t value, int bytes) {
  std::vector<uint8_t> out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// A writer registered with the test's multiplexer, taken off it before it goes.
class DrivenWriter {
 public:
  // The multiplexer gets a raw pointer while ownership stays here, so the writer has to be taken
  // off the multiplexer before it is deleted. The pointer is read from the member because the
  // parameter is already moved from.
  DrivenWriter(Multiplexer& multiplexer, std::unique_ptr<MultiplexableBlockWriter> writer)
      : multiplexer_(multiplexer), writer_(std::move(writer)) {
    multiplexer_.addConnection(writer_.get());
  }
  // The body runs before the members are destroyed, so the writer still exists when it is removed.
  ~DrivenWriter() { stopDriving(); }
  // May be called repeatedly: a test calls it before endSession(), then destroy() and the
  // destructor call it again, and driven_ lets just the first call reach the multiplexer.
  void stopDriving() {
    if (driven_) multiplexer_.removeConnection(writer_.get());
    driven_ = false;
  }
  MultiplexableBlockWriter* operator->() { return writer_.get(); }
  MultiplexableBlockWriter& operator*() { return *writer_; }
  // Deletes the writer early so that a test can look at what its destruction changed. Afterwards
  // the two access operators must not be used; the destructor still works, since driven_ is
  // already false.
  void destroy() {
    stopDriving();
    writer_.reset();
  }

 private:
  // Held by reference, so the multiplexer must outlive this object. The fixture owns it and the
  // writers are locals of the test bodies, which go first.
  Multiplexer& multiplexer_;
  std::unique_ptr<MultiplexableBlockWriter> writer_;
  bool driven_ = true;
};

// Two kinds of time meet here. Idle limits and time-outs under test follow clock_, which a test
// moves by hand, while drive() and the waits on the servers use kDeadline in real time, as the
// servers answer over real sockets.
class BlockWriterTest : public ::testing::Test {
 protected:
  // Statistics are switched on before any writer exists, because several tests check how counters
  // and the pending gauge move. The server must be running before makeWriter() asks for its port.
  void SetUp() override {
    WatchStats::getInstance().setEnabled(true);
    server_.start();
  }

  static NetworkAddress addressOf(const TestChunkserver& server) {
    return NetworkAddress(TestChunkserver::kIp, server.port());
  }
  static std::string textOf(const TestChunkserver& server) { return "127.0.0.1:" + std::to_string(server.port()); }

  // The order counts: the writer connects to the last server given and names the ones before it in
  // its init message. All of them get the same part.
  std::vector<ChunkPartWithAddress> chain(ChunkPart part, std::initializer_list<const TestChunkserver*> servers) {
    std::vector<ChunkPartWithAddress> result;
    for (const TestChunkserver* s : servers) result.emplace_back(addressOf(*s), part);
    return result;
  }

  // A block of the test's write-buffer pool with `size` bytes from `offset` on, each byte depending
  // on its position and the seed.
  std::shared_ptr<DataCacheBlock> makeBlock(uint32_t blockIndex, uint32_t offset, uint32_t size, uint8_t seed) {
    auto block = std::make_shared<DataCacheBlock>(writeBuffers_, /*chunkIndex=*/0, blockIndex);
    // The term i / 251 keeps the pattern from repeating every 256 bytes, so data shifted by 256 is
    // noticed. With seed 9, byte 0 is 9 and byte 256 is 9 + 1792 + 1 = 1802, cut to 10. The caller
    // must keep offset + size within the block.
    for (uint32_t i = 0; i < size; ++i) block->buffer.data()[offset + i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    block->offsetInBlock = offset;
    block->sizeInBlock = size;
    return block;
  }

  std::unique_ptr<DrivenWriter> makeWriter(ChunkPart part = kStandard) { return makeWriter(chain(part, {&server_})); }
  std::unique_ptr<DrivenWriter> makeWriter(std::vector<ChunkPartWithAddress> locations) {
    // The writers of a test share the fixture's clock and connection pool, which is how one
    // session can take over the socket that an earlier one left.
    return std::make_unique<DrivenWriter>(
        multiplexer_, std::make_unique<MultiplexableBlockWriter>(kChunkId, kChunkVersion, std::move(locations), clock_, connections_));
  }

  // Queues a block whose callback records `tag` in completed_.
  void enqueue(MultiplexableBlockWriter& writer, const std::shared_ptr<DataCacheBlock>& block, int tag) {
    // The callback holds a plain pointer to the fixture and appends to completed_, so that list
    // shows the order in which the writer finished its blocks, not the order of queueing.
    writer.enqueueBlock(block, crcOf(*block), [this, tag] { completed_.push_back(tag); });
  }

  // Drives the multiplexer until `done` holds; "" then, else the failure's whole text (or "timed
  // out" at the deadline).
  std::string drive(const std::function<bool()>& done) {
    const Timeout deadline(kDeadline);
    try {
      // One pass is made before done is asked for the first time. Tests use this with a condition
      // that holds at once, to show that a single pass at the current clock_ time raises no
      // failure.
      multiplexer_.handleEvents();
      while (!done()) {
        // With a condition that is never true, a failure or this deadline is the one way out, so a
        // missing failure shows as "timed out" in the comparison and the test does not hang.
        if (deadline.expired()) return "timed out";
        multiplexer_.waitAndHandleEvents(milliseconds(10));
      }
    } catch (const MultiplexableException& e) {
      // Written on failure alone; after a successful run the old value stays, so a test that
      // checks the status resets it first.
      failureStatus_ = e.status();
      return e.what();
    }
    return "";
  }
  // Counts the entries since completed_ was last cleared, over all writers of the test. A test
  // with several writers therefore passes a running total.
  std::string driveUntilCompleted(size_t n) {
    return drive([&] { return completed_.size() >= n; });
  }

  // Builds the three nested levels of the text: the multiplexer's, the writer's and the cause.
  // With an empty cause it yields the fixed beginning, which serves as a prefix where the cause is
  // left open.
  std::string writeFailure(const TestChunkserver& server, ChunkPart part, const std::string& cause) const {
    return "error while receiving data from " + textOf(server) + "\n  caused by: error encountered when writing " +
           part.toString() + " part of chunk " + std::to_string(kChunkId) + " to " + textOf(server) +
           "\n  caused by: " + cause;
  }

  // Declared before writeBuffers_, which is constructed with it, and so destroyed after it.
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool writeBuffers_{nullptr, reserve_};
  // Stands still unless a test advances it, so a limit can be checked to the microsecond however
  // slowly the test runs.
  ManualClock clock_;
  // Sockets pooled by one test stay with it: a later test's server may get a port again.
  ConnectionPool connections_;
  // The tests compare whole messages, bytes written included.
  static testbed::TestChunkserverOptions withPayloads() {
    testbed::TestChunkserverOptions options;
    options.logPayloads = true;
    return options;
  }
  TestChunkserver server_{withPayloads()};
  Multiplexer multiplexer_{16};
  // Tags in the order the callbacks ran.
  std::vector<int> completed_;
  QarStatus failureStatus_ = QarStatus::kOk;
};

// The test's own server is last in the chain, so its log holds what the client sent. Block 7
// belongs to data part 1 of 3, because 7 mod 3 is 1, and is block 7 / 3 = 2 within that part.
TEST_F(BlockWriterTest, FirstBlockCarriesTheInitMessageAndLaterOnesOnlyTheirOwn) {
  TestChunkserver first;
  TestChunkserver second;
  first.start();
  second.start();
  const ChunkPart part = ChunkPart::getDataChunkPart(3, 1);  // one byte on the wire: 0x23
  auto writer = makeWriter(chain(part, {&first, &second, &server_}));
  auto block = makeBlock(/*blockIndex=*/7, /*offset=*/0x0123, /*size=*/0x0200, /*seed=*/0x31);
  const uint32_t crc = crcOf(*block);
  (*writer)->enqueueBlock(block, crc, [this] { completed_.push_back(1); });
  // Nothing has been driven yet, so the ids are given out on queueing: 0 for the init that goes
  // ahead of the first block, 1 for the block itself.
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), (*writer)->pendingWriteIds());
  ASSERT_EQ("", driveUntilCompleted(1));

  // The 20 in the length is version 4, chunk id 8, chunk version 4 and holder count 4. The part
  // adds 1 byte, and each other holder 6: four of address and two of port. The length leaves out
  // the 8 bytes of type and length.
  std::vector<uint8_t> init = {0x00, 0x00, 0x04, 0xBA, 0x00, 0x00, 0x00, 33,    // 1210, 20 + 1 + 2 x 6
                               0x00, 0x00, 0x00, 0x00,                          // version 0
                               0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // chunk id
                               0x11, 0x12, 0x13, 0x14,                          // chunk version
                               0x23,                                            // data part 1 of 3
                               0x00, 0x00, 0x00, 0x02,                          // two other holders
                               0x7F, 0x00, 0x00, 0x01};
  // The ports are known only once the servers run, so they are appended here, in chain order.
  for (uint8_t b : bigEndian(first.port(), 2)) init.push_back(b);
  for (uint8_t b : {0x7F, 0x00, 0x00, 0x01}) init.push_back(b);
  for (uint8_t b : bigEndian(second.port(), 2)) init.push_back(b);
  // The 34 is made up of version 4, chunk id 8, write id 4, block 2, offset 4, size 4, the
  // constant 2 in 4 bytes and the checksum in 4. With 512 bytes of data that makes 546, or 0x222.
  std::vector<uint8_t> data = {0x00, 0x00, 0x04, 0xBC, 0x00, 0x00, 0x02, 0x22,  // 1212, 34 + 512
                               0x00, 0x00, 0x00, 0x01,                          // version 1
                               0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // chunk id
                               0x00, 0x00, 0x00, 0x01,                          // write id 1
                               0x00, 0x02,                                      // block 7 / 3
                               0x00, 0x00, 0x01, 0x23,                          // offset in block
                               0x00, 0x00, 0x02, 0x00,                          // size
                               0x00, 0x00, 0x00, 0x02};                         // CRC-32C
  for (uint8_t b : bigEndian(crc, 4)) data.push_back(b);
  data.insert(data.end(), block->data(), block->data() + block->size());

  const std::vector<testbed::LoggedPacket> log = server_.server().log().all();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(init, log[0].packet.bytes());
  EXPECT_EQ(data, log[1].packet.bytes());

  // The second block: its message alone, write id 2.
  auto later = makeBlock(/*blockIndex=*/10, 0, 5, 0x44);
  enqueue(**writer, later, 2);
  // Ids 0 and 1 must both be gone: the init's status has to be taken off the pending list as well
  // as the block's.
  EXPECT_EQ((std::vector<uint32_t>{2}), (*writer)->pendingWriteIds());
  ASSERT_EQ("", driveUntilCompleted(2));
  const std::vector<testbed::LoggedPacket> after = server_.server().log().all();
  ASSERT_EQ(3u, after.size());
  const std::vector<uint8_t> second2 = after[2].packet.bytes();
  // 42 is 8 bytes of type and length plus the 34 fixed bytes, followed by 5 bytes of data; the
  // length field therefore reads 34 + 5 = 39.
  ASSERT_EQ(42u + 5u, second2.size());
  // The first 26 bytes reach up to the block within the part, which is 10 / 3 = 3. Offset, size,
  // checksum and data follow and are not compared again.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x04, 0xBC, 0x00, 0x00, 0x00, 39, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02,
                                  0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03}),
            std::vector<uint8_t>(second2.begin(), second2.begin() + 26));
}

TEST_F(BlockWriterTest, ChainOfThreeConnectsToTheLastAndEveryHolderStoresTheBlock) {
  TestChunkserver first;
  TestChunkserver second;
  first.start();
  second.start();
  auto writer = makeWriter(chain(kStandard, {&first, &second, &server_}));
  auto block = makeBlock(4, 100, 3000, 9);
  enqueue(**writer, block, 1);
  ASSERT_EQ("", driveUntilCompleted(1));

  // The client talks to the last only; each holder passes the rest of the chain on.
  EXPECT_EQ(0u, first.server().links().size() - first.writes().inits().size());
  ASSERT_EQ(1u, server_.writes().inits().size());
  const std::vector<testbed::ChainAddress> named = {{TestChunkserver::kIp, first.port()},
                                                    {TestChunkserver::kIp, second.port()}};
  EXPECT_EQ(named, server_.writes().inits()[0].request.chain);
  ASSERT_EQ(1u, second.writes().inits().size());
  // Each holder is named just the ones before it: the last gets first and second, the second gets
  // first, and the first gets an empty chain.
  EXPECT_EQ(std::vector<testbed::ChainAddress>(named.begin(), named.begin() + 1),
            second.writes().inits()[0].request.chain);
  ASSERT_EQ(1u, first.writes().inits().size());
  EXPECT_TRUE(first.writes().inits()[0].request.chain.empty());
  for (TestChunkserver* holder : {&first, &second, &server_}) {
    // The stored block is returned from its start, so the written bytes are found at the block's
    // offset, 100.
    const std::vector<uint8_t> stored = holder->writes().block(kChunkId, kStandard, 4);
    EXPECT_EQ(0, std::memcmp(stored.data() + 100, block->data(), 3000)) << holder->port();
    EXPECT_EQ(std::vector<uint32_t>{kChunkVersion}, holder->writes().versions(kChunkId));
  }
}

TEST_F(BlockWriterTest, ChainOfOneNamesNoOtherHolder) {
  auto writer = makeWriter();
  enqueue(**writer, makeBlock(0, 0, 1, 1), 1);
  ASSERT_EQ("", driveUntilCompleted(1));
  const std::vector<testbed::LoggedPacket> inits = server_.server().log().ofType(1210);
  ASSERT_EQ(1u, inits.size());
  // The 4 on both sides cancels out: the packet's data must be 21 bytes, 20 fixed ones and one for
  // the part.
  EXPECT_EQ(4u + 20u + 1u, inits[0].packet.data.size() + 4u);  // length field 20 + part + 0 x 6
  EXPECT_TRUE(server_.writes().inits()[0].request.chain.empty());
}

// The block index within the chunk is divided by the number of data parts, for parity parts too:
// 125 / 3 = 41, 171 / 3 = 57 and 60 / 12 = 5. A standard chunk has a width of one, so 700 stays
// 700.
TEST_F(BlockWriterTest, BlockInPartFollowsThePartsWidth) {
  struct Case {
    ChunkPart part;
    uint32_t blockIndex;
    uint16_t blockInPart;
  };
  const std::vector<Case> cases = {
      {kStandard, 700, 700},
      {ChunkPart::getDataChunkPart(3, 2), 3 * 41 + 2, 41},
      {ChunkPart::getParityChunkPart(3, 0), 3 * 57, 57},
      {ChunkPart::getParityChunkPart(12, 3), 12 * 5, 5},  // a part of two bytes on the wire
  };
  // Runs across the cases, because neither completed_ nor the server's list of writes is emptied
  // between them.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part.toString());
    auto writer = makeWriter(c.part);
    enqueue(**writer, makeBlock(c.blockIndex, 10, 20, 3), static_cast<int>(n));
    ASSERT_EQ("", driveUntilCompleted(++n));
    ASSERT_EQ(n, server_.writes().writes().size());
    EXPECT_EQ(c.blockInPart, server_.writes().writes().back().head.blockInPart);
    EXPECT_TRUE(server_.writes().holds(kChunkId, c.part, c.blockInPart));
    EXPECT_EQ(c.part, server_.writes().inits().back().request.part);
  }
}

// One status fault and what the writer must make of it.
struct StatusFaultCase {
  std::string name;
  WriteFault fault;
  uint32_t onWrite;  // the write id whose status misbehaves
  // The innermost text alone; writeFailure() puts the two outer levels around it.
  std::string cause;
  QarStatus status;  // of the failure (22 unless the server gave one)
};

TEST_F(BlockWriterTest, EveryMalformedOrFailingStatusFailsTheWriterWithItsText) {
  const std::string malformed = "received malformed cstocl::writeStatus\n  caused by: ";
  // The order of the writer's checks shows in the cases. A wrong chunk id wins over an error
  // status in the same message, so the failure keeps the I/O status. A repeated status fails as an
  // unexpected id, because the first copy already took write 1 off the pending list.
  const std::vector<StatusFaultCase> cases = {
      {"other type", WriteFault::otherType(1201), 1,
       malformed + "unexpected packet type #1201 while trying to deserialize cstocl::writeStatus (#1211)",
       QarStatus::kIoError},
      {"version 1", WriteFault::version(1), 1, malformed + "expected packet version 0, got 1",
       QarStatus::kIoError},
      {"trailing byte", WriteFault::trailingByte(), 1, malformed + "buffer longer than expected",
       QarStatus::kIoError},
      {"other chunk", WriteFault::wrongChunkId(), 1, "invalid chunk ID in cstocl::writeStatus",
       QarStatus::kIoError},
      {"other chunk with an error status", WriteFault::wrongChunkId(static_cast<uint8_t>(QarStatus::kNoSpaceLeft)),
       1, "invalid chunk ID in cstocl::writeStatus", QarStatus::kIoError},
      {"unknown write id", WriteFault::unknownWriteId(1000), 1, "unexpected write ID in cstocl::writeStatus",
       QarStatus::kIoError},
      {"repeated write id", WriteFault::duplicate(), 1, "unexpected write ID in cstocl::writeStatus",
       QarStatus::kIoError},
      {"error status", WriteFault::error(static_cast<uint8_t>(QarStatus::kNoSpaceLeft)), 1,
       "chunkserver reported an error (" + errorString(QarStatus::kNoSpaceLeft) + ")", QarStatus::kNoSpaceLeft},
      {"error status past the last known status, read as 73", WriteFault::error(200), 1,
       "chunkserver reported an error (" + errorString(static_cast<QarStatus>(73)) + ")",
       static_cast<QarStatus>(73)},
      {"error status of the init", WriteFault::error(static_cast<uint8_t>(QarStatus::kWrongChunkVersion)), 0,
       "chunkserver reported an error (" + errorString(QarStatus::kWrongChunkVersion) + ")",
       QarStatus::kWrongChunkVersion},
  };
  const ChunkPart part = ChunkPart::getParityChunkPart(4, 1);
  for (const StatusFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Write ids start again with each writer, so the fault of the case before would hit this one's
    // writes as well.
    server_.writes().clearFaults();
    server_.writes().addFault(c.fault, testbed::onWriteId(c.onWrite));
    completed_.clear();
    auto writer = makeWriter(part);
    enqueue(**writer, makeBlock(8, 0, 100, 5), 1);
    // Without the reset, a status left by the previous case could pass for this one's.
    failureStatus_ = QarStatus::kOk;
    EXPECT_EQ(writeFailure(server_, part, c.cause), drive([&] { return false; }));
    EXPECT_EQ(c.status, failureStatus_);
  }
}

// A deferred status makes write 2 finish before write 1, which would mix up the callbacks if
// statuses were matched by arrival. Two statuses in one segment must both be taken from the same
// received data.
TEST_F(BlockWriterTest, StatusesOutOfOrderOrInOneSegmentAreMatchedByWriteId) {
  struct Case {
    std::string name;
    WriteFault fault;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {"write 1 answered after write 2", WriteFault::defer(), {2, 1, 3}},
      {"writes 1 and 2 answered in one segment", WriteFault::coalesce(), {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.writes().clearFaults();
    server_.writes().addFault(c.fault, testbed::onWriteId(1));
    completed_.clear();
    auto writer = makeWriter();
    // Block by block, so that the server answers write 2 only after write 1.
    for (int tag = 1; tag <= 3; ++tag) enqueue(**writer, makeBlock(tag, 0, 1000, tag), tag);
    ASSERT_EQ("", driveUntilCompleted(3));
    EXPECT_EQ(c.order, completed_);
    // The init's id is covered too, not just the three blocks.
    EXPECT_TRUE((*writer)->pendingWriteIds().empty());
  }
}

TEST_F(BlockWriterTest, DestroyingWithWritesPendingRunsNoCallbackAndLowersTheGauge) {
  // The server takes writes 2 and 3 but sends no status, so they stay pending for as long as the
  // writer exists.
  server_.writes().addFault(WriteFault::noStatus(), testbed::onWriteId(2));
  server_.writes().addFault(WriteFault::noStatus(), testbed::onWriteId(3));
  const uint64_t before = pendingGauge();
  auto writer = makeWriter();
  for (int tag = 1; tag <= 3; ++tag) enqueue(**writer, makeBlock(tag, 0, 10, tag), tag);
  EXPECT_EQ(before + 4, pendingGauge());  // the init and three writes
  ASSERT_EQ("", driveUntilCompleted(1));
  // Waits until the server has all three writes, so the writer is destroyed with writes that are
  // sent but unanswered, not with unsent ones.
  ASSERT_TRUE(server_.writes().waitForWrites(3, kDeadline));
  // Of the four, the init and write 1 are answered; destroying the writer has to take the other
  // two off the gauge.
  EXPECT_EQ(before + 2, pendingGauge());
  writer->destroy();
  EXPECT_EQ(before, pendingGauge());
  EXPECT_EQ(std::vector<int>{1}, completed_);
}

TEST_F(BlockWriterTest, EndMessageOnlyAfterAnInitAndTheNextSessionReusesTheSocket) {
  {
    // Never given a block: neither init nor end goes out.
    auto idle = makeWriter();
    idle->stopDriving();
    (*idle)->endSession();
  }
  // The idle writer's connection may be accepted late. Waiting for it keeps it out of the
  // difference from linksBefore.
  ASSERT_TRUE(server_.server().waitForAcceptedLinks(1, kDeadline));
  const size_t linksBefore = server_.server().links().size();
  const unsigned long long reusedBefore = counter("ConnectionPool.get.reused");
  const unsigned long long closedBefore = counter("BlockWriter.closed-sockets");
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    auto writer = makeWriter();
    enqueue(**writer, makeBlock(0, 0, 64, 1), session);
    ASSERT_EQ("", driveUntilCompleted(static_cast<size_t>(session)));
    // The writer leaves the multiplexer before its session ends, as the socket may then go to the
    // pool and on to another writer. The clock has not moved, so the idle limit is not reached.
    writer->stopDriving();
    (*writer)->endSession();
    EXPECT_TRUE(server_.writes().waitForEnds(static_cast<size_t>(session), kDeadline));
  }
  EXPECT_EQ(2u, server_.writes().ends().size());
  // Exactly two end messages, one for each session with a block and none for the idle writer. A
  // count below two would wrap round and fail as well.
  EXPECT_EQ(0u, server_.server().log().count(1213) - 2);
  EXPECT_EQ(0u, server_.writes().inits().size() - 2);
  // The second session took the first one's socket: one connection carried both.
  EXPECT_EQ(reusedBefore + 1, counter("ConnectionPool.get.reused"));
  EXPECT_EQ(closedBefore, counter("BlockWriter.closed-sockets"));
  // One new link for two sessions: the first session opened it and the second took it from the
  // pool.
  EXPECT_EQ(linksBefore + 1, server_.server().links().size());
  EXPECT_EQ(2u, server_.writes().inits().size());
}

TEST_F(BlockWriterTest, WriterWithoutBlocksPoolsItsConnectedSocketAndSendsNothing) {
  const unsigned long long putBefore = counter("ConnectionPool.put");
  const unsigned long long closedBefore = counter("BlockWriter.closed-sockets");
  auto idle = makeWriter();
  // The socket has to be connected first, since it is the connected socket that is expected in the
  // pool.
  ASSERT_EQ("", drive([&] { return (*idle)->getSocket().isConnected(); }));
  idle->stopDriving();
  // Exactly at the limit the socket is still pooled; the test of the idle session goes one
  // microsecond further and expects it closed.
  clock_.advance(MultiplexableBlockWriter::kPoolingIdleLimit);  // made no more than 2 s before
  (*idle)->endSession();
  idle->destroy();
  EXPECT_EQ(putBefore + 1, counter("ConnectionPool.put"));
  EXPECT_EQ(closedBefore, counter("BlockWriter.closed-sockets"));

  // The next session runs on that socket; the idle one left nothing on it.
  auto writer = makeWriter();
  enqueue(**writer, makeBlock(0, 0, 64, 1), 1);
  ASSERT_EQ("", driveUntilCompleted(1));
  EXPECT_EQ(1u, server_.server().links().size());
  const std::vector<testbed::LoggedPacket> log = server_.server().log().all();
  // Anything the idle writer had sent would come before these two in the log of the shared
  // connection.
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(1210u, log[0].packet.type);
  EXPECT_EQ(1212u, log[1].packet.type);
}

TEST_F(BlockWriterTest, SessionIdleBeyondTheLimitSendsTheEndAndClosesTheSocket) {
  const unsigned long long closedBefore = counter("BlockWriter.closed-sockets");
  auto writer = makeWriter();
  enqueue(**writer, makeBlock(0, 0, 64, 1), 1);
  ASSERT_EQ("", driveUntilCompleted(1));
  writer->stopDriving();
  // One microsecond over the limit is enough to keep the socket out of the pool. The end message
  // must go out all the same before the socket is closed.
  clock_.advance(MultiplexableBlockWriter::kPoolingIdleLimit + std::chrono::microseconds(1));
  (*writer)->endSession();
  EXPECT_TRUE(server_.writes().waitForEnds(1, kDeadline));
  writer->destroy();
  EXPECT_EQ(closedBefore + 1, counter("BlockWriter.closed-sockets"));
  // The server notices the closing some time after the client's side is gone, hence a wait and not
  // a direct check.
  ASSERT_TRUE(server_.server().waitForLinks(
      [](const std::vector<testbed::LinkSnapshot>& links) { return links.size() == 1 && !links[0].open; }, kDeadline));
}

TEST_F(BlockWriterTest, InitStatusArrivingLastEndsTheSessionAndClosesTheSocket) {
  // The init's status is held back until the end message, so write 1 completes while id 0 is still
  // pending. Such a socket must not be pooled: the next session would read a status that is not
  // its own.
  server_.writes().addFault(WriteFault::deferToEnd(), testbed::onWriteId(0));
  const unsigned long long closedBefore = counter("BlockWriter.closed-sockets");
  auto writer = makeWriter();
  enqueue(**writer, makeBlock(0, 0, 64, 1), 1);
  ASSERT_EQ("", driveUntilCompleted(1));
  EXPECT_EQ(std::vector<uint32_t>{0}, (*writer)->pendingWriteIds());
  writer->stopDriving();
  (*writer)->endSession();
  EXPECT_TRUE(server_.writes().waitForEnds(1, kDeadline));
  writer->destroy();
  EXPECT_EQ(closedBefore + 1, counter("BlockWriter.closed-sockets"));

  // The late status went to the closed socket; the next session has a connection of its own.
  auto next = makeWriter();
  enqueue(**next, makeBlock(1, 0, 64, 2), 2);
  ASSERT_EQ("", driveUntilCompleted(2));
  EXPECT_EQ(2u, server_.server().links().size());
}

TEST_F(BlockWriterTest, StatusThatDoesNotComeFailsAfterTheReceiveTimeOut) {
  // The delay of 60 s is in real time and longer than kDeadline, so the status cannot arrive
  // before the test is over.
  server_.writes().addFault(WriteFault::delayed(milliseconds(60000)), testbed::onWriteId(1));
  const std::chrono::microseconds limit(4'000'000);
  multiplexer_.setReceiveTimeout(limit);
  auto writer = makeWriter();
  enqueue(**writer, makeBlock(0, 0, 64, 1), 1);
  // Everything sent and the init answered: from now on nothing arrives.
  ASSERT_EQ("", drive([&] { return (*writer)->pendingWriteIds() == std::vector<uint32_t>{1} && !(*writer)->wantSend(); }));
  clock_.advance(limit + std::chrono::microseconds(1));
  EXPECT_EQ("no data received from " + textOf(server_) + " within " + durationToString(limit, DurationFormat::kLong),
            drive([] { return false; }));
  EXPECT_TRUE(completed_.empty());
  server_.stop();  // ends the delayed status at once
}

// The receive time-out holds for a writer with nothing pending too, timed from its creation: a part
// that gets no block fails a stripe writer that outlives the limit.
TEST_F(BlockWriterTest, IdleWriterFailsAfterTheReceiveTimeOutFromItsCreation) {
  const std::chrono::microseconds limit(4'000'000);
  multiplexer_.setReceiveTimeout(limit);
  auto idle = makeWriter();
  ASSERT_EQ("", drive([&] { return (*idle)->getSocket().isConnected(); }));
  // At exactly the limit a pass must still succeed; the next microsecond makes it fail.
  clock_.advance(limit);
  ASSERT_EQ("", drive([] { return true; }));
  clock_.advance(std::chrono::microseconds(1));
  EXPECT_EQ("no data received from " + textOf(server_) + " within " + durationToString(limit, DurationFormat::kLong),
            drive([] { return false; }));
}

TEST_F(BlockWriterTest, ConnectionClosedOrRefusedFailsTheWriter) {
  {
    // Closed when the second write arrives: the first is answered, the second never.
    server_.writes().addFault(WriteFault::close(), testbed::onWriteId(2));
    auto writer = makeWriter();
    for (int tag = 1; tag <= 2; ++tag) enqueue(**writer, makeBlock(tag, 0, 100, tag), tag);
    const std::string failure = drive([] { return false; });
    // Position 0 means that the text starts with the two outer levels; the cause after them is not
    // fixed here.
    EXPECT_EQ(0u, failure.find(writeFailure(server_, kStandard, ""))) << failure;
    EXPECT_EQ(std::vector<int>{1}, completed_);
    // The server stored the second block before it closed the connection, so a write that failed
    // for the client may still be on the holder.
    EXPECT_TRUE(server_.writes().holds(kChunkId, kStandard, 2));
  }
  {
    server_.setListenMode(ListenMode::kRefuse);
    auto writer = makeWriter();
    enqueue(**writer, makeBlock(0, 0, 64, 1), 3);
    // The refusal is reported while polling, before any message is exchanged, so the text has none
    // of the writer's levels about a part and a chunk.
    EXPECT_EQ("error signaled while polling on " + textOf(server_), drive([] { return false; }));
  }
}

TEST_F(BlockWriterTest, ConnectThatCannotCompleteFailsAfterTheConnectTimeOut) {
  server_.setListenMode(ListenMode::kNeverAccept);
  const std::chrono::microseconds limit(30'000);
  multiplexer_.setConnectTimeout(limit);
  auto writer = makeWriter();
  enqueue(**writer, makeBlock(0, 0, 64, 1), 1);
  // One pass with the clock unmoved shows that the connect is merely unfinished and has not failed
  // for another reason.
  ASSERT_EQ("", drive([&] { return true; }));
  // The limit of 30 ms is measured on clock_, so the real time spent so far does not count towards
  // it.
  clock_.advance(limit + std::chrono::microseconds(1));
  EXPECT_EQ("could not connect to " + textOf(server_) + " within " + durationToString(limit, DurationFormat::kLong),
            drive([] { return false; }));
}

}  // namespace

}  // namespace qar
