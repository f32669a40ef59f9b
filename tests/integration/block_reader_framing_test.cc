// The block reader against a chunkserver stream written byte by byte: wherever the stream is cut
// between two socket reads (inside a head, a block, the status, the head after it), the reader hands
// out exactly the blocks asked for, or fails with the text of the fault; a recycled block buffer
// never shows bytes of the block it held before.
#include <apr_portable.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/chunkserver_messages.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/timeout.h"
#include "read/block_reader.h"
#include "read/read_resources_test_util.h"

namespace qar {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kChunkId = 0x3132333435363738;
constexpr uint32_t kChunkVersion = 0x41424344;
constexpr uint32_t kLoopback = 0x7f000001;
// Every wait of a test on a socket has this real-time deadline.
constexpr milliseconds kDeadline{10000};

// The bytes of part block b: no two blocks and no two neighbouring bytes alike.
std::vector<uint8_t> blockBytes(uint32_t b) {
  std::vector<uint8_t> bytes(kQarBlockSize);
  for (uint32_t i = 0; i < kQarBlockSize; ++i) {
    bytes[i] = static_cast<uint8_t>((i * 7 + b * 101 + (i >> 8)) & 0xff);
  }
  return bytes;
}

// A chunkserver's reply stream, message by message, with the offset where each message starts.
class ReplyStream {
 public:
  // A data message for part block b; `crcDelta` spoils its CRC, `lengthDelta` its header's length.
  ReplyStream& data(uint32_t b, uint32_t crcDelta = 0, int32_t lengthDelta = 0) {
    const std::vector<uint8_t> block = blockBytes(b);
    std::vector<uint8_t> head;
    cstocl::readData::serializeHead(head, static_cast<uint32_t>(int64_t{kQarBlockSize} + lengthDelta),
                                    /*chunkId=*/kChunkId, /*readOffset=*/b * kQarBlockSize,
                                    /*readSize=*/kQarBlockSize, /*crcPolynomial=*/CrcPolynomial::kCrc32C,
                                    /*crc=*/crc32C(block.data(), kQarBlockSize) + crcDelta);
    headStarts_.push_back(bytes_.size());
    append(head);
    bodyStarts_.push_back(bytes_.size());
    append(block);
    return *this;
  }
  ReplyStream& status(QarStatus status = kOk, uint64_t chunkId = kChunkId) {
    std::vector<uint8_t> bytes;
    cstocl::readStatus::serialize(bytes, chunkId, status);
    headStarts_.push_back(bytes_.size());
    append(bytes);
    return *this;
  }
  ReplyStream& raw(const std::vector<uint8_t>& bytes) {
    append(bytes);
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Every cut inside or at the edges of each head and status, and a few inside each block.
  std::vector<size_t> cuts() const {
    std::vector<size_t> cuts;
    for (size_t start : headStarts_) {
      for (size_t at = start; at <= start + kReadDataHeadSize && at <= bytes_.size(); ++at) cuts.push_back(at);
    }
    for (size_t start : bodyStarts_) {
      for (size_t inside : {size_t{1}, size_t{2}, size_t{kQarBlockSize / 2}, size_t{kQarBlockSize - 1}}) {
        cuts.push_back(start + inside);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
  }

 private:
  void append(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

  std::vector<uint8_t> bytes_;
  std::vector<size_t> headStarts_;
  std::vector<size_t> bodyStarts_;
};

// What the reader made of a stream: the blocks in the order handed out (part block index and
// whether the bytes are exactly that block's), and the failure's text, if any.
struct Outcome {
  std::vector<uint32_t> blocks;
  bool bytesExact = true;
  std::string failure;
};

int descriptorOf(BlockReader& reader) {
  apr_os_sock_t fd = -1;
  apr_os_sock_get(&fd, reader.getSocket().aprSocket());
  return fd;
}

uint32_t unreadBytes(int fd) {
  int waiting = 0;
  EXPECT_EQ(0, ::ioctl(fd, FIONREAD, &waiting));
  return static_cast<uint32_t>(waiting);
}

class BlockReaderFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listenFd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(0, ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listenFd_, 64));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override { ::close(listenFd_); }

  // A reader connected to this test's end, which `server` receives.
  std::unique_ptr<BlockReader> connect(int& server) {
    auto reader = std::make_unique<BlockReader>(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(),
                                                NetworkAddress(kLoopback, port_), resources_.get(), clock_);
    server = acceptPeer(*reader);
    if (!reader->getSocket().isConnected()) reader->doneConnecting();
    return reader;
  }

  // The connection of `reader` (others waiting, the pool's leftovers, are closed).
  int acceptPeer(BlockReader& reader) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    EXPECT_EQ(0, ::getsockname(descriptorOf(reader), reinterpret_cast<sockaddr*>(&local), &length));
    for (;;) {
      pollfd ready{listenFd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(kDeadline.count())) != 1) return -1;
      sockaddr_in peer{};
      length = sizeof(peer);
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0 || peer.sin_port == local.sin_port) return fd;
      ::close(fd);
    }
  }

