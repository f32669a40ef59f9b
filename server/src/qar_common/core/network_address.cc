#include "qar_common/core/network_address.h"

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "qar_common/core/string_utils.h"

namespace {

// Decimal digits only, no sign or blank, no leading zero except "0" itself, at most `maximum`.
std::optional<uint32_t> wellFormedNumber(std::string_view text, uint32_t maximum) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > maximum) {
      return std::nullopt;
    }
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string NetworkAddress::toString(char separator) const {
  std::string text = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
                     std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
  if (port != 0) {
    text += separator;
    text += std::to_string(port);
  }
  return text;
}

NetworkAddress NetworkAddress::fromString(const std::string& text) {
  // At most one split at ':' and three at '.', keeping empty pieces: a fifth number stays in the
  // fourth piece and fails there.
  const std::vector<std::string> addressAndPort = tokenize(text, ":", OmitEmptyTokens::kNo, 1);
  if (addressAndPort.empty() || addressAndPort[0].empty()) {
    throw InvalidArgumentException("Expected 4 octets");
  }
  const std::vector<std::string> octets = tokenize(addressAndPort[0], ".", OmitEmptyTokens::kNo, 3);
  if (octets.size() != 4) {
    throw InvalidArgumentException("Expected 4 octets");
  }
  NetworkAddress address;
  for (const std::string& octet : octets) {
    const std::optional<uint32_t> value = wellFormedNumber(octet, std::numeric_limits<uint8_t>::max());
    if (!value) {
      throw InvalidArgumentException("Invalid address specification");
    }
    address.ip = (address.ip << 8) | *value;
  }
  if (addressAndPort.size() > 1) {
    const std::optional<uint32_t> port = wellFormedNumber(addressAndPort[1], std::numeric_limits<uint16_t>::max());
    if (!port) {
      throw InvalidArgumentException("Invalid port specification");
    }
    address.port = static_cast<uint16_t>(*port);
  }
  return address;
}
