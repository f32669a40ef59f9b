// A server or protocol version as the test servers announce it.
#ifndef QAR_TESTS_TESTBED_ENGINE_TESTBED_VERSION_H_
#define QAR_TESTS_TESTBED_ENGINE_TESTBED_VERSION_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace qar::testbed {

// Version triple (16-bit major, 8-bit minor, 8-bit micro), ordered field by field.
// A plain value: any thread may use it; nothing throws except parse(), which never does (it
// returns nothing for bad text).
struct TestbedVersion {
  uint16_t major = 0;
  uint8_t minor = 0;
  uint8_t micro = 0;

  constexpr TestbedVersion() = default;
  constexpr TestbedVersion(uint16_t ma, uint8_t mi, uint8_t mc) : major(ma), minor(mi), micro(mc) {}

  constexpr auto operator<=>(const TestbedVersion&) const = default;

  // "5.13.1".
  std::string toString() const;
  // Accepts "X.Y.Z" with each part in range; anything else gives nothing.
  static std::optional<TestbedVersion> parse(const std::string& text);
};

// The version the client speaks and the first version with the HA protocol (topology messages).
constexpr TestbedVersion kTestbedProtocolVersion{5, 13, 1};
constexpr TestbedVersion kTestbedFirstHaVersion{2, 11, 0};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_TESTBED_VERSION_H_
