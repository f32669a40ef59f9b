/*
 * Converts version triples to dotted text and back, refusing text that is not exactly three
 * in-range numbers.
 */
#include "testbed/engine/testbed_version.h"

#include <charconv>

namespace qar::testbed {

std::string TestbedVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

std::optional<TestbedVersion> TestbedVersion::parse(const std::string& text) {
  unsigned long parts[3];
  const char* pos = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos == end || *pos != '.') return std::nullopt;
      ++pos;
    }
    auto [next, ec] = std::from_chars(pos, end, parts[i]);
    // For an unsigned target from_chars takes no sign or leading space, and it reports overflow
    // through ec.
    if (ec != std::errc() || next == pos) return std::nullopt;
    pos = next;
  }
  // Ranges are checked before the casts, which would otherwise turn 2.256.0 into 2.0.0.
  if (pos != end || parts[0] > 0xFFFF || parts[1] > 0xFF || parts[2] > 0xFF) return std::nullopt;
  return TestbedVersion(static_cast<uint16_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                        static_cast<uint8_t>(parts[2]));
}

}  // namespace qar::testbed
