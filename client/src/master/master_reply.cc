/*
 * Looks at a reply's version or declared length before a reader is chosen, which decides whether
 * the packet is read as a status or as data.
 */
#include "master/master_reply.h"

#include <string>

#include "qar_common/core/packet_header.h"
#include "qar_common/core/serialization.h"

namespace qar {

uint32_t MasterReplyDecoder::version() const {
  const NetworkPacket& packet = reply_.packet;
  // Checked first because the subtraction below would wrap round for a packet shorter than its
  // header.
  if (packet.size() < PacketHeader::kSize) {
    throw IncorrectDeserializationException("can't deserialize, unexpected end of buffer");
  }
  uint32_t packetVersion = 0;
  deserialize(packet.data() + PacketHeader::kSize, packet.size() - PacketHeader::kSize, packetVersion);
  return packetVersion;
}

std::optional<uint32_t> MasterReplyDecoder::listedVersion(std::initializer_list<uint32_t> dataVersions) const {
  const uint32_t received = version();
  for (uint32_t dataVersion : dataVersions) {
    if (dataVersion == received) return received;
  }
  return std::nullopt;
}

// Goes by the length the header declares: 5 (a 4-byte message id and a status byte) gives true, 6
// gives false.
bool MasterReplyDecoder::isLegacyStatusForm() const {
  PacketHeader header;
  deserialize(reply_.packet.bytes(), header);
  return header.length < 6;
}

void MasterReplyDecoder::checkEntryInode(uint32_t inode, bool rootAllowed) {
  if (inode == 0 || (inode == kRootInode && !rootAllowed)) {
    throw IncorrectDeserializationException("the master named inode " + std::to_string(inode) +
                                            " as an entry of a directory");
  }
}

void MasterReplyDecoder::reportFaulty() const {
  // Calling an empty sink would throw std::bad_function_call in place of the reader's exception.
  if (sink_) {
    sink_(reply_.uuid);
  }
}

}  // namespace qar