  // Drives the reader as its stripe reader does (one block per startReceivingBlock, taken before
  // the next is started) on what its socket holds now, without waiting. Whether it still wants data.
  bool driveOnWhatArrived(BlockReader& reader, Outcome& outcome) {
    const int fd = descriptorOf(reader);
    while (true) {
      if (reader.state() == BlockReader::ReadOperationState::kFinished) {
        while (reader.hasCompleteBlock()) {
          const DataCacheBlock block = reader.getCompleteBlock();
          outcome.blocks.push_back(block.blockIndex);
          const std::vector<uint8_t> expected = blockBytes(block.blockIndex);
          outcome.bytesExact = outcome.bytesExact && block.offsetInBlock == 0 && block.sizeInBlock == kQarBlockSize &&
                               std::memcmp(block.buffer.data(), expected.data(), kQarBlockSize) == 0;
        }
        if (!reader.hasPendingBlock()) return false;
        reader.startReceivingBlock();
      }
      reader.receiveData();
      if (reader.state() != BlockReader::ReadOperationState::kFinished && unreadBytes(fd) == 0) return true;
    }
  }

  // Sends `bytes` and lets the reader take them as they come, until it took every byte sent (or
  // wants no more); waits, with the test's deadline, for bytes for the reader or for room to send
  // the rest (a send the socket took only in part goes on once the reader made room).
  bool deliver(BlockReader& reader, int server, const uint8_t* bytes, size_t size, Outcome& outcome) {
    const Timeout deadline(kDeadline);
    size_t sent = 0;
    while (true) {
      if (sent < size) {
        const ssize_t n = ::send(server, bytes + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (!driveOnWhatArrived(reader, outcome)) return false;
      if (sent == size) return true;
      pollfd ready[] = {{descriptorOf(reader), POLLIN, 0}, {server, POLLOUT, 0}};
      const auto left = std::chrono::duration_cast<milliseconds>(deadline.remainingTime()).count();
      if (left <= 0) {
        ADD_FAILURE() << "the reader took " << sent << " of " << size << " bytes within the deadline";
        return false;
      }
      ::poll(ready, 2, static_cast<int>(left));
    }
  }

  // Everything is sent: lets the reader take what is still under way. Whether it ended.
  bool finish(BlockReader& reader, Outcome& outcome) {
    const Timeout deadline(kDeadline);
    while (driveOnWhatArrived(reader, outcome)) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline.remainingTime()).count();
      if (left <= 0) return false;
      pollfd ready{descriptorOf(reader), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left));
    }
    return true;
  }

  // Asks for `requests` (first block, count), sends the stream in two pieces cut at `cut`, and
  // drives the reader to the end: every block asked for, or a failure.
  Outcome run(const ReplyStream& stream, size_t cut, const std::vector<std::pair<uint32_t, uint32_t>>& requests) {
    Outcome outcome;
    int server = -1;
    auto reader = connect(server);
    EXPECT_GE(server, 0);
    try {
      for (auto [first, count] : requests) reader->requestBlocks(first, count);
      while (reader->wantSend()) reader->sendData();
      const uint8_t* bytes = stream.bytes().data();
      if (deliver(*reader, server, bytes, cut, outcome) &&
          deliver(*reader, server, bytes + cut, stream.bytes().size() - cut, outcome) &&
          !finish(*reader, outcome)) {
        outcome.failure = "the reader still waits at the end of the stream";
      }
    } catch (const Exception& e) {
      outcome.failure = e.what();
    }
    reader.reset();
    ::close(server);
    return outcome;
  }

  ManualClock clock_;
  read_test::TestReadResources resources_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

