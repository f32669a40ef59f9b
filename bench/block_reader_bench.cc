// Throughput of BlockReader, pipelining 64-block requests, against a raw loopback stream of the same
// packets read into 64 KiB buffers, in alternating turns of one run, with read CRC checking on and
// off. Two servers, both with precomputed blocks and CRCs: the test chunkserver, and a bare writer
// that leaves the reading side the bottleneck. The counter `ratio` is the reader's throughput over
// the raw stream's (goal >= 0.8 with CRC on).

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "read/block_reader.h"
#include "read/read_resources_test_util.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/multiplexer.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

constexpr uint64_t kChunkId = 0x0102030405060708;
constexpr uint32_t kChunkVersion = 3;
constexpr uint32_t kBlocksPerRequest = 64;
constexpr uint32_t kPartBlocks = 1024;          // 64 MiB per pass over the part
constexpr uint32_t kRequestsPerIteration = 16;  // 64 MiB per iteration
constexpr uint32_t kDistinctBlocks = 64;

bool readAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

// sendmsg rather than writev: a reader that hangs up with requests pending must not raise SIGPIPE.
bool writeAll(int fd, iovec* vectors, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    while (count > 0 && static_cast<size_t>(n) >= vectors->iov_len) {
      n -= vectors->iov_len;
      ++vectors;
      --count;
    }
    if (count > 0) {
      vectors->iov_base = static_cast<uint8_t*>(vectors->iov_base) + n;
      vectors->iov_len -= n;
    }
  }
  return true;
}

