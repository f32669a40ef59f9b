/*
 * Converts between TestbedPacket and the structs for chunk reads and CRC notices, and builds the
 * server's read status and block headers. Both parsers go through readHead, which checks the
 * packet version, reads the fields the two messages share and then checks the exact length. The
 * length check has to follow the chunk part, because that field's size is known only once it is
 * decoded. Malformed input surfaces as WireFormatError with the message type and size in its text.
 */
#include "testbed/chunkserver/chunk_messages.h"

#include <cstring>
#include <exception>
#include <string>

#include "testbed/chunkserver/block_checksums.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

// Bytes of a 1200 after the header without its chunk part: version, id, version, offset, size,
// polynomials.
constexpr size_t kReadFixedBytes = 28;
// Bytes of a 1214 without its chunk part: version, id, version.
constexpr size_t kCrcNoticeFixedBytes = 16;
// Where the chunk part starts in both: after the packet version, chunk id and chunk version.
constexpr size_t kPartOffset = 16;

std::string describe(const TestbedPacket& packet) {
  return "chunkserver message " + std::to_string(packet.type) + " (" +
         std::to_string(packet.data.size()) + " bytes)";
}

// The size is checked first because the version takes up the first four bytes of the data.
void expectVersion(const TestbedPacket& packet, uint32_t expected) {
  if (packet.data.size() < 4) throw WireFormatError(describe(packet) + ": no packet version");
  if (packet.packetVersion() != expected) {
    throw WireFormatError(describe(packet) + ": packet version " +
                          std::to_string(packet.packetVersion()) + ", expected " +
                          std::to_string(expected));
  }
}

void expectLength(const TestbedPacket& packet, size_t expected) {
  if (packet.data.size() != expected) {
    throw WireFormatError(describe(packet) + ": length " + std::to_string(packet.data.size()) +
                          ", expected " + std::to_string(expected));
  }
}

// Checks the version and the length (`fixedBytes` and the chunk part's size), reads chunk id,
// chunk version and chunk part, and returns the reader at the field after the part.
WireReader readHead(const TestbedPacket& packet, uint32_t expectedVersion, size_t fixedBytes,
                    uint64_t& chunkId, uint32_t& chunkVersion, ChunkPart& part) {
  expectVersion(packet, expectedVersion);
  // Needs at least one byte beyond the 16 fixed ones, which also guarantees that the id and
  // version reads below have their bytes.
  if (packet.data.size() <= kPartOffset) {
    throw WireFormatError(describe(packet) + ": too short for a chunk part");
  }
  WireReader in = packet.fields();
  chunkId = in.u64();
  chunkVersion = in.u32();
  // The drop in remaining() across the part is its size on the wire. A 1200 with a two-byte part
  // must therefore be 28 + 2 = 30 bytes, and one trailing byte is refused.
  const size_t before = in.remaining();
  part = readChunkPart(packet, in);
  expectLength(packet, fixedBytes + (before - in.remaining()));
  return in;
}

}  // namespace

ChunkPart readChunkPart(const TestbedPacket& packet, WireReader& in) {
  // The part's codec reads from a pointer and says how much it took.
  const uint8_t* position = packet.data.data() + (packet.data.size() - in.remaining());
  // The codec lowers `left` by what it takes, so `before - left` is the size of the part. In a
  // 30-byte 1200, 14 bytes remain here and `position` points at byte 16.
  uint32_t left = static_cast<uint32_t>(in.remaining());
  const uint32_t before = left;
  ChunkPart part;
  try {
    part.deserialize(&position, left);
  } catch (const std::exception& e) {
    // Rethrown as WireFormatError so that a bad part looks to callers like any other malformed
    // field.
    throw WireFormatError(describe(packet) + ": " + e.what());
  }
  // The codec moved only its own pointer, so the reader is stepped over the same bytes to stay in
  // line.
  for (uint32_t i = 0; i < before - left; ++i) in.u8();
  return part;
}

// serialize() moves `end` past what it wrote, so the loop sends just the bytes used of the two.
void writeChunkPart(WireWriter& out, const ChunkPart& part) {
  uint8_t bytes[2];
  uint8_t* end = bytes;
  part.serialize(&end);
  for (uint8_t* b = bytes; b != end; ++b) out.u8(*b);
}

ChunkReadRequest parseChunkRead(const TestbedPacket& packet) {
  ChunkReadRequest request;
  WireReader in = readHead(packet, chunk_message::kReadVersion, kReadFixedBytes, request.chunkId,
                           request.version, request.part);
  request.offset = in.u32();
  request.size = in.u32();
  request.polynomials = in.u32();
  // Zero is a multiple of the block size, so an empty read needs its own test, while offset 0 is
  // valid.
  if (request.offset % kChunkserverBlockSize != 0 || request.size % kChunkserverBlockSize != 0 ||
      request.size == 0) {
    throw WireFormatError(describe(packet) + ": offset " + std::to_string(request.offset) +
                          " and size " + std::to_string(request.size) + " are not whole blocks");
  }
  return request;
}

ChunkCrcNotice parseChunkCrcNotice(const TestbedPacket& packet) {
  ChunkCrcNotice notice;
  // The returned reader is dropped: nothing follows the part in a 1214, and readHead has already
  // checked the length.
  readHead(packet, chunk_message::kCrcMismatchVersion, kCrcNoticeFixedBytes, notice.chunkId,
           notice.version, notice.part);
  return notice;
}

uint64_t chunkIdOf(const TestbedPacket& packet) {
  // Four bytes of packet version and eight of chunk id.
  if (packet.data.size() < 12) return 0;
  WireReader in = packet.fields();
  return in.u64();
}

TestbedPacket chunkReadPacket(const ChunkReadRequest& request) {
  WireWriter body;
  body.u64(request.chunkId).u32(request.version);
  writeChunkPart(body, request.part);
  body.u32(request.offset).u32(request.size).u32(request.polynomials);
  return TestbedPacket::make(chunk_message::kRead, chunk_message::kReadVersion, body);
}

TestbedPacket chunkCrcNoticePacket(const ChunkCrcNotice& notice) {
  WireWriter body;
  body.u64(notice.chunkId).u32(notice.version);
  writeChunkPart(body, notice.part);
  return TestbedPacket::make(chunk_message::kCrcMismatch, chunk_message::kCrcMismatchVersion, body);
}

TestbedPacket chunkReadStatusPacket(uint64_t chunkId, uint8_t status) {
  WireWriter body;
  body.u64(chunkId).u8(status);
  return TestbedPacket::make(chunk_message::kReadStatus, chunk_message::kReadStatusVersion, body);
}

// Writes every field as given, without checks, so a caller can also build deliberately wrong
// headers. The fields add up to 4 + 4 + 4 + 8 + 4 + 4 + 4 + 4 = 36 bytes. The 28 after type and
// length, plus a 65,536-byte block, give kReadDataLength, 65,564.
std::array<uint8_t, chunk_message::kReadDataHeaderBytes> chunkReadDataHeader(
    uint32_t type, uint32_t length, uint32_t version, uint64_t chunkId, uint32_t offset,
    uint32_t size, uint32_t polynomial, uint32_t crc) {
  WireWriter out;
  out.u32(type)
      .u32(length)
      .u32(version)
      .u64(chunkId)
      .u32(offset)
      .u32(size)
      .u32(polynomial)
      .u32(crc);
  std::array<uint8_t, chunk_message::kReadDataHeaderBytes> header{};
  std::memcpy(header.data(), out.bytes().data(), header.size());
  return header;
}

}  // namespace qar::testbed
