#include "qar_common/core/network_address.h"

#include <limits>
#include <optional>
#include <vector>

#include "qar_common/core/options_handler.h"
#include "qar_common/core/string_utils.h"

namespace {

// The strict decimal syntax of option values (no sign, blank or leading zero), bounded by the
// field's width; the parser's own message is not kept.
std::optional<uint32_t> wellFormedNumber(const std::string& text, uint32_t maximum) {
  try {
    const uint32_t value = wellFormedIntFromString<uint32_t>(text);
    return value <= maximum ? std::optional<uint32_t>(value) : std::nullopt;
  } catch (const ParseException&) {
    return std::nullopt;
  }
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
