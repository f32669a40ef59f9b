/*
 * Turns write packets into request structs and builds the packets that answer them or go down a
 * chain. The parsers share one entry check, which settles type and packet version before a field
 * is read, then take the fields in wire order, so the order of cursor calls is the message layout.
 * The checks written here throw WireFormatError with the packet's type and size in the text. No
 * state is kept between calls.
 */
#include "testbed/chunkserver/write_messages.h"

#include <string>

#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

std::string describe(const TestbedPacket& packet) {
  return "chunkserver write message " + std::to_string(packet.type) + " (" + std::to_string(packet.data.size()) +
         " bytes)";
}

WireReader fieldsOf(const TestbedPacket& packet, uint32_t type, uint32_t version) {
  if (packet.type != type) {
    throw WireFormatError(describe(packet) + ": expected type " + std::to_string(type));
  }
  // The length test comes first so that packetVersion() is asked only of data long enough to hold
  // the four-byte version.
  if (packet.data.size() < 4 || packet.packetVersion() != version) {
    throw WireFormatError(describe(packet) + ": expected packet version " + std::to_string(version));
  }
  return packet.fields();
}

}  // namespace

WriteInitRequest parseWriteInit(const TestbedPacket& packet) {
  WireReader in = fieldsOf(packet, chunk_message::kWriteInit, chunk_message::kWriteInitVersion);
  WriteInitRequest request;
  request.chunkId = in.u64();
  request.version = in.u32();
  request.part = readChunkPart(packet, in);
  const uint32_t count = in.u32();
  // An address takes 6 bytes, 4 of ip and 2 of port. Dividing the remainder avoids overflow in
  // count * 6 and stops a huge count before the vector grows: with 20 bytes left, 3 passes here
  // and 4 throws.
  if (count > in.remaining() / 6) throw WireFormatError(describe(packet) + ": chain longer than the message");
  for (uint32_t i = 0; i < count; ++i) {
    ChainAddress address;
    address.ip = in.u32();
    address.port = in.u16();
    request.chain.push_back(address);
  }
  in.expectEnd("cltocs::writeInit");
  return request;
}

WriteDataHead parseWriteData(const TestbedPacket& packet) {
  WireReader in = fieldsOf(packet, chunk_message::kWriteData, chunk_message::kWriteDataVersion);
  WriteDataHead head;
  head.chunkId = in.u64();
  head.writeId = in.u32();
  head.blockInPart = in.u16();
  head.offset = in.u32();
  head.size = in.u32();
  head.polynomial = in.u32();
  head.crc = in.u32();
  // The cursor stops after the crc and the written bytes stay in the packet, so the remainder must
  // equal size exactly. The crc is handed on without being compared here.
  if (in.remaining() != head.size) {
    throw WireFormatError(describe(packet) + ": " + std::to_string(in.remaining()) + " bytes follow a size of " +
                          std::to_string(head.size));
  }
  return head;
}

uint64_t parseWriteEnd(const TestbedPacket& packet) {
  WireReader in = fieldsOf(packet, chunk_message::kWriteEnd, chunk_message::kWriteEndVersion);
  const uint64_t chunkId = in.u64();
  in.expectEnd("cltocs::writeEnd");
  return chunkId;
}

TestbedPacket writeStatusPacket(uint64_t chunkId, uint32_t writeId, uint8_t status) {
  WireWriter body;
  body.u64(chunkId).u32(writeId).u8(status);
  return TestbedPacket::make(chunk_message::kWriteStatus, chunk_message::kWriteStatusVersion, body);
}

// Must write the fields in the order parseWriteInit reads them, with the count ahead of the
// addresses.
TestbedPacket writeInitPacket(const WriteInitRequest& request) {
  WireWriter body;
  body.u64(request.chunkId).u32(request.version);
  writeChunkPart(body, request.part);
  body.u32(static_cast<uint32_t>(request.chain.size()));
  for (const ChainAddress& address : request.chain) body.u32(address.ip).u16(address.port);
  return TestbedPacket::make(chunk_message::kWriteInit, chunk_message::kWriteInitVersion, body);
}

TestbedPacket writeEndPacket(uint64_t chunkId) {
  WireWriter body;
  body.u64(chunkId);
  return TestbedPacket::make(chunk_message::kWriteEnd, chunk_message::kWriteEndVersion, body);
}

}  // namespace qar::testbed
