/*
 * Holds the parts of the wire encoding that need no templates: the throwing helpers, the encodings
 * of versions and strings, and the checks on a packet's header and version. A reader moves the
 * source cursor and lowers the count of bytes left in step, so the next field's reader starts
 * exactly where it stopped. Lengths are checked before the bytes they cover are touched.
 */
#include "qar_common/core/serialization.h"

#include <cstring>

namespace qar {

namespace serialization_detail {

// The failure paths live out of line so that the inlined readers stay small.

void throwUnexpectedEndOfBuffer() {
  throw IncorrectDeserializationException("can't deserialize, unexpected end of buffer");
}

void throwTooMuchData() {
  throw IncorrectDeserializationException("can't deserialize, too much data");
}

void throwBufferLongerThanExpected() {
  throw IncorrectDeserializationException("buffer longer than expected");
}

void throwCorruptedBoolean() {
  throw IncorrectDeserializationException("can't deserialize, corrupted boolean value");
}

void throwUntrustworthyStringSize() {
  throw IncorrectDeserializationException("can't deserialize, untrustworthy string size");
}

void throwNotNullTerminatedString() {
  throw IncorrectDeserializationException("can't deserialize not null-terminated string");
}

void throwUntrustworthyVectorSize() {
  throw IncorrectDeserializationException("can't deserialize, untrustworthy vector size");
}

void throwUntrustworthyMapSize() {
  // Unlike its string and vector twins, this text has no "can't deserialize, " prefix.
  throw IncorrectDeserializationException("untrustworthy map size");
}

void throwUnexpectedPacketVersion(uint32_t expected, uint32_t actual) {
  throw IncorrectDeserializationException("expected packet version " + std::to_string(expected) + ", got " +
                                          std::to_string(actual));
}

std::string badEnumValueMessage(const char* name, unsigned value) {
  return std::string("Bad ") + name + " value = " + std::to_string(value);
}

}  // namespace serialization_detail

uint32_t serializedSize(const QarVersion&) {
  return 4;
}

// Writing the parts from major to micro yields the same four bytes as the big-endian toUint32
// form: 5.13.1 becomes 00 05 0D 01.
void serialize(uint8_t** destination, const QarVersion& value) {
  serialize(destination, value.majorVersion());
  serialize(destination, value.minorVersion());
  serialize(destination, value.microVersion());
}

void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, QarVersion& value) {
  uint16_t majorVersion;
  uint8_t minorVersion;
  uint8_t microVersion;
  deserialize(source, bytesLeftInBuffer, majorVersion);
  deserialize(source, bytesLeftInBuffer, minorVersion);
  deserialize(source, bytesLeftInBuffer, microVersion);
  // Assigned only after all three reads succeed, so a short buffer leaves the caller's value
  // unchanged.
  value = QarVersion(majorVersion, minorVersion, microVersion);
}

void serialize(uint8_t** destination, const std::string& value) {
  // The length counts the closing zero byte: "abc" is sent as 00 00 00 04 61 62 63 00, and an
  // empty string as length 1 with a single zero.
  serialize(destination, static_cast<uint32_t>(value.size() + 1));
  std::memcpy(*destination, value.data(), value.size());
  *destination += value.size();
  **destination = 0;
  *destination += 1;
}

void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer, std::string& value) {
  // A filled target is a programming error, not bad input, so it stops the program instead of
  // throwing.
  massert(value.empty());
  uint32_t length;
  deserialize(source, bytesLeftInBuffer, length);
  if (length > kMaxDeserializedElementsCount) {
    serialization_detail::throwUntrustworthyStringSize();
  }
  // Must come before the terminator test, which reads the last of the announced bytes.
  if (length > bytesLeftInBuffer) {
    serialization_detail::throwUnexpectedEndOfBuffer();
  }
  // Zero is tested first because length - 1 would wrap around; even an empty string has to bring
  // its terminator.
  if (length == 0 || (*source)[length - 1] != 0) {
    serialization_detail::throwNotNullTerminatedString();
  }
  // Takes the length from the wire instead of searching for a zero, so zero bytes inside the
  // string are kept.
  value.assign(reinterpret_cast<const char*>(*source), length - 1);
  *source += length;
  bytesLeftInBuffer -= length;
}

void verifyPacketHeaderPresent(size_t size, bool withVersion) {
  if (size < PacketHeader::kSize || (withVersion && size < PacketHeader::kSize + 4)) {
    serialization_detail::throwUnexpectedEndOfBuffer();
  }
}

void verifyPacketVersion(const uint8_t* data, size_t size, uint32_t expectedVersion) {
  // Guarantees that the size subtraction below cannot wrap; a packet that ends inside the version
  // field is then refused by deserialize itself.
  verifyPacketHeaderPresent(size, false);
  uint32_t version;
  // The returned count of bytes left is ignored, since the message's fields normally follow the
  // version.
  deserialize(data + PacketHeader::kSize, size - PacketHeader::kSize, version);
  if (version != expectedVersion) {
    serialization_detail::throwUnexpectedPacketVersion(expectedVersion, version);
  }
}

}  // namespace qar