// Answers standard-copy read requests of one chunk on every connection, in order, with blocking
// writes: per block the precomputed 36-byte head and the block, then the status. Nothing else: a
// writer that cannot be the bottleneck, to set beside the test chunkserver.
class PrecomputedChunkserver {
 public:
  PrecomputedChunkserver() {
    blocks_.resize(kDistinctBlocks, std::vector<uint8_t>(kQarBlockSize));
    std::vector<uint32_t> crcs(kDistinctBlocks);
    for (uint32_t b = 0; b < kDistinctBlocks; ++b) {
      for (uint32_t i = 0; i < kQarBlockSize; ++i) {
        blocks_[b][i] = static_cast<uint8_t>(i * 131 + b * 7 + (i >> 9));
      }
      crcs[b] = qarCrc32(blocks_[b].data(), kQarBlockSize, CrcPolynomial::kCrc32C);
    }
    for (uint32_t b = 0; b < kPartBlocks; ++b) {
      heads_.push_back(cstocl::readData::buildHead(kQarBlockSize, kChunkId, /*readOffset=*/b * kQarBlockSize,
                                                   /*readSize=*/kQarBlockSize, CrcPolynomial::kCrc32C,
                                                   /*crc=*/crcs[b % kDistinctBlocks]));
    }
    status_ = cstocl::readStatus::build(kChunkId, /*status=*/kOk);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~PrecomputedChunkserver() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& connection : connections_) {
      ::shutdown(connection.fd, SHUT_RDWR);
      connection.thread.join();
      ::close(connection.fd);
    }
  }

  NetworkAddress address() const { return NetworkAddress(0x7F000001, port_); }

 private:
  struct Connection {
    int fd;
    std::thread thread;
  };

  void acceptLoop() {
    while (true) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back({fd, std::thread()});
      connections_.back().thread = std::thread([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<uint8_t> request(37);
    std::vector<iovec> vectors(2 * kBlocksPerRequest + 1);
    while (readAll(fd, request.data(), request.size())) {
      uint64_t chunkId = 0;
      uint32_t chunkVersion = 0, readOffset = 0, readSize = 0, acceptedCrcPolynomials = 0;
      ChunkPart chunkPart;
      cltocs::read::deserialize(request, chunkId, chunkVersion, chunkPart, readOffset, readSize,
                                acceptedCrcPolynomials);
      const uint32_t first = readOffset / kQarBlockSize;
      const uint32_t count = readSize / kQarBlockSize;
      if (count > kBlocksPerRequest || first + count > kPartBlocks) {
        return;
      }
      int used = 0;
      for (uint32_t b = first; b < first + count; ++b) {
        vectors[used++] = {const_cast<uint8_t*>(heads_[b].data()), heads_[b].size()};
        vectors[used++] = {blocks_[b % kDistinctBlocks].data(), kQarBlockSize};
      }
      vectors[used++] = {const_cast<uint8_t*>(status_.data()), status_.size()};
      if (!writeAll(fd, vectors.data(), used)) {
        return;
      }
    }
  }

  std::vector<std::vector<uint8_t>> blocks_;
  std::vector<NetworkPacket> heads_;
  NetworkPacket status_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

// The test chunkserver with one 64 MiB chunk whose standard part (blocks and CRCs) is built before
// the first read, and without its packet log.
NetworkAddress testChunkserver() {
  static testbed::TestChunkserver gServer(testbed::TestChunkserverOptions{.logPackets = false});
  static const bool gStarted = [] {
    gServer.store().putGenerated(kChunkId, kChunkVersion, kPartBlocks * kQarBlockSize, /*seed=*/5,
                                 {ChunkPart::getStandardChunkPart()});
    gServer.start();
    return true;
  }();
  (void)gStarted;
  return NetworkAddress(testbed::TestChunkserver::kIp, gServer.port());
}

NetworkAddress precomputedChunkserver() {
  static PrecomputedChunkserver gServer;
  return gServer.address();
}

// The block pool and connections of the bench's one client, made on first use.
read_test::TestReadResources& clientResources() {
  static read_test::TestReadResources gResources;
  return gResources;
}

// Argument 0 of every benchmark: 0 the test chunkserver, 1 the precomputed one.
NetworkAddress serverAddress(const benchmark::State& state) {
  // As the file data service does at start (residual-memory-size of 64 MiB): blocks are recycled.
  clientResources().reserve.setMaxPreservedItemCount(1024);
  return state.range(0) == 0 ? testChunkserver() : precomputedChunkserver();
}

constexpr uint64_t kBytesPerTurn = uint64_t{kRequestsPerIteration} * kBlocksPerRequest * kQarBlockSize;

// A BlockReader with two requests of 64 blocks pending at all times; every block taken as the
// stripe reader takes it.
class ReaderStream {
 public:
  ReaderStream(const NetworkAddress& address, bool checkReadCrc)
      : checkReadCrc_(checkReadCrc),
        reader_(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(), address, resources(), realClock()) {
    multiplexer_.addConnection(&reader_);
    request();
    request();
  }
  ~ReaderStream() { multiplexer_.removeConnection(&reader_); }

  // The client's pool and connections with this stream's check-read-crc.
  ReadResources resources() {
    ReadResources shared = clientResources().get();
    shared.checkReadCrc = &checkReadCrc_;
    return shared;
  }

  // kBytesPerTurn bytes of blocks.
  void turn() {
    for (uint32_t block = 0; block < kRequestsPerIteration * kBlocksPerRequest; ++block) {
      reader_.startReceivingBlock();
      multiplexer_.handleEvents();
      while (!reader_.hasCompleteBlock()) {
        multiplexer_.waitAndHandleEvents(std::chrono::milliseconds(100));
      }
      DataCacheBlock complete = reader_.getCompleteBlock();
      checksum_ += complete.buffer.data()[complete.blockIndex % kQarBlockSize];
      if (complete.blockIndex % kBlocksPerRequest == kBlocksPerRequest - 1) {
        request();
      }
    }
    benchmark::DoNotOptimize(checksum_);
  }

 private:
  void request() {
    reader_.requestBlocks(nextRequest_, kBlocksPerRequest);
    nextRequest_ = (nextRequest_ + kBlocksPerRequest) % kPartBlocks;
  }

  std::atomic<bool> checkReadCrc_;
  transport_test::TestChunkserverConnections chunkservers_;
  BlockReader reader_;
  Multiplexer multiplexer_{4};
  uint32_t nextRequest_ = 0;
  uint64_t checksum_ = 0;
};

// The same requests, and the packets they bring read by plain read() calls into a 64 KiB buffer.
class RawStream {
 public:
  explicit RawStream(const NetworkAddress& address) {
    socket_.connect(address, std::chrono::seconds(5));
    fd_ = transport_test::descriptorOf(socket_);
    request();
    request();
  }

  void turn() {
    uint64_t received = 0;
    while (received < kRequestsPerIteration * kAnswerSize) {
      const uint64_t wanted = std::min<uint64_t>(buffer_.size(), kAnswerSize - inAnswer_);
      const ssize_t n = ::read(fd_, buffer_.data(), wanted);
      if (n > 0) {
        received += n;
        inAnswer_ += n;
        checksum_ += buffer_[0];
        if (inAnswer_ == kAnswerSize) {
          inAnswer_ = 0;
          request();
        }
      } else if (n < 0 && errno == EAGAIN) {
        pollfd descriptor{fd_, POLLIN, 0};
        ::poll(&descriptor, 1, 100);
      } else {
        throw std::runtime_error("connection lost");
      }
    }
    benchmark::DoNotOptimize(checksum_);
  }

 private:
  static constexpr uint64_t kAnswerSize =
      uint64_t{kBlocksPerRequest} * (kReadDataHeadSize + kQarBlockSize) + kReadStatusPacketSize;

  void request() {
    const NetworkPacket packet = cltocs::read::build(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(),
                                                     /*readOffset=*/nextRequest_ * kQarBlockSize,
                                                     /*readSize=*/kBlocksPerRequest * kQarBlockSize,
                                                     /*acceptedCrcPolynomials=*/BlockReader::kAcceptedCrcPolynomials);
    if (::write(fd_, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) {
      throw std::runtime_error("request not sent");
    }
    nextRequest_ = (nextRequest_ + kBlocksPerRequest) % kPartBlocks;
  }

  AprSocket socket_;
  int fd_ = -1;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kQarBlockSize);
  uint32_t nextRequest_ = 0;
  uint64_t inAnswer_ = 0;
  uint64_t checksum_ = 0;
};

double secondsOf(const std::function<void()>& turn) {
  const auto start = std::chrono::steady_clock::now();
  turn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The block reader and the raw stream take alternating turns of 64 MiB from the same server, so
// that both meet the same load of the machine; the iteration time is the reader's turn.
//   reader_GBps, raw_GBps: throughput of each; ratio: reader over raw (goal >= 0.8 with CRC on).
void BM_BlockReaderVsRawStream(benchmark::State& state) {
  const NetworkAddress address = serverAddress(state);
  ReaderStream reader(address, state.range(1) != 0);
  RawStream raw(address);
  double readerSeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rawSeconds += secondsOf([&] { raw.turn(); });
    state.ResumeTiming();
    readerSeconds += secondsOf([&] { reader.turn(); });
  }
  const double bytes = double(state.iterations()) * kBytesPerTurn;
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerTurn);
  state.counters["reader_GBps"] = bytes / readerSeconds / 1e9;
  state.counters["raw_GBps"] = bytes / rawSeconds / 1e9;
  state.counters["ratio"] = rawSeconds / readerSeconds;
}

}  // namespace

BENCHMARK(BM_BlockReaderVsRawStream)
    ->ArgNames({"precomputed", "crc"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->UseRealTime();
