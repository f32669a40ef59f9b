/*
 * Lets a test seed, list, re-version, copy, fetch and release chunks on a running chunkserver
 * through admin packets. The server half registers one handler per request type; the client half,
 * ChunkserverAdmin, builds the matching packets and waits for one reply to each. Apart from the
 * list, replies are a single status byte, which the client turns into a bool. A chunk is put in
 * pieces, gathered in state shared between calls of the put handler and stored only once enough
 * bytes have come. Both halves spell out each layout by hand, so a field changed in one must
 * change in the other.
 */
#include "testbed/cluster_admin.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "testbed/chunkserver/block_checksums.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/chunkserver/part_store.h"
#include "testbed/engine/packet_stream.h"
#include "testbed/engine/raw_client.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

// On the wire 0 means success, the reverse of the bool; exchange() tests for that 0.
TestbedPacket statusPacket(bool done) {
  WireWriter body;
  body.u8(done ? 0 : 1);
  return TestbedPacket::make(admin_message::kStatus, 0, body);
}

// Chunks whose pieces are still arriving, by (chunk id, version).
struct PendingPuts {
  struct Chunk {
    // Sized to the full chunk length, so that each piece can be copied straight to its offset.
    std::vector<uint8_t> bytes;
    // Running sum of the piece sizes, which handlePut compares with the chunk's length.
    uint32_t received = 0;
  };
  // Guards chunks; the calls of the put handler share one PendingPuts.
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint32_t>, Chunk> chunks;
};

// The chunk's named parts go where written parts go (files, with a data directory), so that a
// restarted chunkserver still holds its seeded chunks.
void keepParts(TestChunkserver& server, uint64_t chunkId, uint32_t version, const ChunkContents& contents,
               const std::vector<ChunkPart>& parts) {
  for (const ChunkPart& part : parts) {
    const PartBlocks& blocks = contents.part(part);
    const PartKey key{chunkId, version, part.hash()};
    server.parts().create(key);
    // Only the part's data blocks are written, each as a full block from offset 0 with the CRC
    // that ChunkContents supplies.
    for (uint32_t k = 0; k < blocks.dataBlocks(); ++k) {
      server.parts().write(key, k, 0, blocks.block(k), kChunkserverBlockSize, blocks.crc(k));
    }
  }
}

// Adds one piece to its pending chunk and answers it; the piece that brings the byte count up to
// the length also moves the chunk into the store or the named parts.
void handlePut(ChunkserverCall& call, PendingPuts& pending, TestChunkserver& server) {
  WireReader in = call.request.fields();
  const uint64_t chunkId = in.u64();
  const uint32_t version = in.u32();
  const uint32_t length = in.u32();
  const uint32_t offset = in.u32();
  std::vector<ChunkPart> parts(in.u8());
  for (ChunkPart& part : parts) part = readChunkPart(call.request, in);
  const size_t size = in.remaining();
  // The order matters: offset is known not to exceed length before the unsigned subtraction, which
  // would otherwise wrap. With length 100 and offset 90, a piece of 20 bytes throws because only
  // 10 fit.
  if (length > ChunkContents::kMaxLength || offset > length || size > length - offset) {
    throw WireFormatError("a chunk piece past the chunk's length");
  }
  // Filled under the lock but stored after it is released, so other puts don't wait for the store.
  std::vector<uint8_t> whole;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    PendingPuts::Chunk& chunk = pending.chunks[{chunkId, version}];
    chunk.bytes.resize(length);
    // The piece is the tail of the packet, so its start is found by counting back from the end. An
    // empty piece skips the copy, as the buffers may then have no address to give memcpy.
    if (size > 0) std::memcpy(chunk.bytes.data() + offset, call.request.data.data() + (call.request.data.size() - size), size);
    chunk.received += static_cast<uint32_t>(size);
    // A chunk of length 0 is complete with its first, empty piece, since 0 >= 0.
    if (chunk.received >= length) {
      whole = std::move(chunk.bytes);
      pending.chunks.erase({chunkId, version});
    } else {
      // A partial chunk is answered as done too, because the client waits for this status before
      // it sends the next piece.
      call.out.send(statusPacket(true));
      return;
    }
  }
  if (parts.empty()) {
    call.store.put(chunkId, version, std::move(whole));
  } else {
    keepParts(server, chunkId, version, ChunkContents(std::move(whole)), parts);
  }
  call.out.send(statusPacket(true));
}

