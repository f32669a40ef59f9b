// One option's default as its text, readable at compile time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qar {

// The default of one command-line option: the text that the option table registers (and the help
// shows), and readers that give the same text's value at compile time, so that a component's
// `Options` can start from the very value the option parser makes of it. Each reader takes the
// one syntax it names, the parser's own (`OptionsHandler::parseOptionValue`, `parseListItem`,
// `parsePermissions`) restricted to what defaults use. The readers run at compile time only
// (consteval), so that a text they cannot read fails the build. A literal type; no state; any thread.
class OptionDefault {
 public:
  explicit constexpr OptionDefault(const char* text) : text_(text) {}

  constexpr const char* text() const { return text_; }

  // "<integer><unit>" with the units h, min, s, ms and us; "0" alone is no time.
  consteval std::chrono::microseconds duration() const { return durationOf(text_); }

  // "<integer><unit>" with the units B, KiB, MiB and GiB, as a byte count.
  consteval uint64_t bytes() const {
    size_t end = 0;
    const uint64_t value = leadingInteger(text_, end);
    const std::string_view unit = std::string_view(text_).substr(end);
    if (unit == "B") return value;
    if (unit == "KiB") return value << 10;
    if (unit == "MiB") return value << 20;
    if (unit == "GiB") return value << 30;
    throw "a size takes B, KiB, MiB or GiB";
  }

  // A decimal count.
  template <typename T = uint32_t>
  consteval T count() const {
    return static_cast<T>(wholeInteger(text_));
  }

  // "yes" or "no".
  consteval bool yes() const {
    if (std::string_view(text_) == "yes") return true;
    if (std::string_view(text_) == "no") return false;
    throw "a yes|no default is \"yes\" or \"no\"";
  }

  // Item `index` of a ':'-separated list of decimal counts ("4:16").
  consteval uint32_t countItem(size_t index) const { return static_cast<uint32_t>(wholeInteger(item(index))); }

  // Item `index` of a ':'-separated list of decimal fractions ("0.75:0.631"). The fraction is
  // formed as the quotient of two exact integers, which rounds as the parser's strtod does.
  consteval double fractionItem(size_t index) const {
    const std::string_view text = item(index);
    const size_t point = text.find('.');
    if (point == std::string_view::npos) return static_cast<double>(wholeInteger(text));
    const std::string_view decimals = text.substr(point + 1);
    uint64_t scale = 1;
    for (size_t i = 0; i < decimals.size(); ++i) scale *= 10;
    const uint64_t whole = point == 0 ? 0 : wholeInteger(text.substr(0, point));
    return static_cast<double>(whole * scale + wholeInteger(decimals)) / static_cast<double>(scale);
  }

  // Octal permission bits ("0666").
  consteval uint16_t mode() const {
    uint16_t bits = 0;
    for (const char c : std::string_view(text_)) {
      if (c < '0' || c > '7') throw "a mode is octal digits";
      bits = static_cast<uint16_t>(bits * 8 + (c - '0'));
    }
    return bits;
  }

 private:
  static constexpr uint64_t leadingInteger(std::string_view text, size_t& end) {
    uint64_t value = 0;
    end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[end] - '0');
      ++end;
    }
    if (end == 0) throw "a default starts with a number";
    return value;
  }

  static constexpr uint64_t wholeInteger(std::string_view text) {
    size_t end = 0;
    const uint64_t value = leadingInteger(text, end);
    if (end != text.size()) throw "text after the number";
    return value;
  }

  static constexpr std::chrono::microseconds durationOf(std::string_view text) {
    size_t end = 0;
    const int64_t value = static_cast<int64_t>(leadingInteger(text, end));
    const std::string_view unit = text.substr(end);
    if (unit == "h") return std::chrono::hours(value);
    if (unit == "min") return std::chrono::minutes(value);
    if (unit == "s") return std::chrono::seconds(value);
    if (unit == "ms") return std::chrono::milliseconds(value);
    if (unit == "us") return std::chrono::microseconds(value);
    if (unit.empty() && value == 0) return std::chrono::microseconds(0);
    throw "a duration takes h, min, s, ms or us";
  }

  constexpr std::string_view item(size_t index) const {
    std::string_view rest(text_);
    for (size_t i = 0; i < index; ++i) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) throw "too few items";
      rest = rest.substr(colon + 1);
    }
    return rest.substr(0, rest.find(':'));
  }

  const char* text_;
};

}  // namespace qar
