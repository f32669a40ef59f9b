// Throughput of BlockReader, pipelining 64-block requests, against a raw loopback stream of the same
// packets read into 64 KiB buffers, both from one server that answers read requests with
// precomputed blocks and CRCs (same run). With read CRC checking on and off.
//
//   ratio = BM_BlockReader/<crc> bytes_per_second / BM_RawStream bytes_per_second (goal >= 0.8 with CRC)

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "read/block_reader.h"
#include "transport/multiplexer.h"
#include "transport/transport_test_util.h"

using namespace qar;

namespace {

constexpr uint64_t kChunkId = 0x0102030405060708;
constexpr uint32_t kChunkVersion = 3;
constexpr uint32_t kBlocksPerRequest = 64;
constexpr uint32_t kPartBlocks = 1024;        // 64 MiB per pass over the part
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
// writes: per block the precomputed 36-byte head and the block, then the status.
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

PrecomputedChunkserver& server() {
  // As the file data service does at start (residual-memory-size of 64 MiB): blocks are recycled.
  BlockBufferPool::getPreservedBlockBuffers().setMaxPreservedItemCount(1024);
  static PrecomputedChunkserver gServer;
  return gServer;
}

constexpr uint64_t kBytesPerIteration = uint64_t{kRequestsPerIteration} * kBlocksPerRequest * kQarBlockSize;

// Two requests of 64 blocks pending at all times; every block taken as the stripe reader takes it.
void BM_BlockReader(benchmark::State& state) {
  std::atomic<bool> checkReadCrc(state.range(0) != 0);
  BlockReader reader(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(), server().address(), realClock(),
                     &checkReadCrc);
  Multiplexer multiplexer(4);
  multiplexer.addConnection(&reader);
  uint32_t nextRequest = 0;
  auto request = [&] {
    reader.requestBlocks(nextRequest, kBlocksPerRequest);
    nextRequest = (nextRequest + kBlocksPerRequest) % kPartBlocks;
  };
  request();
  request();
  uint64_t checksum = 0;
  for (auto _ : state) {
    for (uint32_t block = 0; block < kRequestsPerIteration * kBlocksPerRequest; ++block) {
      reader.startReceivingBlock();
      multiplexer.handleEvents();
      while (!reader.hasCompleteBlock()) {
        multiplexer.waitAndHandleEvents(std::chrono::milliseconds(100));
      }
      DataCacheBlock complete = reader.getCompleteBlock();
      checksum += complete.buffer.data()[complete.blockIndex % kQarBlockSize];
      if (complete.blockIndex % kBlocksPerRequest == kBlocksPerRequest - 1) {
        request();
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
  multiplexer.removeConnection(&reader);
}

// The same requests and packets read by plain read() calls into a 64 KiB buffer.
void BM_RawStream(benchmark::State& state) {
  AprSocket socket;
  socket.connect(server().address(), std::chrono::seconds(5));
  const int fd = transport_test::descriptorOf(socket);
  std::vector<uint8_t> buffer(kQarBlockSize);
  const uint64_t answerSize = uint64_t{kBlocksPerRequest} * (kReadDataHeadSize + kQarBlockSize) +
                              kReadStatusPacketSize;
  uint32_t nextRequest = 0;
  auto request = [&] {
    const NetworkPacket packet = cltocs::read::build(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(),
                                                     /*readOffset=*/nextRequest * kQarBlockSize,
                                                     /*readSize=*/kBlocksPerRequest * kQarBlockSize,
                                                     /*acceptedCrcPolynomials=*/BlockReader::kAcceptedCrcPolynomials);
    if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) {
      throw std::runtime_error("request not sent");
    }
    nextRequest = (nextRequest + kBlocksPerRequest) % kPartBlocks;
  };
  request();
  request();
  uint64_t checksum = 0;
  uint64_t inAnswer = 0;
  for (auto _ : state) {
    uint64_t received = 0;
    while (received < kRequestsPerIteration * answerSize) {
      const uint64_t wanted = std::min<uint64_t>(buffer.size(), answerSize - inAnswer);
      const ssize_t n = ::read(fd, buffer.data(), wanted);
      if (n > 0) {
        received += n;
        inAnswer += n;
        checksum += buffer[0];
        if (inAnswer == answerSize) {
          inAnswer = 0;
          request();
        }
      } else if (n < 0 && errno == EAGAIN) {
        pollfd descriptor{fd, POLLIN, 0};
        ::poll(&descriptor, 1, 100);
      } else {
        state.SkipWithError("connection lost");
        return;
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
}

}  // namespace

BENCHMARK(BM_RawStream)->UseRealTime();
BENCHMARK(BM_BlockReader)->Arg(1)->ArgName("crc")->UseRealTime();
BENCHMARK(BM_BlockReader)->Arg(0)->ArgName("crc")->UseRealTime();
BENCHMARK(BM_RawStream)->UseRealTime();
