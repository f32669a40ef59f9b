#pragma once

#include <cstdint>

#include "qar_common/core/serialization.h"

namespace qar {

// The sharing restrictions under which a file is opened: the access this opener asks for
// (`accessMask`: 0x1 read, 0x2 write) and the access it lets other openers have at the same time
// (`shareMode`: 7 everything, 0 nothing). The default asks for nothing and shares everything.
// Eight bytes on the wire, the two u32 in this order.
//
// A plain value; any thread. The reader throws IncorrectDeserializationException.
struct SharingInfo {
  uint32_t accessMask = 0;
  uint32_t shareMode = 7;

  QAR_SERIALIZABLE_FIELDS(accessMask, shareMode)
  bool operator==(const SharingInfo&) const = default;
};

}  // namespace qar
