/*
 * Builds test packets and reads or patches their leading fields. The factories lay out the data
 * through WireWriter, and bytes() puts the type and the data length in front. Accessors to the
 * first field share fieldOffset(), so the packet's type alone decides whether 4 version bytes are
 * skipped.
 */
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

namespace {

void putU32At(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

TestbedPacket TestbedPacket::make(uint32_t type, uint32_t version, const WireWriter& body) {
  WireWriter data;
  data.u32(version).raw(body.bytes());
  return TestbedPacket(type, data.take());
}

TestbedPacket TestbedPacket::legacy(uint32_t type, const WireWriter& body) {
  return TestbedPacket(type, body.bytes());
}

TestbedPacket TestbedPacket::statusReply(uint32_t requestType, uint32_t id, uint8_t status) {
  // The reply's type, not the request's, picks the layout: request 1000 gets reply 1001, which is
  // new style and carries 9 data bytes.
  uint32_t replyType = requestType + 1;
  WireWriter body;
  body.u32(id).u8(status);
  return replyType > kLastLegacyType ? make(replyType, 0, body) : legacy(replyType, body);
}

std::vector<uint8_t> TestbedPacket::bytes() const {
  WireWriter out;
  out.u32(type).u32(static_cast<uint32_t>(data.size())).raw(data);
  return out.take();
}

uint32_t TestbedPacket::packetVersion() const {
  WireReader reader(data);
  return reader.u32();
}

WireReader TestbedPacket::fields() const {
  size_t offset = fieldOffset();
  if (data.size() < offset) throw WireFormatError("packet without its version field");
  return WireReader(data.data() + offset, data.size() - offset);
}

std::optional<uint32_t> TestbedPacket::messageId() const {
  // Tested here so that short data give nothing, where fields() or u32() would throw.
  if (data.size() < fieldOffset() + 4) return std::nullopt;
  return fields().u32();
}

bool TestbedPacket::setMessageId(uint32_t id) {
  if (data.size() < fieldOffset() + 4) return false;
  putU32At(data, fieldOffset(), id);
  return true;
}

bool TestbedPacket::setPacketVersion(uint32_t version) {
  if (!isNewStyle() || data.size() < 4) return false;
  putU32At(data, 0, version);
  return true;
}

}  // namespace qar::testbed
