// Feeds an arbitrary chunkserver reply stream to a block reader over a real loopback connection, the
// way the stripe reader drives it: a read request, then one block at a time until the request's
// status. The reader may refuse the stream only with an exception of the system's family; every
// block it hands out must be the next block of its request, whole, with the chunk-block index its
// part implies, and never more blocks than were asked for.
//
// A block is 65,536 bytes, far more than an input may be, so the input is a small program that
// writes the stream: raw bytes, well-formed data messages (right or wrong CRC) with their block,
// statuses, runs of one byte value. Its first three bytes choose the chunk part, the request and
// whether CRCs are checked.

#include <apr_general.h>
#include <apr_portable.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qar_common/core/block_size.h"
#include "qar_common/core/chunkserver_messages.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/serialization.h"
#include "read/block_reader.h"
#include "read/read_resources_test_util.h"

using namespace qar;

namespace {

constexpr uint64_t kChunkId = 0x0102030405060708;
constexpr uint32_t kChunkVersion = 7;
constexpr uint32_t kLoopback = 0x7f000001;

// The chunkserver's side: a loopback listener made once per process.
class Listener {
 public:
  Listener() {
    // Non-blocking: a connection the pool's leftovers never made must not hold the harness.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fuzz::require(fd_ >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    fuzz::require(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
    fuzz::require(::listen(fd_, 64) == 0);
    socklen_t length = sizeof(address);
    fuzz::require(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
  }
  // The next connection waiting, if one comes within `waitMs`, and the peer's port.
  int accept(int waitMs, uint16_t* peerPort = nullptr) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) return -1;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (peerPort != nullptr) *peerPort = ntohs(peer.sin_port);
    return fd;
  }
  NetworkAddress address() const { return NetworkAddress(kLoopback, port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Listener& listener() {
  static Listener* instance = new Listener();
  return *instance;
}

// Reads the input as the program that writes the reply stream.
class StreamBuilder {
 public:
  // A request asks for four blocks at most: a longer stream only costs memory (the fuzzer's
  // allocation limit is 8 MiB).
  static constexpr size_t kMaxStream = 8 * kQarBlockSize;

  StreamBuilder(const uint8_t* data, size_t size, uint32_t firstBlock) : data_(data), size_(size), next_(firstBlock) {}

  std::vector<uint8_t> build() {
    while (position_ < size_ && stream_.size() < kMaxStream) {
      const uint8_t operation = take();
      switch (operation % 4) {
        case 0: {  // raw bytes
          const size_t count = take();
          for (size_t i = 0; i < count && position_ < size_; ++i) stream_.push_back(take());
          break;
        }
        case 1:  // a data message for the next block, its CRC right unless bit 4 is set
          dataMessage(/*blockValue=*/take(), /*corrupt=*/(operation & 0x10) != 0, /*offsetShift=*/operation >> 5);
          break;
        case 2: {  // a status
          std::vector<uint8_t> status;
          cstocl::readStatus::serialize(status, /*chunkId=*/kChunkId, /*status=*/static_cast<QarStatus>(take()));
          stream_.insert(stream_.end(), status.begin(), status.end());
          break;
        }
        case 3: {  // a run of one value, up to a block's length
          const size_t length = (size_t{take()} << 8 | take()) % (kQarBlockSize + 1);
          stream_.insert(stream_.end(), length, take());
          break;
        }
      }
    }
    return std::move(stream_);
  }

 private:
  uint8_t take() { return position_ < size_ ? data_[position_++] : 0; }

  void dataMessage(uint8_t blockValue, bool corrupt, uint32_t offsetShift) {
    std::vector<uint8_t> block(kQarBlockSize, blockValue);
    block[blockValue] ^= static_cast<uint8_t>(offsetShift);
    const uint32_t crc = crc32C(block.data(), kQarBlockSize);
    if (corrupt) block[kQarBlockSize - 1] ^= 1;
    std::vector<uint8_t> head;
    cstocl::readData::serializeHead(head, kQarBlockSize, /*chunkId=*/kChunkId,
                                    /*readOffset=*/(next_ + offsetShift) * kQarBlockSize,
                                    /*readSize=*/kQarBlockSize, /*crcPolynomial=*/CrcPolynomial::kCrc32C,
                                    /*crc=*/crc);
    stream_.insert(stream_.end(), head.begin(), head.end());
    stream_.insert(stream_.end(), block.begin(), block.end());
    ++next_;
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  uint32_t next_;
  std::vector<uint8_t> stream_;
};

ChunkPart partFor(uint8_t choice) {
  switch (choice % 3) {
    case 0:
      return ChunkPart();
    case 1:
      return ChunkPart::getDataChunkPart(4, choice / 3 % 4);
    default:
      return ChunkPart::getParityChunkPart(4, choice / 3 % 2);
  }
}

uint32_t chunkBlockOf(const ChunkPart& part, uint32_t partBlock) {
  if (part.isStandard()) return partBlock;
  const uint32_t width = part.blocksInStripe();
  return part.isErasureParity() ? partBlock * width : partBlock * width + part.dataPartNumber();
}

// The reader's client: its pool, connections and limiter live as long as the process, as a client's
// environment outlives its readers.
read_test::TestReadResources& testResources() {
  static auto* resources = new read_test::TestReadResources();
  return *resources;
}

const ReadResources& readResources() {
  static const ReadResources resources = testResources().get();
  return resources;
}

// Takes back what a reader left in the connection pool (a CRC-mismatch notice leaves its
// connection there) and closes the chunkserver's ends, so that the next input starts afresh.
void forgetConnections() {
  for (;;) {
    AprSocket pooled = testResources().connections.pool().getConnection(listener().address());
    if (!pooled.isConnected()) break;  // a new connect: the pool is empty
  }
  for (int fd; (fd = listener().accept(/*waitMs=*/0)) >= 0;) ::close(fd);
}

// The chunkserver's end of the reader's connection; other connections still waiting (the pool's
// leftovers) are closed.
int acceptPeerOf(BlockReader& reader) {
  apr_os_sock_t fd = -1;
  fuzz::require(apr_os_sock_get(&fd, reader.getSocket().aprSocket()) == APR_SUCCESS);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  fuzz::require(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0);
  for (;;) {
    uint16_t peerPort = 0;
    const int server = listener().accept(/*waitMs=*/10'000, &peerPort);
    fuzz::require(server >= 0);
    if (peerPort == ntohs(local.sin_port)) return server;
    ::close(server);
  }
}

// Writes what the socket takes of the rest of the stream; closes the writing side at the end.
void feed(int server, const std::vector<uint8_t>& stream, size_t& sent, bool& closed) {
  if (sent < stream.size()) {
    const ssize_t n = ::send(server, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
  } else if (!closed) {
    ::shutdown(server, SHUT_WR);
    closed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  apr_initialize();
  // The reader's warnings (a CRC-mismatch notice that fails) would flood the fuzzer's output.
  LoggerProvider::internalInstance() =
      std::make_unique<LevelAwareLogger>(&std::cerr, LogSeverity::kError, TimePrecision::kSeconds);
  std::vector<uint8_t> blocks = {0, 1, 0, 1, 'a', 1, 'b', 2, 0};
  std::vector<uint8_t> corrupt = {3, 2, 0, 0x11, 'a', 2, 0};
  std::vector<uint8_t> error = {1, 1, 5, 2, 7};
  fuzz::writeSeeds({blocks, corrupt, error});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const ChunkPart part = partFor(data[0]);
  testResources().checkReadCrc = (data[0] & 0x80) != 0;
  const uint32_t blockCount = 1 + data[1] % 4;
  const uint32_t firstBlock = data[2] % 1024;
  const std::vector<uint8_t> stream = StreamBuilder(data + 3, size - 3, firstBlock).build();

  {
    BlockReader reader(kChunkId, kChunkVersion, part, listener().address(), readResources(), realClock());
    const int server = acceptPeerOf(reader);
    reader.doneConnecting();
    uint32_t handedOut = 0;
    size_t sent = 0;
    bool closed = false;
    try {
      reader.requestBlocks(firstBlock, blockCount);
      // Each round sends or receives something, or the stream has ended and the reader fails on it.
      for (int round = 0; round < (1 << 16); ++round) {
        feed(server, stream, sent, closed);
        if (reader.wantSend()) reader.sendData();
        if (reader.state() == BlockReader::ReadOperationState::kFinished) {
          while (reader.hasCompleteBlock()) {
            const DataCacheBlock block = reader.getCompleteBlock();
            fuzz::require(block.blockIndex == chunkBlockOf(part, firstBlock + handedOut));
            fuzz::require(block.offsetInBlock == 0 && block.sizeInBlock == kQarBlockSize);
            ++handedOut;
          }
          if (!reader.hasPendingBlock()) break;
          reader.startReceivingBlock();
        }
        reader.receiveData();
      }
    } catch (const Exception&) {
      // Refused: the stripe reader reads the part elsewhere.
    }
    fuzz::require(handedOut <= blockCount);
    ::close(server);
  }
  forgetConnections();
  return 0;
}