// Two requests on one connection (blocks 5 and 6, then 7): the block after a block, the status
// after a block and the head after a status are all cut everywhere.
TEST_F(BlockReaderFramingTest, EveryCutGivesTheBlocksAskedFor) {
  ReplyStream stream;
  stream.data(5).data(6).status().data(7).status();
  const std::vector<size_t> cuts = stream.cuts();
  ASSERT_GT(cuts.size(), 150u);
  for (size_t cut : cuts) {
    const Outcome outcome = run(stream, cut, {{5, 2}, {7, 1}});
    EXPECT_EQ("", outcome.failure) << "cut at " << cut;
    EXPECT_EQ((std::vector<uint32_t>{5, 6, 7}), outcome.blocks) << "cut at " << cut;
    EXPECT_TRUE(outcome.bytesExact) << "cut at " << cut;
  }
}

// One row per fault in the second of two blocks, each cut everywhere around its messages: the good
// block before it comes out, then the fault's text; nothing of the faulty block is handed out.
TEST_F(BlockReaderFramingTest, EveryCutOfAFaultEndsWithItsText) {
  // The CRC-mismatch notice's warning is expected.
  std::ostringstream log;
  ScopedLogger quiet(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kError, TimePrecision::kSeconds));
  const std::string crcText = "CRC mismatch when reading block of chunk #" + std::to_string(kChunkId) + " version " +
                              std::to_string(kChunkVersion) + " part standard";
  std::vector<uint8_t> unknown;
  cltocs::read::serialize(unknown, kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(), 0u, kQarBlockSize,
                          BlockReader::kAcceptedCrcPolynomials);
  struct Row {
    const char* name;
    ReplyStream stream;
    std::string failure;
  };
  std::vector<Row> rows;
  rows.push_back({"crc mismatch", ReplyStream().data(5).data(6, /*crcDelta=*/1).status(), crcText});
  rows.push_back({"data packet one byte short", ReplyStream().data(5).data(6, 0, /*lengthDelta=*/-1).status(),
                  "wrong length of cstocl::readData message from chunkserver, (length: " +
                      std::to_string(kReadDataLength - 1) + ", expected: " + std::to_string(kReadDataLength) + ")"});
  rows.push_back({"data packet one byte long", ReplyStream().data(5).data(6, 0, /*lengthDelta=*/1).status(),
                  "wrong length of cstocl::readData message from chunkserver, (length: " +
                      std::to_string(kReadDataLength + 1) + ", expected: " + std::to_string(kReadDataLength) + ")"});
  rows.push_back({"error status in place of a block", ReplyStream().data(5).status(kNoSuchChunk),
                  "Status '" + errorString(kNoSuchChunk) + "' sent by chunkserver"});
  rows.push_back({"status of another chunk", ReplyStream().data(5).data(6).status(kOk, kChunkId + 1),
                  "Malformed cstocl::readStatus message from chunkserver, incorrect chunk ID (got: " +
                      std::to_string(kChunkId + 1) + ", expected: " + std::to_string(kChunkId) + ")"});
  rows.push_back({"status too early", ReplyStream().data(5).status(),
                  "cstocl::readStatus from chunkserver received too early"});
  rows.push_back({"block where the status is due", ReplyStream().data(5).data(6).data(7),
                  "Unexpected cstocl::readData message received from chunkserver while waiting for "
                  "cstocl::readStatus"});
  rows.push_back({"unknown message", ReplyStream().data(5).raw(unknown),
                  "unknown message 0x" + [] {
                    std::ostringstream text;
                    text << std::hex << cltocs::read::kType;
                    return text.str();
                  }() + " sent by chunkserver"});
  for (const Row& row : rows) {
    for (size_t cut : row.stream.cuts()) {
      const Outcome outcome = run(row.stream, cut, {{5, 2}});
      EXPECT_NE(std::string::npos, outcome.failure.find(row.failure))
          << row.name << ", cut at " << cut << ": " << outcome.failure;
      EXPECT_EQ((std::vector<uint32_t>{5}), outcome.blocks) << row.name << ", cut at " << cut;
      EXPECT_TRUE(outcome.bytesExact) << row.name << ", cut at " << cut;
    }
  }
}

