/*
 * Refuses a chunk size exponent outside the usable range, after Declaration's reader has checked
 * the packet and decoded its one byte.
 */
#include "qar_common/core/master_messages_chunkservers.h"

#include "qar_common/core/exceptions.h"

namespace qar {

namespace matocl {

void chunkSizeBits::deserialize(const uint8_t* data, size_t size, uint8_t& bits) {
  // A local, so that a refused value leaves the caller's bits untouched.
  uint8_t received = 0;
  Declaration::deserialize(data, size, received);
  if (received < kMinChunkSizeBits || received > kMaxChunkSizeBits) {
    throw IncorrectDeserializationException("unusable chunk size bits " + std::to_string(received) +
                                            " (expected " + std::to_string(kMinChunkSizeBits) + " to " +
                                            std::to_string(kMaxChunkSizeBits) + ")");
  }
  bits = received;
}

}  // namespace matocl

}  // namespace qar
