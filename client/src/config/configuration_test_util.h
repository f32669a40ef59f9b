// Helpers shared by the tests of the option parsers (test code only).
#pragma once

#include <functional>
#include <string>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace configuration_test {

// The message of the Exception that `action` throws, or "<no error>" when it throws none.
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace configuration_test

}  // namespace qar
