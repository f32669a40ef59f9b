// The write messages 1210 to 1213 as the test chunkserver reads and writes them (its own field
// cursor; the chunk part uses the wire core's codec, as the read messages do).
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_MESSAGES_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_MESSAGES_H_

#include <cstdint>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

namespace chunk_message {
constexpr uint32_t kWriteInitVersion = 0;
constexpr uint32_t kWriteStatusVersion = 0;
constexpr uint32_t kWriteDataVersion = 1;
constexpr uint32_t kWriteEndVersion = 0;
constexpr uint32_t kWriteStatusLength = 17;  // after the header
constexpr size_t kWriteDataHeadBytes = 42;   // header and fields before the bytes written
}  // namespace chunk_message

// One chunkserver of a write chain: IPv4 address (host order) and port.
struct ChainAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const ChainAddress&) const = default;
};

// The fields of a 1210.
struct WriteInitRequest {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  ChunkPart part;
  std::vector<ChainAddress> chain;  // the holders the receiver passes the session on to
};

// The fields of a 1212, without its bytes.
struct WriteDataHead {
  uint64_t chunkId = 0;
  uint32_t writeId = 0;
  uint16_t blockInPart = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t polynomial = 0;
  uint32_t crc = 0;
};

// Parse exactly; throw WireFormatError naming what is wrong. A 1212's length must be 34 + size (its
// bytes are where the packet's data end); the bytes start at data() + kWriteDataBytesOffset.
WriteInitRequest parseWriteInit(const TestbedPacket& packet);
WriteDataHead parseWriteData(const TestbedPacket& packet);
uint64_t parseWriteEnd(const TestbedPacket& packet);
constexpr size_t kWriteDataBytesOffset = chunk_message::kWriteDataHeadBytes - TestbedPacket::kHeaderSize;

// A 1211 as the client expects it.
TestbedPacket writeStatusPacket(uint64_t chunkId, uint32_t writeId, uint8_t status);

// The client's messages, for passing a session down the chain and for raw clients in tests.
TestbedPacket writeInitPacket(const WriteInitRequest& request);
TestbedPacket writeEndPacket(uint64_t chunkId);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_MESSAGES_H_
