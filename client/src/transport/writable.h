#pragma once

#include <cstdint>

namespace qar {

// One outgoing byte range queued on a PacketWriter without copying: a packet, or a data block shared with
// its other users. Its bytes and size never change while it is queued, and its size is never 0.
// Read by the writing thread; may be shared between threads through shared pointers to const.
class Writable {
 public:
  virtual ~Writable() = default;
  virtual const uint8_t* data() const = 0;
  virtual uint32_t size() const = 0;
};

}  // namespace qar
