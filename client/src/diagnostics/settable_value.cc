/*
 * Converts parameters between text and the atomics behind them, for bool and uint64_t. Parsing
 * finishes before the atomic is touched, so a refused text leaves the old value, and get() writes
 * a form that fromString accepts again.
 */
#include "diagnostics/settable_value.h"

#include <cstdint>
#include <sstream>

#include "qar_common/core/exceptions.h"

namespace qar {

template <>
bool fromString<bool>(const std::string& text) {
  if (text == "yes" || text == "on" || text == "true" || text == "enabled") return true;
  if (text == "no" || text == "off" || text == "false" || text == "disabled") return false;
  throw ConfigurationException("invalid boolean value: '" + text + "'");
}

template <>
uint64_t fromString<uint64_t>(const std::string& text) {
  // Stream extraction: a text without a number leaves 0, one too large the largest value.
  std::istringstream stream(text);
  uint64_t value = 0;
  stream >> value;
  return value;
}

template <>
std::string SettableAtomicValue<bool>::get() const {
  return value_->load() ? "true" : "false";
}

template <>
std::string SettableAtomicValue<uint64_t>::get() const {
  return std::to_string(value_->load());
}

// Emits the constructor, set() and virtual table; get() must be specialised before this point.
template class SettableAtomicValue<bool>;
template class SettableAtomicValue<uint64_t>;

}  // namespace qar
