#pragma once

// The two exchanges that describe the storage layer as a whole: the file system's chunk size and
// the list of chunkservers the master knows. Neither carries a message id; the master session sends
// them while it sets up a session (and the list again periodically).
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException.

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_version.h"

namespace qar {

// One entry of the chunkserver list. A chunkserver listed with kDisconnectedChunkserverVersion is
// known to the master but not connected to it. The figures after the address are decoded and kept
// but never acted on.
struct ChunkserverInfo {
  QarVersion version;
  NetworkAddress address;
  uint64_t figure1 = 0;
  uint64_t figure2 = 0;
  uint32_t figure3 = 0;
  uint64_t figure4 = 0;
  uint64_t figure5 = 0;
  uint32_t figure6 = 0;
  uint32_t figure7 = 0;
  std::string text;

  bool isConnected() const { return version != kDisconnectedChunkserverVersion; }

  QAR_SERIALIZABLE_FIELDS(version, address, figure1, figure2, figure3, figure4, figure5, figure6, figure7, text)
  bool operator==(const ChunkserverInfo&) const = default;
};

// The chunk size is 2 to the power of the chunk-size bits. Only 16..31 make sense: below 16 a
// chunk is not whole 64 KiB blocks, above 31 chunk lengths overflow the u32 lengths of the read and
// write paths (and 64 or more would not even shift).
constexpr uint8_t kMinChunkSizeBits = 16;
constexpr uint8_t kMaxChunkSizeBits = 31;

namespace cltoma {

using chunkSizeBits = MessageVersion<"cltoma", "chunkSizeBits", 4005, 0>;

// The one byte is always 0.
using listChunkservers = MessageVersion<"cltoma", "listChunkservers", 1549, 0, uint8_t /*zero*/>;

}  // namespace cltoma

namespace matocl {

// A value outside kMinChunkSizeBits..kMaxChunkSizeBits is refused as malformed: the reply is a
// protocol error, like any other reply the client cannot use.
struct chunkSizeBits : MessageVersion<"matocl", "chunkSizeBits", 4006, 0, uint8_t /*bits*/> {
  using Declaration = MessageVersion<"matocl", "chunkSizeBits", 4006, 0, uint8_t /*bits*/>;

  static void deserialize(const uint8_t* data, size_t size, uint8_t& bits);
  static void deserialize(const std::vector<uint8_t>& bytes, uint8_t& bits) {
    deserialize(bytes.data(), bytes.size(), bits);
  }
  static void deserialize(const NetworkPacket& packet, uint8_t& bits) {
    deserialize(packet.data(), packet.size(), bits);
  }
};

using listChunkservers = MessageVersion<"matocl", "listChunkservers", 1550, 0,
                                        std::vector<ChunkserverInfo> /*chunkservers*/>;

}  // namespace matocl

}  // namespace qar
