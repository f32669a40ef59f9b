#include "qar_common/core/qar_file_attributes.h"

uint32_t QarFileAttributes::serializedSize() const {
  return flags == 0 ? 35 : 47;
}

void QarFileAttributes::serialize(uint8_t** destination) const {
  if (flags == 0) {
    ::serialize(destination, static_cast<uint8_t>(type & ~kNewFormBit));
  } else {
    ::serialize(destination, static_cast<uint8_t>(type | kNewFormBit));
    ::serialize(destination, kPackVersion);
  }
  ::serialize(destination, mode);
  for (uint32_t value : {uid, gid, atime, mtime, ctime, nlink}) {
    ::serialize(destination, value);
  }
  ::serialize(destination, length);
  if (flags != 0) {
    ::serialize(destination, flags);
  }
}

void QarFileAttributes::deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  uint8_t firstByte;
  ::deserialize(source, bytesLeftInBuffer, firstByte);
  const bool newForm = (firstByte & kNewFormBit) != 0;
  type = firstByte & static_cast<uint8_t>(~kNewFormBit);
  if (newForm) {
    uint32_t packVersion;
    ::deserialize(source, bytesLeftInBuffer, packVersion);
    if (packVersion != kPackVersion) {
      throw IncorrectDeserializationException("wrong version of file attributes pack");
    }
  }
  ::deserialize(source, bytesLeftInBuffer, mode);
  for (uint32_t* field : {&uid, &gid, &atime, &mtime, &ctime, &nlink}) {
    ::deserialize(source, bytesLeftInBuffer, *field);
  }
  ::deserialize(source, bytesLeftInBuffer, length);
  if (newForm) {
    ::deserialize(source, bytesLeftInBuffer, flags);
  }
}
