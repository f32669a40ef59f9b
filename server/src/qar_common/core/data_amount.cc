/*
 * Converts between byte counts and texts with binary units. Parsing reads a leading integer, then
 * matches the rest of the text against the four units; printing picks a unit by size and divides.
 * The two are not inverses, since printing drops remainders from 10 KiB up.
 */
#include "qar_common/core/data_amount.h"

#include "qar_common/core/exceptions.h"
#include "qar_common/core/leading_integer.h"

namespace qar {

DataAmount stringToDataAmount(const std::string& text) {
  auto number = readLeadingInteger(text);
  if (!number) {
    throw Exception(
        "data amount should be a non-negative integer followed by one of {B/KiB/MiB/GiB})");
  }
  if (number->value < 0) {
    throw Exception("data amount should be non-negative");
  }
  std::size_t unitStart = number->end;
  // The blank is skipped only if something follows it. "64 " therefore keeps " " as its unit and
  // is refused as invalid, not as missing; a second blank likewise stays in the unit.
  if (unitStart + 1 < text.size() && text[unitStart] == ' ') {
    ++unitStart;
  }
  const std::uint64_t value = static_cast<std::uint64_t>(number->value);
  const std::string unit = text.substr(unitStart);
  if (unit == "B") {
    return DataAmount(value);
  }
  if (unit == "KiB") {
    return DataAmount(value << 10);
  }
  if (unit == "MiB") {
    return DataAmount(value << 20);
  }
  if (unit == "GiB") {
    return DataAmount(value << 30);
  }
  if (unit.empty()) {
    throw Exception("no unit provided for data amount expression");
  }
  throw Exception("invalid unit '" + unit + "' provided for data amount expression");
}

std::string dataAmountToString(DataAmount amount) {
  constexpr std::uint64_t kKiB = 1 << 10;
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kGiB = 1 << 30;
  const std::uint64_t n = amount.count();
  std::uint64_t value;
  const char* unit;
  if (n < 10 * kKiB) {
    if (n % kKiB == 0) {
      value = n / kKiB;
      unit = "KiB";
    } else {
      value = n;
      unit = "B";
    }
  } else if (n < 10 * kMiB) {
    const std::uint64_t kibibytes = n / kKiB;
    // The test runs on the already truncated KiB count: 1048577 bytes become 1024 KiB and print as
    // "1 MiB", while 1049600 become 1025 KiB and stay in KiB.
    if (kibibytes % kKiB == 0) {
      value = n / kMiB;
      unit = "MiB";
    } else {
      value = kibibytes;
      unit = "KiB";
    }
  } else if (n < 10 * kGiB) {
    const std::uint64_t mebibytes = n / kMiB;
    if (mebibytes % kKiB == 0) {
      value = n / kGiB;
      unit = "GiB";
    } else {
      value = mebibytes;
      unit = "MiB";
    }
  } else {
    value = n / kGiB;
    unit = "GiB";
  }
  return std::to_string(value) + " " + unit;
}

}  // namespace qar
