#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qar {

// The signed 32-bit decimal number at the start of a text, read the way the C library's
// string-to-integer conversions read it: leading white space skipped, an optional sign, then digits.
struct LeadingInteger {
  std::int32_t value;
  // Index of the first character after the digits.
  std::size_t end;
};

// Nothing when there are no digits or the number does not fit in 32 bits. Never throws.
std::optional<LeadingInteger> readLeadingInteger(const std::string& text);

}  // namespace qar
