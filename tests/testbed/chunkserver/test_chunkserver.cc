/*
 * Runs a chunkserver for tests by plugging chunk handlers into a generic packet server. The engine
 * hands each request to answer(), which only refuses unknown types, and then to answered(), where
 * the handler for the type writes its replies straight to the link. Seeded chunks live in the
 * ChunkStore and written parts in the PartStore of the write handlers, so the operations that
 * copy, release or re-version a chunk look in both. The stopping flag and its condition variable
 * let stop() end a handler that is waiting on the clock.
 */
#include "testbed/chunkserver/test_chunkserver.h"

#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

// What the log keeps of a packet without payloads: a write's fields (34 bytes after the header),
// an init with a chain of a dozen holders, every read message whole.
constexpr size_t kLoggedHeadBytes = 128;
// Packets the log keeps: a server takes 16,384 writes for each GiB.
constexpr size_t kLoggedEntries = size_t{1} << 15;
// Read ahead of each packet: a write's head with room to spare, so that the next write's head
// comes with the bytes of the one before.
constexpr size_t kReadAheadBytes = 1024;

std::shared_ptr<PartStore> partsFor(const TestChunkserverOptions& options) {
  return options.dataDir.empty() ? PartStore::inMemory() : PartStore::inDirectory(options.dataDir);
}

PacketServerOptions serverOptions(const TestChunkserverOptions& options) {
  PacketServerOptions server;
  server.name = options.name;
  server.port = options.port;
  server.trace = options.trace;
  server.logPackets = options.logPackets;
  // With payloads kept, the engine's own limit stays in force; otherwise only the head of each
  // packet is stored.
  if (!options.logPayloads) server.logDataBytes = kLoggedHeadBytes;
  server.logEntries = kLoggedEntries;
  server.readAheadBytes = kReadAheadBytes;
  server.clock = options.clock;
  return server;
}

}  // namespace

// Without a store the server makes an empty one of its own; a store passed in can be shared
// between servers. The handlers are in the table before start() lets a request arrive.
TestChunkserver::TestChunkserver(TestChunkserverOptions options, std::shared_ptr<ChunkStore> store)
    : options_(std::move(options)),
      store_(store ? std::move(store) : std::make_shared<ChunkStore>()),
      record_(options_.logPackets),
      writes_(partsFor(options_)),
      server_(*this, serverOptions(options_)) {
  addReadHandlers(handlers_);
  writes_.install(handlers_);
  writes_.setSink(options_.sink);
}

// Stops the link threads while the object is still whole, since they call back into its virtual
// methods and members.
TestChunkserver::~TestChunkserver() { stop(); }

void TestChunkserver::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared so that a server that was stopped can be started again.
    stopping_ = false;
  }
  server_.start();
}

void TestChunkserver::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The flag changes under the mutex that waiters hold, so none can miss the wake-up. The lock
    // is released before server_.stop(), because a woken handler needs it to get out of its wait.
    stopped_.notify_all();
  }
  server_.stop();
}

void TestChunkserver::releaseChunk(uint64_t chunkId, uint32_t version) {
  parts().release(chunkId, version);
  store_->remove(chunkId, version);
}

// Carries forward whatever is held at `from`, in both stores. With from 3 and version 4, a server
// holding only version 2 refuses, while one that already holds 4 agrees, so a repeated call
// succeeds.
bool TestChunkserver::newChunkVersion(uint64_t chunkId, uint32_t from, uint32_t version,
                                      std::optional<ChunkPart> part, std::optional<uint32_t> cutAt) {
  bool heldFrom = false;
  bool heldOther = false;
  for (const PartKey& key : parts().parts(chunkId)) {
    if (key.version == from) {
      // copy() stands on the left so that it runs for every part; the other way round, the first
      // success would skip the rest.
      heldFrom = parts().copy(key, PartKey{chunkId, version, key.part}) || heldFrom;
    } else if (key.version != version) {
      heldOther = true;
    }
  }
  if (const std::optional<uint32_t> stored = store_->version(chunkId)) {
    if (*stored == from) {
      heldFrom = store_->changeVersion(chunkId, from, version) || heldFrom;
    } else if (*stored != version) {
      heldOther = true;
    }
  }
  if (!heldFrom && heldOther) return false;
  // The part is created only when it is not there yet, so a repeated call does not empty what has
  // been written to it since.
  if (!heldFrom && part && !parts().holds(PartKey{chunkId, version, part->hash()})) {
    parts().create(PartKey{chunkId, version, part->hash()});
  }
  if (cutAt) {
    for (const PartKey& key : parts().parts(chunkId)) {
      // partOfHash turns the key back into a part, whose length for a chunk of cutAt bytes is
      // where it is cut.
      if (key.version == version) parts().cut(key, partOfHash(key.part).getPartLength(*cutAt));
    }
    store_->cut(chunkId, version, *cutAt);
  }
  return true;
}

