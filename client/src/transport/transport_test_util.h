#pragma once

// Loopback fixtures shared by the transport tests (test code only).

#include <apr_general.h>
#include <apr_portable.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/apr_socket.h"
#include "transport/chunkserver_connections.h"
#include "transport/histogram_stats.h"
#include "transport/listen_socket.h"
#include "transport/socket.h"
#include "transport/writable.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace transport_test {

inline const bool gAprInitialized = [] {
  apr_initialize();
  return true;
}();

// One client's chunkserver connections for tests: histograms of 100 buckets of 1 ms, and the
// limiter's rate and burst as given. Passes for the ChunkserverConnections it holds.
struct TestChunkserverConnections {
  explicit TestChunkserverConnections(uint64_t rate = 1000, uint64_t burst = 1000, Clock& clock = realClock())
      : histograms(std::chrono::microseconds(1000), 100, UsageStats::getInstance()),
        connections(ChunkserverConnections::Options{.socket = {.bufferSize = 0,
                                                               .connectHistogram = &histograms.connect},
                                                    .extraConnectionsPerSecond = rate,
                                                    .extraConnectionsBurst = burst},
                    histograms, clock) {}
  operator ChunkserverConnections&() { return connections; }

  HistogramStats histograms;
  ChunkserverConnections connections;
};

// A listener on 127.0.0.1 with one connected client socket and the accepted server side. Members are
// destroyed in reverse order, so the accepted socket goes before the listener that owns its pool.
struct LoopbackPair {
  std::unique_ptr<ListenSocketTCP> listener;
  std::unique_ptr<AprSocket> server;
  AprSocket client;
};

inline LoopbackPair makeLoopbackPair() {
  LoopbackPair pair;
  pair.listener = std::make_unique<ListenSocketTCP>("127.0.0.1", 0);
  pair.client.connect("127.0.0.1", pair.listener->boundPort(), std::chrono::seconds(5));
  pair.server = pair.listener->accept(std::chrono::seconds(5));
  if (!pair.server) {
    throw std::runtime_error("loopback accept failed");
  }
  return pair;
}

// The descriptor under an AprSocket, for tests that need to act on it directly.
inline int descriptorOf(const AprSocket& socket) {
  apr_os_sock_t fd = -1;
  apr_os_sock_get(&fd, socket.aprSocket());
  return fd;
}

// Makes the next close of `socket` send a reset instead of an orderly end.
inline void setResetOnClose(const AprSocket& socket) {
  struct linger option {
    1, 0
  };
  ::setsockopt(descriptorOf(socket), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

// A port on 127.0.0.1 where nothing listens.
inline uint16_t closedPort() {
  ListenSocketTCP listener("127.0.0.1", 0);
  return listener.boundPort();
}

// A listener whose accept queue is full, so that further connects to it hang in the handshake. Keeps
// the sockets that fill the queue.
struct SaturatedListener {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> fillers;

  SaturatedListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers.push_back(filler);
    }
    // The queue is full once one filler's handshake is done, which makes it writable; a test whose
    // connect completes all the same skips itself.
    std::vector<pollfd> connected;
    for (int filler : fillers) connected.push_back(pollfd{filler, POLLOUT, 0});
    ::poll(connected.data(), connected.size(), 10000);
  }
  ~SaturatedListener() {
    for (int filler : fillers) {
      ::close(filler);
    }
    ::close(fd);
  }
};

// Writes all bytes through a socket that never blocks, waiting for room as needed.
inline void writeAll(Socket& socket, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    uint32_t n = socket.write(bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
    done += n;
    if (n == 0) {
      socket.waitToWriteData(std::chrono::seconds(5));
    }
  }
}

// Reads exactly `size` bytes, waiting as needed.
inline std::vector<uint8_t> readExactly(Socket& socket, size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t done = 0;
  while (done < size) {
    if (!socket.waitForDataToRead(std::chrono::seconds(5))) {
      throw std::runtime_error("no data within 5 s");
    }
    done += socket.read(bytes.data() + done, static_cast<uint32_t>(size - done));
  }
  return bytes;
}

// A shared block of bytes, as the write path queues data blocks.
class Block : public Writable {
 public:
  explicit Block(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const uint8_t* data() const override { return bytes_.data(); }
  uint32_t size() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

inline unsigned long long counter(const std::string& name) {
  return UsageStats::getInstance().registerCounter(name).load();
}

// A raw packet: type, length and `dataLength` bytes of a pattern.
inline std::vector<uint8_t> rawPacket(uint32_t type, uint32_t dataLength, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(8 + dataLength);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(type >> (24 - 8 * i));
    bytes[4 + i] = static_cast<uint8_t>(dataLength >> (24 - 8 * i));
  }
  for (uint32_t i = 0; i < dataLength; ++i) {
    bytes[8 + i] = static_cast<uint8_t>(seed + i * 7);
  }
  return bytes;
}

// A socket with a scripted input and an output that accepts a set number of bytes per call. Records
// every call so that tests can check how much a reader asked for and how a writer wrote.
class ScriptedSocket : public Socket {
 public:
  // Each chunk is what one read may deliver at most; an empty chunk answers one read with 0.
  std::deque<std::vector<uint8_t>> input;
  std::vector<uint32_t> readRequests;
  std::vector<uint8_t> output;
  // How many bytes each write call accepts; no limit when empty.
  std::deque<uint32_t> writeBudgets;
  std::vector<size_t> writevBufferCounts;
  int plainWrites = 0;
  bool failReads = false;
  bool failWrites = false;

  uint32_t read(uint8_t* buffer, uint32_t size) override {
    readRequests.push_back(size);
    if (failReads) {
      throw SocketException("failed to read data from socket");
    }
    if (input.empty()) {
      return 0;
    }
    std::vector<uint8_t>& chunk = input.front();
    uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(chunk.size()));
    std::copy_n(chunk.begin(), n, buffer);  // chunks may be empty; memcpy must not see their null data
    chunk.erase(chunk.begin(), chunk.begin() + n);
    if (chunk.empty()) {
      input.pop_front();
    }
    return n;
  }

  uint32_t write(const uint8_t* data, uint32_t size) override {
    ++plainWrites;
    return accept({{data, size}});
  }

  uint32_t writev(const std::vector<OutgoingData>& buffers) override {
    std::vector<OutgoingData> first(buffers.begin(), buffers.begin() + std::min<size_t>(buffers.size(), 32));
    writevBufferCounts.push_back(first.size());
    return accept(first);
  }

  bool waitForDataToRead(std::chrono::microseconds) override { return !input.empty(); }
  bool waitToWriteData(std::chrono::microseconds) override { return true; }

 private:
  uint32_t accept(const std::vector<OutgoingData>& buffers) {
    if (failWrites) {
      throw SocketException("failed to send data to socket");
    }
    uint32_t budget = UINT32_MAX;
    if (!writeBudgets.empty()) {
      budget = writeBudgets.front();
      writeBudgets.pop_front();
    }
    uint32_t total = 0;
    for (const OutgoingData& buffer : buffers) {
      uint32_t n = std::min(budget - total, buffer.size);
      output.insert(output.end(), buffer.data, buffer.data + n);
      total += n;
      if (total == budget) {
        break;
      }
    }
    return total;
  }
};

}  // namespace transport_test

}  // namespace qar