// Reads the part's first `blocks` blocks from the chunkserver on `sourcePort` and keeps them as
// written ones; nothing is kept unless every block came with its CRC right and a status 0 ended.
bool fetchPart(TestChunkserver& server, const PartKey& key, const ChunkPart& part, uint32_t blocks,
               uint16_t sourcePort) {
  constexpr auto kTimeout = std::chrono::seconds(5);
  // Any earlier copy of the part goes first, even if the fetch then fails or the block count is
  // refused.
  server.parts().remove(key);
  if (blocks == 0 || blocks > PartStore::kMaxBlocks) return false;
  try {
    RawClient source(sourcePort);
    source.send(chunkReadPacket(ChunkReadRequest{key.chunkId, key.version, part, 0, blocks * kChunkserverBlockSize}));
    server.parts().create(key);
    // Success leaves only through the return in the status branch. A timeout, a wrong packet or a
    // failed check breaks out, and an exception is swallowed; both end at the removal below.
    for (;;) {
      const std::optional<TestbedPacket> reply = source.receive(kTimeout);
      if (!reply) break;
      WireReader in = reply->fields();
      if (reply->type == chunk_message::kReadStatus) {
        if (in.u64() == key.chunkId && in.u8() == 0) return true;
        break;
      }
      if (reply->type != chunk_message::kReadData || in.u64() != key.chunkId) break;
      const uint32_t offset = in.u32();
      const uint32_t size = in.u32();
      const uint32_t polynomial = in.u32();
      const uint32_t crc = in.u32();
      // Only whole, aligned blocks inside the requested range pass, which makes the division below
      // an exact block index. An offset of two block sizes is block 2 and needs blocks to be at
      // least 3.
      if (polynomial != chunk_message::kPolynomialCrc32C || size != kChunkserverBlockSize ||
          offset % kChunkserverBlockSize != 0 || offset / kChunkserverBlockSize >= blocks || in.remaining() != size) {
        break;
      }
      const uint8_t* bytes = reply->data.data() + (reply->data.size() - size);
      // The CRC is recomputed from the received bytes before they are stored.
      if (crc32cOf(bytes, size) != crc) break;
      server.parts().write(key, offset / kChunkserverBlockSize, 0, bytes, size, crc);
    }
  } catch (const std::exception&) {
  }
  // Drops the blocks written before the failure, so no partly fetched part stays behind.
  server.parts().remove(key);
  return false;
}