// The status of a request and an error status in place of the next request's block, read in the
// same socket read as the block before them: the socket then holds nothing for a poll to report, and
// starting the next block reports the error at once instead of at a read time-out.
TEST_F(BlockReaderFramingTest, ErrorStatusReadWithTheBlockBeforeFailsTheNextBlockAtOnce) {
  int server = -1;
  auto reader = connect(server);
  ASSERT_GE(server, 0);
  reader->requestBlocks(5, 1);
  reader->requestBlocks(6, 1);
  while (reader->wantSend()) reader->sendData();
  ReplyStream stream;
  stream.data(5).status().status(kWrongChunkVersion);
  const std::vector<uint8_t>& bytes = stream.bytes();
  const int fd = descriptorOf(*reader);
  // The reader's socket reports readable only once the whole stream is there, so that one read takes it.
  const int whole = static_cast<int>(bytes.size());
  ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &whole, sizeof(whole)));
  const Timeout deadline(kDeadline);
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(server, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    pollfd room{server, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline.remainingTime()).count();
    ASSERT_GT(left, 0) << "sent " << sent << " of " << bytes.size();
    if (sent < bytes.size()) ::poll(&room, 1, static_cast<int>(left));
  }
  pollfd arrived{fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&arrived, 1, static_cast<int>(kDeadline.count())));
  ASSERT_EQ(bytes.size(), unreadBytes(fd));

  reader->startReceivingBlock();
  reader->receiveData();
  ASSERT_TRUE(reader->hasCompleteBlock());
  EXPECT_EQ(5u, reader->getCompleteBlock().blockIndex);
  EXPECT_EQ(0u, unreadBytes(fd));
  try {
    reader->startReceivingBlock();
    ADD_FAILURE() << "the carried error status was not reported";
  } catch (const ConnectionException& e) {
    EXPECT_EQ("Status '" + errorString(kWrongChunkVersion) + "' sent by chunkserver", std::string(e.what()));
  }
  reader.reset();
  ::close(server);
}

// A block broken off half way leaves its bytes in the buffer it was received into; the next block
// received into that very buffer, on a fresh session, shows only its own bytes.
TEST_F(BlockReaderFramingTest, RecycledBufferShowsOnlyTheNewBlock) {
  resources_.reserve.setMaxPreservedItemCount(1);
  int server = -1;
  auto reader = connect(server);
  reader->requestBlocks(9, 1);
  while (reader->wantSend()) reader->sendData();
  ReplyStream broken;
  broken.data(9);
  Outcome first;
  const std::vector<uint8_t>& bytes = broken.bytes();
  const size_t half = kReadDataHeadSize + kQarBlockSize / 2;
  ASSERT_TRUE(deliver(*reader, server, bytes.data(), half, first));
  EXPECT_TRUE(first.blocks.empty());
  ::close(server);

  // The block's buffer goes back to the reserve with the session; the next block takes it.
  reader->resetSession();
  server = acceptPeer(*reader);
  ASSERT_GE(server, 0);
  if (!reader->getSocket().isConnected()) reader->doneConnecting();
  reader->requestBlocks(4, 1);
  while (reader->wantSend()) reader->sendData();
  ReplyStream whole;
  whole.data(4).status();
  Outcome second;
  EXPECT_FALSE(deliver(*reader, server, whole.bytes().data(), whole.bytes().size(), second));
  EXPECT_EQ((std::vector<uint32_t>{4}), second.blocks);
  EXPECT_TRUE(second.bytesExact);
  reader.reset();
  ::close(server);
  resources_.reserve.setMaxPreservedItemCount(0);
}

}  // namespace

}  // namespace qar
