// The chunkserver messages as the test chunkserver reads and writes them, with our own field
// cursor (the chunk part uses the wire core's codec, which golden vectors guard).
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_MESSAGES_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_MESSAGES_H_

#include <array>
#include <cstdint>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace chunk_message {
constexpr uint32_t kRead = 1200;         // client: read blocks of a part
constexpr uint32_t kReadStatus = 1201;   // server: end of a read
constexpr uint32_t kReadData = 1202;     // server: one block
constexpr uint32_t kWriteInit = 1210;    // client: the write chain
constexpr uint32_t kWriteStatus = 1211;  // server: one write's outcome
constexpr uint32_t kWriteData = 1212;    // client: bytes of one block
constexpr uint32_t kWriteEnd = 1213;     // client: end of a write session
constexpr uint32_t kCrcMismatch = 1214;  // client: a block failed its CRC check

constexpr uint32_t kReadVersion = 1;
constexpr uint32_t kReadStatusVersion = 0;
constexpr uint32_t kReadDataVersion = 1;
constexpr uint32_t kCrcMismatchVersion = 0;

constexpr uint32_t kReadStatusLength = 13;   // after the header
constexpr uint32_t kReadDataLength = 65564;  // after the header
constexpr size_t kReadDataHeaderBytes = 36;  // header and fields before the block's bytes
constexpr uint32_t kPolynomialCrc32 = 1;
constexpr uint32_t kPolynomialCrc32C = 2;
}  // namespace chunk_message

// The fields of a 1200.
struct ChunkReadRequest {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  ChunkPart part;
  uint32_t offset = 0;  // part offset of the first block
  uint32_t size = 0;    // bytes wanted
  uint32_t polynomials = chunk_message::kPolynomialCrc32C;
};

// The fields of a 1214.
struct ChunkCrcNotice {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  ChunkPart part;
};

// Parse exactly: the length must be 28 + s (s the chunk part's size), the version 1, offset and
// size whole blocks, the size not 0. Throw WireFormatError naming what is wrong.
ChunkReadRequest parseChunkRead(const TestbedPacket& packet);
ChunkCrcNotice parseChunkCrcNotice(const TestbedPacket& packet);
// The chunk id of a 1200 or 1214 long enough to carry one; 0 otherwise. Never throws.
uint64_t chunkIdOf(const TestbedPacket& packet);

// A chunk part field, shared by the read and the write messages: one byte, or two when the first
// says so. readChunkPart takes it at `in`'s position in `packet` and moves `in` past it; it throws
// WireFormatError naming the packet when the bytes are not a chunk part.
ChunkPart readChunkPart(const TestbedPacket& packet, WireReader& in);
void writeChunkPart(WireWriter& out, const ChunkPart& part);

// The client's messages, for raw clients in tests.
TestbedPacket chunkReadPacket(const ChunkReadRequest& request);
TestbedPacket chunkCrcNoticePacket(const ChunkCrcNotice& notice);

// The server's: a 1201, and the bytes of a 1202 up to its block's data. `length` is the header's
// length field (normally kReadDataLength).
TestbedPacket chunkReadStatusPacket(uint64_t chunkId, uint8_t status);
std::array<uint8_t, chunk_message::kReadDataHeaderBytes> chunkReadDataHeader(
    uint32_t type, uint32_t length, uint32_t version, uint64_t chunkId, uint32_t offset,
    uint32_t size, uint32_t polynomial, uint32_t crc);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_MESSAGES_H_
