// One framed packet as the test servers see it: type and the data after the 8-byte header.
#ifndef QAR_TESTS_TESTBED_ENGINE_TESTBED_PACKET_H_
#define QAR_TESTS_TESTBED_ENGINE_TESTBED_PACKET_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

// A value: type plus data (the bytes after the header). Types above 1000 are new-style packets
// whose data begin with a u32 packet version. Any thread may use a packet it holds; accessors
// that read fields throw WireFormatError when the data are too short.
struct TestbedPacket {
  static constexpr uint32_t kLastLegacyType = 1000;
  static constexpr size_t kHeaderSize = 8;

  uint32_t type = 0;
  std::vector<uint8_t> data;

  TestbedPacket() = default;
  TestbedPacket(uint32_t t, std::vector<uint8_t> d) : type(t), data(std::move(d)) {}

  // New-style packet: the version followed by the body.
  static TestbedPacket make(uint32_t type, uint32_t version, const WireWriter& body);
  // Legacy packet: the body right after the header.
  static TestbedPacket legacy(uint32_t type, const WireWriter& body);
  // Status reply to a request of type `requestType` carrying message id `id`: legacy id+status
  // (length 5) or new-style version 0 + id + status (length 9).
  static TestbedPacket statusReply(uint32_t requestType, uint32_t id, uint8_t status);

  bool isNewStyle() const { return type > kLastLegacyType; }
  // The whole packet as it goes on the wire, header included.
  std::vector<uint8_t> bytes() const;
  // Packet version of a new-style packet.
  uint32_t packetVersion() const;
  // Offset of the first field after the version (new style) or the header (legacy), within data.
  size_t fieldOffset() const { return isNewStyle() ? 4 : 0; }
  // Reader over the fields after the packet version (new style) or from the start (legacy).
  WireReader fields() const;
  // The message id (first field), when the data hold one.
  std::optional<uint32_t> messageId() const;
  // Overwrites the first field (message id) or the version; false when the data are too short.
  bool setMessageId(uint32_t id);
  bool setPacketVersion(uint32_t version);
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_TESTBED_PACKET_H_