// Opens a new connection for each request. No reply, another reply type, a nonzero status and an
// exception all come back as false, so callers can't tell them apart.
bool exchange(uint16_t port, const TestbedPacket& request, std::chrono::milliseconds timeout) {
  try {
    RawClient client(port);
    const std::optional<TestbedPacket> reply = client.exchange(request, timeout);
    if (!reply || reply->type != admin_message::kStatus) return false;
    WireReader in = reply->fields();
    return in.u8() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void installAdminHandlers(TestChunkserver& server) {
  // Owned by the put handler's capture, so pieces survive between calls and after this function
  // returns. The server is captured as a raw pointer and must stay alive while handlers can run.
  auto pending = std::make_shared<PendingPuts>();
  TestChunkserver* chunkserver = &server;
  server.handlers().set(admin_message::kPut,
                        [pending, chunkserver](ChunkserverCall& call) { handlePut(call, *pending, *chunkserver); });
  server.handlers().set(admin_message::kNewVersion, [chunkserver](ChunkserverCall& call) {
    WireReader in = call.request.fields();
    const uint64_t chunkId = in.u64();
    const uint32_t from = in.u32();
    const uint32_t version = in.u32();
    std::optional<ChunkPart> part;
    // Optional fields have a flag byte in front and are present only when it is nonzero;
    // ChunkserverAdmin::newVersion writes them the same way.
    if (in.u8() != 0) part = readChunkPart(call.request, in);
    std::optional<uint32_t> cutAt;
    if (in.u8() != 0) cutAt = in.u32();
    in.expectEnd("new version");
    // Checked before newChunkVersion is called, so a bad cut changes nothing.
    if (cutAt && *cutAt > ChunkContents::kMaxLength) throw WireFormatError("a cut past the chunk's length");
    call.out.send(statusPacket(chunkserver->newChunkVersion(chunkId, from, version, part, cutAt)));
  });
  server.handlers().set(admin_message::kList, [chunkserver](ChunkserverCall& call) {
    const std::vector<std::pair<uint64_t, uint32_t>> held = chunkserver->heldChunks();
    WireWriter body;
    body.u32(static_cast<uint32_t>(held.size()));
    for (const auto& [chunkId, version] : held) body.u64(chunkId).u32(version);
    call.out.send(TestbedPacket::make(admin_message::kHeld, 0, body));
  });
  server.handlers().set(admin_message::kFetch, [chunkserver](ChunkserverCall& call) {
    WireReader in = call.request.fields();
    const uint64_t chunkId = in.u64();
    const uint32_t version = in.u32();
    const ChunkPart part = readChunkPart(call.request, in);
    const uint32_t blocks = in.u32();
    const uint16_t sourcePort = in.u16();
    const PartKey key{chunkId, version, part.hash()};
    // The status is sent only after the whole transfer, so the asking client's timeout has to
    // cover it.
    call.out.send(statusPacket(fetchPart(*chunkserver, key, part, blocks, sourcePort)));
  });
  server.handlers().set(admin_message::kRelease, [chunkserver](ChunkserverCall& call) {
    WireReader in = call.request.fields();
    // Read in its own statement because C++ leaves the order of argument evaluation open; two
    // reads inside the call below could swap the fields.
    const uint64_t chunkId = in.u64();
    chunkserver->releaseChunk(chunkId, in.u32());
    call.out.send(statusPacket(true));
  });
  server.handlers().set(admin_message::kCopy, [chunkserver](ChunkserverCall& call) {
    WireReader in = call.request.fields();
    const uint64_t sourceId = in.u64();
    const uint32_t sourceVersion = in.u32();
    const uint64_t chunkId = in.u64();
    const uint32_t version = in.u32();
    const ChunkPart part = readChunkPart(call.request, in);
    call.out.send(statusPacket(chunkserver->copyChunk(sourceId, sourceVersion, chunkId, version, part)));
  });
}

// Sends the pieces in order, each waiting for its status, and stops at the first failure. The
// parts' count travels as one byte, so at most 255 can be named, and the list is repeated in every
// piece because the server uses the one in the piece that completes the chunk.
bool ChunkserverAdmin::put(uint64_t chunkId, uint32_t version, const ChunkContents& contents,
                           const std::vector<ChunkPart>& parts) {
  const uint32_t length = contents.length();
  uint32_t offset = 0;
  // The body runs at least once so that an empty chunk still sends a piece. A length of two and a
  // half pieces takes three rounds, the last cut short by the min.
  do {
    const uint32_t size = std::min(kAdminPieceBytes, length - offset);
    WireWriter body;
    body.u64(chunkId).u32(version).u32(length).u32(offset).u8(static_cast<uint8_t>(parts.size()));
    for (const ChunkPart& part : parts) writeChunkPart(body, part);
    body.raw(std::vector<uint8_t>(contents.bytes() + offset, contents.bytes() + offset + size));
    if (!exchange(port_, TestbedPacket::make(admin_message::kPut, 0, body), timeout_)) return false;
    offset += size;
  } while (offset < length);
  return true;
}

bool ChunkserverAdmin::newVersion(uint64_t chunkId, uint32_t from, uint32_t version, std::optional<ChunkPart> part,
                                  std::optional<uint32_t> cutAt) {
  WireWriter body;
  body.u64(chunkId).u32(from).u32(version).u8(part ? 1 : 0);
  if (part) writeChunkPart(body, *part);
  body.u8(cutAt ? 1 : 0);
  if (cutAt) body.u32(*cutAt);
  return exchange(port_, TestbedPacket::make(admin_message::kNewVersion, 0, body), timeout_);
}

bool ChunkserverAdmin::release(uint64_t chunkId, uint32_t version) {
  WireWriter body;
  body.u64(chunkId).u32(version);
  return exchange(port_, TestbedPacket::make(admin_message::kRelease, 0, body), timeout_);
}

bool ChunkserverAdmin::copy(uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId, uint32_t version,
                            const ChunkPart& part) {
  WireWriter body;
  body.u64(sourceId).u32(sourceVersion).u64(chunkId).u32(version);
  writeChunkPart(body, part);
  return exchange(port_, TestbedPacket::make(admin_message::kCopy, 0, body), timeout_);
}

// An empty vector means the server holds nothing, while nullopt means the exchange or the parsing
// failed.
std::optional<std::vector<std::pair<uint64_t, uint32_t>>> ChunkserverAdmin::list() {
  try {
    RawClient client(port_);
    const std::optional<TestbedPacket> reply =
        client.exchange(TestbedPacket::make(admin_message::kList, 0, WireWriter()), timeout_);
    if (!reply || reply->type != admin_message::kHeld) return std::nullopt;
    WireReader in = reply->fields();
    std::vector<std::pair<uint64_t, uint32_t>> held(in.u32());
    for (auto& [chunkId, version] : held) {
      chunkId = in.u64();
      version = in.u32();
    }
    in.expectEnd("held chunks");
    return held;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sent to the chunkserver that is to receive the part; sourcePort names the one it reads from, and
// blocks counts from the part's start.
bool ChunkserverAdmin::fetch(uint64_t chunkId, uint32_t version, const ChunkPart& part, uint32_t blocks,
                             uint16_t sourcePort) {
  WireWriter body;
  body.u64(chunkId).u32(version);
  writeChunkPart(body, part);
  body.u32(blocks).u16(sourcePort);
  return exchange(port_, TestbedPacket::make(admin_message::kFetch, 0, body), timeout_);
}

}  // namespace qar::testbed
