#pragma once

// Helpers shared by the wire tests (and the fuzz harness): not part of the library's interface.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace wire_test {

using Bytes = std::vector<uint8_t>;

// The message of the IncorrectDeserializationException that the action throws, or
// "<no exception>". Other exceptions pass through, so that a test sees them as failures.
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const IncorrectDeserializationException& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace wire_test

}  // namespace qar
