/*
 * Splits text into tokens and rewrites bytes that would break a one-line record. tokenize walks
 * the text with find and leaves the rest after the last cut as the final token. The two escape
 * functions differ in form: escape writes percent codes byte by byte, while escapeForLogLine
 * copies whole runs and writes backslash codes. needsLogLineEscape reads the same table as
 * escapeForLogLine, so the two agree on which bytes change.
 */
#include "qar_common/core/string_utils.h"

#include <array>
#include <cstring>

#include "qar_common/core/massert.h"

namespace qar {

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  OmitEmptyTokens omitEmptyTokens, unsigned long maxTokens) {
  massert(!delimiter.empty());
  // Tested before the empty-text case, so an empty text with maxTokens 0 gives one empty token
  // instead of none.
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
    // The search moves on even when an empty token was dropped, and only stored tokens count in
    // the loop condition: "::a::b::c" with limit 1 skips the first cut, stores "a" and leaves
    // "b::c".
    start = position + delimiter.size();
  }
  // After a trailing delimiter start equals text.size(): "a:" then ends with an empty token only
  // if empty ones are kept.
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
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for being
    // below 0x20.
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

namespace {

// The bytes escapeForLogLine rewrites, looked up rather than compared: the operation log scans
// every line it writes.
constexpr std::array<bool, 256> kLogLineEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int byte = 0; byte < 0x20; ++byte) escaped[byte] = true;
  escaped[0x7F] = true;
  escaped['\\'] = true;
  return escaped;
}();

}  // namespace

bool needsLogLineEscape(std::string_view text) {
  for (const char c : text) {
    if (kLogLineEscaped[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

std::string escapeForLogLine(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() + 8);
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kLogLineEscaped[byte]) continue;
    // Flushes the unchanged run before this byte; plain then skips the byte itself, since its
    // escape is written below.
    result.append(text.data() + plain, i - plain);
    plain = i + 1;
    result += '\\';
    switch (byte) {
      case '\n':
        result += 'n';
        break;
      case '\r':
        result += 'r';
        break;
      case '\t':
        result += 't';
        break;
      case '\\':
        result += '\\';
        break;
      default:
        result += 'x';
        result += kHexDigits[byte >> 4];
        result += kHexDigits[byte & 0xF];
    }
  }
  // Copies the run after the last escaped byte, which is the whole text when nothing was escaped.
  result.append(text.data() + plain, text.size() - plain);
  return result;
}

std::string toString(const std::string& value) { return value; }

std::string toString(const char* value) { return std::string(value); }

}  // namespace qar
