/*
 * Reads a decimal number from the front of a text in one pass: white space, one optional sign,
 * then digits. The caller gets the value and the index where reading stopped, so "3min" gives 3
 * and 1.
 */
#include "qar_common/core/leading_integer.h"

#include <limits>

namespace qar {

namespace {

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<LeadingInteger> readLeadingInteger(const std::string& text) {
  std::size_t position = 0;
  while (position < text.size() && isCSpace(text[position])) {
    ++position;
  }
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  if (position >= text.size() || !isDigit(text[position])) {
    return std::nullopt;
  }
  // One beyond the largest magnitude so that INT32_MIN still fits.
  const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  bool tooLarge = false;
  for (; position < text.size() && isDigit(text[position]); ++position) {
    // Accumulation stops once the limit is passed, so a digit run of any length cannot overflow
    // the 64-bit magnitude.
    if (!tooLarge) {
      magnitude = magnitude * 10 + (text[position] - '0');
      tooLarge = magnitude > limit;
    }
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  // A magnitude of 2147483648 passes the limit above but is valid only with a minus sign.
  if (tooLarge || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return LeadingInteger{static_cast<std::int32_t>(value), position};
}

}  // namespace qar