bool TestChunkserver::copyPartFrom(TestChunkserver& source, uint64_t chunkId, uint32_t version, const ChunkPart& part) {
  const PartKey key{chunkId, version, part.hash()};
  if (source.parts().holds(key)) {
    // Removing first makes sure that blocks of an older copy do not survive where the source has
    // none.
    parts().remove(key);
    parts().create(key);
    std::vector<uint8_t> block(PartStore::kBlockSize);
    for (uint32_t b = 0; b < PartStore::kMaxBlocks; ++b) {
      uint32_t crc = 0;
      // Blocks the source does not hold are skipped, so they stay absent in the copy too.
      if (!source.parts().holdsBlock(key, b)) continue;
      if (!source.parts().read(key, b, block.data(), crc)) {
        // Released meanwhile: half a copy is none.
        parts().remove(key);
        return false;
      }
      parts().write(key, b, 0, block.data(), PartStore::kBlockSize, crc);
    }
    return true;
  }
  std::shared_ptr<const ChunkContents> contents = source.store().contents(chunkId, version);
  if (!contents) return false;
  store_->put(chunkId, version, contents, {part});
  return true;
}

// The set puts the pairs in order and merges a version that has several parts, or that is held in
// both stores.
std::vector<std::pair<uint64_t, uint32_t>> TestChunkserver::heldChunks() const {
  std::set<std::pair<uint64_t, uint32_t>> held;
  for (const PartKey& key : writes_.parts().parts()) held.emplace(key.chunkId, key.version);
  for (const auto& chunk : store_->chunks()) held.insert(chunk);
  return {held.begin(), held.end()};
}

bool TestChunkserver::copyChunk(uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId, uint32_t version,
                                const ChunkPart& part) {
  if (parts().copy(PartKey{sourceId, sourceVersion, part.hash()}, PartKey{chunkId, version, part.hash()})) return true;
  std::shared_ptr<const ChunkContents> contents = store_->contents(sourceId, sourceVersion);
  if (!contents) return false;
  store_->put(chunkId, version, contents, {part});
  return true;
}

void TestChunkserver::setSilent(bool silent) {
  silent_ = silent;
  server_.setSilent(silent);
}

void TestChunkserver::addFault(ChunkFault fault, RequestPredicate when, int times) {
  faults_.add(fault, std::move(when), times);
}

void TestChunkserver::clearFaults() {
  faults_.clear();
  server_.script().clearAll();
}

std::vector<TestbedPacket> TestChunkserver::answer(Link&, const TestbedPacket& request) {
  // Replies go out from answered(), once the request is in the log: block by block, straight
  // from the store.
  if (!handlers_.find(request.type)) {
    // Thrown to the engine, which records a protocol error and closes the connection.
    throw WireFormatError("unexpected chunkserver message type " + std::to_string(request.type));
  }
  return {};
}

void TestChunkserver::answered(Link& link, const TestbedPacket& request) {
  std::optional<ChunkserverHandler> handler = handlers_.find(request.type);
  if (!handler) return;
  // Before every request, not once per connection: the engine tells of none, and a test's requests
  // are few.
  if (options_.sendBufferBytes > 0 &&
      ::setsockopt(link.fd(), SOL_SOCKET, SO_SNDBUF, &options_.sendBufferBytes, sizeof(options_.sendBufferBytes)) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set the send buffer");
  }
  ChunkLinkWriter out(link, *options_.clock, mutex_, stopped_, stopping_, silent_, record_);
  ChunkserverCall call{request, link.id(), out, *store_, faults_, record_};
  // Counts in its destructor, so a request whose handler throws, for instance on a closed stream,
  // is counted too and waitForServed() does not hang on it.
  struct Served {
    ChunkserverRecord& record;
    ~Served() { record.countServed(); }
  } served{record_};
  (*handler)(call);
}

std::vector<TestbedPacket> TestChunkserver::statusReply(const TestbedPacket& request,
                                                        uint8_t status) {
  return {errorReply(request, status)};
}

TestbedPacket TestChunkserver::errorReply(const TestbedPacket& request, uint8_t status) {
  return chunkReadStatusPacket(chunkIdOf(request), status);
}

// Fills in the fields that request rules match on. The block is the first one of the read, so a
// rule on block 0 does not match a read that starts at block 4, even on the same chunk.
void TestChunkserver::describe(RequestView& view) const {
  const TestbedPacket& packet = view.packet;
  try {
    if (packet.type == chunk_message::kRead) {
      const ChunkReadRequest request = parseChunkRead(packet);
      view.chunkId = request.chunkId;
      view.part = request.part.hash();
      view.block = request.offset / kChunkserverBlockSize;
    } else if (packet.type == chunk_message::kCrcMismatch) {
      const ChunkCrcNotice notice = parseChunkCrcNotice(packet);
      view.chunkId = notice.chunkId;
      view.part = notice.part.hash();
    }
  } catch (const std::exception&) {
    // A malformed request matches no field rule; the handler reports it.
  }
}

}  // namespace qar::testbed
