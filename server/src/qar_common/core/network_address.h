#pragma once

#include <cstdint>
#include <string>

#include "qar_common/core/serialization.h"

namespace qar {

// A server endpoint: an IPv4 address (the first octet of the dotted form is the most significant
// byte) and a TCP port, 0 meaning none given. Six bytes on the wire: ip u32, port u16, big-endian.
// Ordered by ip, then port.
//
// A plain value; any thread. fromString throws InvalidArgumentException; the wire reader throws
// IncorrectDeserializationException on a short buffer only.
struct NetworkAddress {
  constexpr NetworkAddress() = default;
  constexpr NetworkAddress(uint32_t address, uint16_t portNumber) : ip(address), port(portNumber) {}

  // "a.b.c.d", followed by the separator and the port when the port is not 0.
  std::string toString(char separator = ':') const;

  // Parses "a.b.c.d" or "a.b.c.d:port" strictly (decimal, no signs, blanks or leading zeros).
  // Throws InvalidArgumentException "Expected 4 octets", "Invalid address specification" or
  // "Invalid port specification".
  static NetworkAddress fromString(const std::string& text);

  auto operator<=>(const NetworkAddress&) const = default;

  uint32_t ip = 0;
  uint16_t port = 0;
  QAR_SERIALIZABLE_FIELDS(ip, port)
};

}  // namespace qar
