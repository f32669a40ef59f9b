/*
 * Packs a lock's mode, semantics and mandatory setting into one flag word and moves the range to
 * and from its wire form, where writer and reader must keep the same field order.
 */
#include "qar_common/core/locked_range.h"

#include "qar_common/core/massert.h"

namespace qar {

LockedRange::LockedRange(uint64_t rangeStart, uint64_t rangeEnd, FileLockMode mode, LockSemantics semantics,
                         MandatoryMode mandatory)
    : start(rangeStart), end(rangeEnd) {
  massert(start < end);
  // Exclusive, POSIX and advisory add no bit; a shared, POSIX, mandatory lock gives 0x1 | 0x4 = 5.
  flags = (mode == FileLockMode::kShared ? kSharedFlag : 0) |
          (semantics == LockSemantics::kWindows ? kWindowsFlag : 0) |
          (mandatory == MandatoryMode::kMandatory ? kMandatoryFlag : 0);
}

void LockedRange::serialize(uint8_t** destination) const {
  // Puts flags at byte 0, start at 4 and end at 12.
  serialization_detail::serializeField(destination, flags);
  serialization_detail::serializeField(destination, start);
  serialization_detail::serializeField(destination, end);
}

void LockedRange::deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  serialization_detail::deserializeField(source, bytesLeftInBuffer, flags);
  serialization_detail::deserializeField(source, bytesLeftInBuffer, start);
  serialization_detail::deserializeField(source, bytesLeftInBuffer, end);
}

}  // namespace qar
