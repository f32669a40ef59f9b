#include "qar_common/core/string_utils.h"

#include <cstring>

#include "qar_common/core/massert.h"

namespace qar {

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  OmitEmptyTokens omitEmptyTokens, unsigned long maxTokens) {
  massert(!delimiter.empty());
  if (maxTokens == 0) {
    return {text};
  }
  std::vector<std::string> tokens;
  if (text.empty()) {
    return tokens;
  }
  const bool keepEmpty = omitEmptyTokens == OmitEmptyTokens::kNo;
  std::string::size_type start = 0;
  while (tokens.size() < maxTokens) {
    const auto position = text.find(delimiter, start);
    if (position == std::string::npos) {
      break;
    }
    if (position != start || keepEmpty) {
      tokens.emplace_back(text, start, position - start);
    }
    start = position + delimiter.size();
  }
  if (start < text.size() || keepEmpty) {
    tokens.emplace_back(text, start);
  }
  return tokens;
}

std::string escape(const std::string& text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // strchr also matches the terminating NUL, which is a control character anyway.
    if (byte < 0x20 || byte == 0x7F || std::strchr(" %(),=", c) != nullptr) {
      result += '%';
      result += kHexDigits[byte >> 4];
      result += kHexDigits[byte & 0xF];
    } else {
      result += c;
    }
  }
  return result;
}

std::string toString(const std::string& value) { return value; }

std::string toString(const char* value) { return std::string(value); }

}  // namespace qar
