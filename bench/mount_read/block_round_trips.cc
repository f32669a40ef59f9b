#include "mount_read/block_round_trips.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "bench_setup.h"
#include "qar_common/core/crc.h"
#include "testbed/chunkserver/part_store.h"

namespace qar::bench::mount_read {

ChunkserverBlocks blocksOnChunkserver(const mount_test::ClusterProcess& cluster, size_t server) {
  ChunkserverBlocks where;
  const std::map<std::string, std::string> env = cluster.environment();
  const std::string name = "QAR_CLUSTER_CHUNKSERVER_" + std::to_string(server);
  auto address = env.find(name);
  if (address == env.end() || address->second.rfind(':') == std::string::npos) {
    std::fprintf(stderr, "bench: the cluster gives no address in %s\n", name.c_str());
    return where;
  }
  where.port = static_cast<uint16_t>(std::atoi(address->second.c_str() + address->second.rfind(':') + 1));
  std::map<uint64_t, ChunkserverBlocks::Chunk> newest;
  std::error_code error;
  const std::string dir = cluster.dir() + "/chunkservers/chunkserver-" + std::to_string(server);
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::optional<testbed::PartKey> key = testbed::PartStore::partOfFile(entry.path().filename().string());
    if (!key || key->part != ChunkPart::getStandardChunkPart().hash()) continue;
    std::error_code sizeError;
    const uint64_t length = entry.file_size(sizeError);
    if (sizeError || length < testbed::PartStore::blockOffset(2)) continue;
    ChunkserverBlocks::Chunk& kept = newest[key->chunkId];
    if (kept.blocks == 0 || key->version > kept.version) {
      kept = {key->chunkId, key->version,
              static_cast<uint32_t>((length - testbed::PartStore::blockOffset(0)) / testbed::PartStore::kBlockSize)};
    }
  }
  for (const auto& [chunkId, chunk] : newest) where.chunks.push_back(chunk);
  if (where.chunks.empty()) {
    std::fprintf(stderr, "bench: no part file of more than one block in %s%s%s\n", dir.c_str(), error ? ": " : "",
                 error ? error.message().c_str() : "");
  }
  return where;
}

// A socket connected to the chunkserver on `port` with Nagle off, or -1 (said on stderr).
int connectToChunkserver(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::fprintf(stderr, "bench: cannot open a socket: %s\n", std::strerror(errno));
    return -1;
  }
  const sockaddr_in address = bench::loopbackAddress(port);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "bench: cannot connect to the chunkserver on port %u: %s\n", unsigned{port},
                 std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// One round trip on `fd`: a 1200 for block `block` of `chunk`, its 1202 and 1201 received into
