/*
 * Writes and reads the attribute pack in its two forms, which share the fields from mode to length
 * in the same order. The writer picks the form from flags, the reader from the top bit of the
 * first byte.
 */
#include "qar_common/core/qar_file_attributes.h"

namespace qar {

// 35 is 1 + 2 + 6 * 4 + 8; the newer form adds 4 for the version and 8 for flags.
uint32_t QarFileAttributes::serializedSize() const {
  return flags == 0 ? 35 : 47;
}

void QarFileAttributes::serialize(uint8_t** destination) const {
  if (flags == 0) {
    ::qar::serialize(destination, static_cast<uint8_t>(type & ~kNewFormBit));
  } else {
    ::qar::serialize(destination, static_cast<uint8_t>(type | kNewFormBit));
    ::qar::serialize(destination, kPackVersion);
  }
  ::qar::serialize(destination, mode);
  for (uint32_t value : {uid, gid, atime, mtime, ctime, nlink}) {
    ::qar::serialize(destination, value);
  }
  ::qar::serialize(destination, length);
  if (flags != 0) {
    ::qar::serialize(destination, flags);
  }
}

void QarFileAttributes::deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  uint8_t firstByte;
  ::qar::deserialize(source, bytesLeftInBuffer, firstByte);
  const bool newForm = (firstByte & kNewFormBit) != 0;
  type = firstByte & static_cast<uint8_t>(~kNewFormBit);
  if (newForm) {
    uint32_t packVersion;
    ::qar::deserialize(source, bytesLeftInBuffer, packVersion);
    if (packVersion != kPackVersion) {
      throw IncorrectDeserializationException("wrong version of file attributes pack");
    }
  }
  ::qar::deserialize(source, bytesLeftInBuffer, mode);
  for (uint32_t* field : {&uid, &gid, &atime, &mtime, &ctime, &nlink}) {
    ::qar::deserialize(source, bytesLeftInBuffer, *field);
  }
  ::qar::deserialize(source, bytesLeftInBuffer, length);
  // The older form leaves flags untouched, so the object must start with flags at 0.
  if (newForm) {
    ::qar::deserialize(source, bytesLeftInBuffer, flags);
  }
}

}  // namespace qar
