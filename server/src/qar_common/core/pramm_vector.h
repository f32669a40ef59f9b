#pragma once

#include <cstdint>
#include <vector>

#include "qar_common/core/serialization.h"

namespace qar {

// The legacy vector encoding: the elements one after another with no count, running to the end of
// the packet. A packet can therefore carry at most one, as its last field; a reader given a
// PrammVector anywhere else would swallow the fields after it. Otherwise it is a std::vector<T>.
//
// A plain value; any thread. The reader throws the element reader's exceptions; reading into a
// non-empty vector, or an element type that consumes no bytes, is a programming error that stops
// the program.
template <class T>
class PrammVector : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  PrammVector() = default;
  PrammVector(const std::vector<T>& elements) : std::vector<T>(elements) {}        // NOLINT
  PrammVector(std::vector<T>&& elements) : std::vector<T>(std::move(elements)) {}  // NOLINT

  // An empty remainder is an empty vector.
  static constexpr uint32_t kMinSerializedSize = 0;

  uint32_t serializedSize() const {
    uint32_t size = 0;
    for (const T& element : *this) {
      size += serialization_detail::fieldSize(element);
    }
    return size;
  }

  void serialize(uint8_t** destination) const {
    for (const T& element : *this) {
      serialization_detail::serializeField(destination, element);
    }
  }

  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
    massert(this->empty());
    while (bytesLeftInBuffer > 0) {
      const uint32_t prevBytesLeftInBuffer = bytesLeftInBuffer;
      this->emplace_back();
      serialization_detail::deserializeField(source, bytesLeftInBuffer, this->back());
      massert(bytesLeftInBuffer < prevBytesLeftInBuffer);
    }
  }
};

}  // namespace qar