// `reply` (kBlockReplyBytes) and the block's CRC checked. Whether a whole block under its CRC came
// back (if not, said on stderr); the block's bytes start at kReadDataHeaderBytes.
bool fetchBlock(int fd, const ChunkserverBlocks::Chunk& chunk, uint32_t block, std::vector<uint8_t>& reply) {
  constexpr size_t kDataPacket = 8 + testbed::chunk_message::kReadDataLength;
  constexpr uint32_t kBlock = testbed::PartStore::kBlockSize;
  testbed::ChunkReadRequest request;
  request.chunkId = chunk.chunkId;
  request.version = chunk.version;
  request.offset = block * kBlock;
  request.size = kBlock;
  const std::vector<uint8_t> bytes = testbed::chunkReadPacket(request).bytes();
  size_t got = 0;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    while (got < reply.size()) {
      const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  const auto u32At = [&](size_t at) {
    return uint32_t{reply[at]} << 24 | uint32_t{reply[at + 1]} << 16 | uint32_t{reply[at + 2]} << 8 | reply[at + 3];
  };
  const uint8_t* data = reply.data() + testbed::chunk_message::kReadDataHeaderBytes;
  if (got != reply.size() || u32At(0) != testbed::chunk_message::kReadData ||
      u32At(kDataPacket) != testbed::chunk_message::kReadStatus || reply.back() != 0 ||
      crc32C(data, kBlock) != u32At(testbed::chunk_message::kReadDataHeaderBytes - 4)) {
    std::fprintf(stderr, "bench: block %u of chunk %016llx: no whole block under its CRC came back\n", block,
                 static_cast<unsigned long long>(chunk.chunkId));
    return false;
  }
  return true;
}

// One job's direct round trips (see fetchBlock), each for one random whole block written, into one
// reused buffer, as every miss of the client needs at least. The seed picks the blocks. Reads done, 0
// on failure (said on stderr).
size_t blockRoundTripJob(const ChunkserverBlocks& where, size_t count, uint64_t seed,
                         const std::function<void()>& beforeClose) {
  const int fd = where.port == 0 || where.chunks.empty() ? -1 : connectToChunkserver(where.port);
  if (fd < 0) {
    beforeClose();
    return 0;
  }
  std::vector<uint8_t> reply(kBlockReplyBytes);
  std::mt19937_64 random(seed);
  size_t done = 0;
  for (; done < count; ++done) {
    const ChunkserverBlocks::Chunk& chunk = where.chunks[random() % where.chunks.size()];
    if (!fetchBlock(fd, chunk, static_cast<uint32_t>(random() % chunk.blocks), reply)) break;
  }
  beforeClose();
  ::close(fd);
  return done == count ? done : 0;
}

// A FUSE file system whose every read is a block round trip made by the FUSE thread itself on a
// socket of its own (see fetchBlock), the bytes asked for copied out of the block: what a miss costs
// with nothing of the client in it. The offset picks the chunk (one per 64 MiB, in turn) and the block
// within it, so that the random reads' offsets make random blocks.
namespace fuse_blocks {

const ChunkserverBlocks*& where() {
  static const ChunkserverBlocks* blocks = nullptr;
  return blocks;
}

// Each FUSE thread's connection, closed when the thread ends.
struct Connection {
  int fd = -1;
  std::vector<uint8_t> reply = std::vector<uint8_t>(kBlockReplyBytes);
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  constexpr uint64_t kBlock = testbed::PartStore::kBlockSize;
  constexpr uint64_t kChunk = uint64_t{64} << 20;
  thread_local Connection connection;
  const ChunkserverBlocks* blocks = where();
  if (blocks == nullptr || blocks->chunks.empty()) return -EIO;
  if (connection.fd < 0) connection.fd = connectToChunkserver(blocks->port);
  if (connection.fd < 0) return -EIO;
  const uint64_t at = static_cast<uint64_t>(offset);
  const ChunkserverBlocks::Chunk& chunk = blocks->chunks[at / kChunk % blocks->chunks.size()];
  if (!fetchBlock(connection.fd, chunk, static_cast<uint32_t>(at % kChunk / kBlock % chunk.blocks), connection.reply)) {
    ::close(connection.fd);
    connection.fd = -1;
    return -EIO;
  }
  const size_t n = std::min<size_t>(size, kBlock - at % kBlock);
  std::memcpy(buffer, connection.reply.data() + testbed::chunk_message::kReadDataHeaderBytes + at % kBlock, n);
  return static_cast<int>(n);
}

}  // namespace fuse_blocks

// `jobs` concurrent jobs of round trips (see blockRoundTripJob), each on a socket and thread of its
// own, job j to the chunkserver where[j % where.size()]; one job runs on the calling thread with the
// turn's seed, more take seeds as randomReads' jobs do. `allDone` runs once every job has done its
// reads, while their threads and connections (and the chunkserver's threads serving them) are still
// there. Reads done by all, 0 if any failed.
size_t blockRoundTrips(const std::vector<ChunkserverBlocks>& where, size_t jobs, size_t count, uint64_t seed,
                       const std::function<void()>& allDone) {
  if (where.empty()) return 0;
  if (jobs == 1) return blockRoundTripJob(where.front(), count, seed, allDone);
  std::vector<size_t> done(jobs);
  std::vector<std::thread> threads;
  std::latch finished(static_cast<std::ptrdiff_t>(jobs));
  std::latch release(1);
  for (size_t j = 0; j < jobs; ++j) {
    threads.emplace_back([&, j] {
      done[j] = blockRoundTripJob(where[j % where.size()], count, seed ^ uint64_t{jobs} << 56 ^ uint64_t{j} << 48, [&] {
        finished.count_down();
        release.wait();
      });
    });
  }
  finished.wait();
  allDone();
  release.count_down();
  for (std::thread& t : threads) t.join();
  if (std::find(done.begin(), done.end(), size_t{0}) != done.end()) return 0;
  return std::accumulate(done.begin(), done.end(), size_t{0});
}

}  // namespace qar::bench::mount_read
