#pragma once

#include <cstdint>
#include <initializer_list>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qar {

// Stateless text helpers: splitting, escaping for one-line records, turning values and containers
// into text, and naming the bits of a flag word. All are re-entrant; they throw only
// std::bad_alloc (and whatever a value's stream insertion or toString() throws).

enum class OmitEmptyTokens { kYes = 0,
                             kNo = 1 };

// Splits text at every occurrence of the delimiter (a whole string, not a set of characters; it
// must not be empty). After maxTokens tokens the rest of the text, delimiters included, becomes
// the last token; dropped empty tokens do not count. maxTokens 0 gives the whole text as one
// token; otherwise an empty text gives no tokens.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  OmitEmptyTokens omitEmptyTokens, unsigned long maxTokens);

// Replaces ASCII control characters and the characters blank, '%', '(', ')', ',' and '=' by '%'
// and two upper-case hexadecimal digits; every other byte is copied unchanged.
std::string escape(const std::string& text);

// Makes text that others chose (paths, names, link targets) safe inside one log line: a line feed
// becomes "\n", a carriage return "\r", a tab "\t", a backslash "\\" (so that an escape cannot
// be forged by writing one), and every other ASCII control character (0x00 to 0x1F, 0x7F) "\x" and
// two upper-case hexadecimal digits. Every other byte, those of UTF-8 sequences included, is copied
// unchanged.
std::string escapeForLogLine(std::string_view text);
// True when escapeForLogLine would change the text: one scan without allocation, for the callers
// that write a line per request and nearly never meet such a byte.
bool needsLogLineEscape(std::string_view text);

template <typename T>
std::string toString(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}
std::string toString(const std::string& value);
std::string toString(const char* value);  // value must not be null

struct OperatorLeftShiftStringifier {
  template <typename T>
  void operator()(std::ostream& stream, const T& value) const {
    stream << value;
  }
};

struct ToStringMethodStringifier {
  template <typename T>
  void operator()(std::ostream& stream, const T& value) const {
    stream << value.toString();
  }
};

// The elements in container order with the separator between consecutive ones.
template <typename Container, typename Stringifier = OperatorLeftShiftStringifier>
std::string join(const Container& container, const char* separator, Stringifier stringifier = {}) {
  std::ostringstream stream;
  bool first = true;
  for (const auto& element : container) {
    if (!first) {
      stream << separator;
    }
    first = false;
    stringifier(stream, element);
  }
  return stream.str();
}

template <typename T, typename CharT = char>
struct BasicStringifiedFlag {
  T flag;
  const CharT* name;
};
template <typename T>
using StringifiedFlag = BasicStringifiedFlag<T, char>;

// Names of the table entries whose bits are all set, in table order, joined by '|'; bits no entry
// names are appended in show-base lower-case hexadecimal ("A|0x4"); 0 gives "0".
template <typename T>
std::string flagsToString(T value, std::initializer_list<BasicStringifiedFlag<T>> table) {
  std::ostringstream stream;
  bool written = false;
  for (const auto& entry : table) {
    if (value == 0) {
      break;
    }
    if ((value & entry.flag) == entry.flag) {
      stream << entry.name << '|';
      value = static_cast<T>(value & ~entry.flag);
      written = true;
    }
  }
  std::string text = stream.str();
  if (value == 0 && written) {
    text.pop_back();
    return text;
  }
  std::ostringstream rest;
  rest << std::hex << std::showbase << +value;
  return text + rest.str();
}

}  // namespace qar
