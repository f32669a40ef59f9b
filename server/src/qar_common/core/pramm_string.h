#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "qar_common/core/serialization.h"

namespace qar {

// The legacy string encoding: a length of type LengthType (u8 for names in legacy packets, u32 for
// extended-attribute values), then the bytes, with no terminator. The bytes are arbitrary, zero
// bytes included. Otherwise it is a std::string of bytes and may be used as one.
//
// A plain value; any thread. The reader throws IncorrectDeserializationException; writing a string
// longer than LengthType can count is a programming error that stops the program (builders refuse
// such names with kNameTooLong before they reach the writer).
template <class LengthType>
class PrammString : public std::string {
 public:
  static_assert(std::is_unsigned_v<LengthType>, "the length prefix is unsigned");

  using std::string::string;
  PrammString() = default;
  PrammString(const std::string& text) : std::string(text) {}        // NOLINT: converts like a string
  PrammString(std::string&& text) : std::string(std::move(text)) {}  // NOLINT

  static constexpr uint32_t kMinSerializedSize = sizeof(LengthType);

  static constexpr size_t maxLength() { return std::numeric_limits<LengthType>::max(); }

  uint32_t serializedSize() const {
    massert(length() <= maxLength());
    return static_cast<uint32_t>(sizeof(LengthType) + length());
  }

  void serialize(uint8_t** destination) const {
    massert(length() <= maxLength());
    serialization_detail::serializeField(destination, static_cast<LengthType>(length()));
    std::memcpy(*destination, data(), length());
    *destination += length();
  }

  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
    LengthType length;
    serialization_detail::deserializeField(source, bytesLeftInBuffer, length);
    if (bytesLeftInBuffer < length) {
      throw IncorrectDeserializationException("Buffer too short to deserialize string");
    }
    massert(empty());
    assign(reinterpret_cast<const char*>(*source), length);
    *source += length;
    bytesLeftInBuffer -= static_cast<uint32_t>(length);
  }
};

}  // namespace qar
