#include "qar_common/core/network_address.h"

#include <optional>
#include <vector>

#include "qar_common/core/options_handler.h"
#include "qar_common/core/string_utils.h"

namespace qar {

namespace {

// The strict decimal syntax of option values (no sign, blank or leading zero), bounded by the
// field's width; the parser's own message is not kept.
template <typename T>
std::optional<T> wellFormedNumber(const std::string& text) {
  try {
    return wellFormedIntFromString<T>(text);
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
    const std::optional<unsigned char> value = wellFormedNumber<unsigned char>(octet);
    if (!value) {
      throw InvalidArgumentException("Invalid address specification");
    }
    address.ip = (address.ip << 8) | *value;
  }
  if (addressAndPort.size() > 1) {
    const std::optional<unsigned short> port = wellFormedNumber<unsigned short>(addressAndPort[1]);
    if (!port) {
      throw InvalidArgumentException("Invalid port specification");
    }
    address.port = *port;
  }
  return address;
}

}  // namespace qar
