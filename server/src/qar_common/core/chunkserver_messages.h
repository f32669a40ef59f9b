#pragma once

// The chunkserver data protocol (types 1200 to 1214): reading runs of blocks of one chunk part, and
// writing blocks along a chain of chunkservers. Every connection is opened by the client.
//
// Reading, on one connection for one chunk part: the client sends cltocs::read for a run of part
// blocks (more may follow before the first is answered; they are answered in order); the chunkserver
// answers each with one cstocl::readData per block, then one cstocl::readStatus (status 0 when the
// run was served; an error status may come instead of any readData and ends the request). A block
// that fails its CRC check is reported with cltocs::crcMismatch over a separate connection.
//
// Writing, on one connection to the last chunkserver of the chain: cltocs::writeInit (sent together
// with the first writeData), then cltocs::writeData with write ids 1, 2, 3..., each answered by a
// cstocl::writeStatus naming its write id; cltocs::writeEnd closes the session without a reply.
//
// The two messages that carry block bytes (readData, writeData) are declared by their fixed part:
// the bytes follow that part in the same packet, counted in the header's length but written and read
// apart from the fields, so that they go from and to block buffers without a copy.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException.

#include <cstdint>
#include <vector>

#include "qar_common/core/block_size.h"
#include "qar_common/core/chunk_part.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/message.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// A message whose fields are followed by `dataSize` bytes that are no field (see above). Besides
// what every message has, it writes its fixed part with the header's length covering the data too:
//
//   void serializeHead(std::vector<uint8_t>& buffer, uint32_t dataSize, const Fields&... fields);
//   NetworkPacket buildHead(uint32_t dataSize, const Fields&... fields);
//
// Its deserialize is given the fixed part alone (the packet's first bytes, up to the data).
template <MessageName Namespace, MessageName Name, uint32_t Type, uint32_t Version, class... Fields>
class MessageWithData : public MessageVersion<Namespace, Name, Type, Version, Fields...> {
  using Base = MessageVersion<Namespace, Name, Type, Version, Fields...>;

 public:
  static_assert(!Base::kIsLegacy, "only new-style messages carry data after their fields");

  static void serializeHead(std::vector<uint8_t>& buffer, uint32_t dataSize, const Fields&... fields) {
    massert(buffer.empty());
    const uint32_t fieldsLength = Base::dataLength(fields...);
    buffer.resize(PacketHeader::kSize + fieldsLength);
    uint8_t* destination = buffer.data();
    ::qar::serialize(&destination, PacketHeader(Type, fieldsLength + dataSize));
    ::qar::serialize(&destination, Version);
    (::qar::serialize(&destination, fields), ...);
    massert(destination == buffer.data() + buffer.size());
  }

  static NetworkPacket buildHead(uint32_t dataSize, const Fields&... fields) {
    std::vector<uint8_t> bytes;
    serializeHead(bytes, dataSize, fields...);
    return NetworkPacket(std::move(bytes));
  }

  // Whole packets are never built: the data does not pass through a field list.
  static void serialize(std::vector<uint8_t>&, const Fields&...) = delete;
  static NetworkPacket build(const Fields&...) = delete;
};

namespace cltocs {

// Asks for the part blocks readOffset / 65,536 up to (readOffset + readSize) / 65,536 - 1; both are
// multiples of kQarBlockSize and readSize is not 0. Each readData's polynomial must have no bit
// outside acceptedCrcPolynomials (the client always accepts CRC-32C alone, 2).
using read = MessageVersion<"cltocs", "read", 1200, 1, uint64_t /*chunkId*/, uint32_t /*chunkVersion*/,
                            ChunkPart /*chunkPart*/, uint32_t /*readOffset*/, uint32_t /*readSize*/,
                            uint32_t /*acceptedCrcPolynomials*/>;

// Starts a write session of one part; chain lists the other chunkservers that must receive the same
// part, in the master's order (the client connects to the chain's last location).
using writeInit = MessageVersion<"cltocs", "writeInit", 1210, 0, uint64_t /*chunkId*/, uint32_t /*chunkVersion*/,
                                 ChunkPart /*chunkPart*/, std::vector<NetworkAddress> /*chain*/>;

// One written range of one part block, followed by its `size` bytes. writeId counts the session's
// writeData messages from 1; blockInPart is the chunk block index divided by the stripe's data parts.
using writeData = MessageWithData<"cltocs", "writeData", 1212, 1, uint64_t /*chunkId*/, uint32_t /*writeId*/,
                                  uint16_t /*blockInPart*/, uint32_t /*offsetInBlock*/, uint32_t /*size*/,
                                  CrcPolynomial /*crcPolynomial*/, uint32_t /*crc*/>;

// Ends a write session; no reply.
using writeEnd = MessageVersion<"cltocs", "writeEnd", 1213, 0, uint64_t /*chunkId*/>;

// A block of that chunk part failed its CRC check in the client; no reply.
using crcMismatch = MessageVersion<"cltocs", "crcMismatch", 1214, 0, uint64_t /*chunkId*/,
                                   uint32_t /*chunkVersion*/, ChunkPart /*chunkPart*/>;

}  // namespace cltocs

namespace cstocl {

// Ends one read request: status kOk when the whole run was served, else the error.
using readStatus = MessageVersion<"cstocl", "readStatus", 1201, 0, uint64_t /*chunkId*/, QarStatus /*status*/>;

// One block of a read request, followed by its kQarBlockSize bytes; readOffset is the block's part
// offset, crc its checksum with crcPolynomial.
using readData = MessageWithData<"cstocl", "readData", 1202, 1, uint64_t /*chunkId*/, uint32_t /*readOffset*/,
                                 uint32_t /*readSize*/, CrcPolynomial /*crcPolynomial*/, uint32_t /*crc*/>;

// Answers the writeData of writeId.
using writeStatus = MessageVersion<"cstocl", "writeStatus", 1211, 0, uint64_t /*chunkId*/, uint32_t /*writeId*/,
                                   QarStatus /*status*/>;

}  // namespace cstocl

// The fixed sizes of the messages, header included (the block reader receives its messages in
// these pieces).
constexpr uint32_t kReadStatusPacketSize = PacketHeader::kSize + 13;
constexpr uint32_t kReadDataHeadSize = PacketHeader::kSize + 28;
constexpr uint32_t kReadDataLength = 28 + kQarBlockSize;

}  // namespace qar
