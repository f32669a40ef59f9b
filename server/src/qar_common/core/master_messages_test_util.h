#pragma once

// Byte builders shared by the tests of the master message catalogue (and its fuzz harness): not
// part of the library's interface. Golden packets are written out with these from the byte layout
// of each message, never produced by the writers under test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace catalogue_test {

using wire_test::Bytes;

inline Bytes be(uint64_t value, int size) {
  Bytes bytes(size);
  for (int i = size - 1; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}
inline Bytes u8(uint8_t value) { return Bytes{value}; }
inline Bytes u16(uint16_t value) { return be(value, 2); }
inline Bytes u32(uint32_t value) { return be(value, 4); }
inline Bytes u64(uint64_t value) { return be(value, 8); }

// The parts one after the other. Written in place rather than appended: GCC 12 warns wrongly
// (-Warray-bounds) about the growth of a short vector that an insert causes.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  size_t size = 0;
  for (const Bytes& part : parts) {
    size += part.size();
  }
  Bytes bytes(size);
  auto at = bytes.begin();
  for (const Bytes& part : parts) {
    at = std::copy(part.begin(), part.end(), at);
  }
  return bytes;
}

// A counted string: u32 length + 1, the bytes, a zero byte.
inline Bytes str(const std::string& text) {
  return cat({u32(static_cast<uint32_t>(text.size() + 1)), Bytes(text.begin(), text.end()), Bytes{0}});
}

// A legacy string with a one-byte (or four-byte) length and no terminator.
inline Bytes pstr8(const std::string& text) {
  return cat({u8(static_cast<uint8_t>(text.size())), Bytes(text.begin(), text.end())});
}
inline Bytes pstr32(const std::string& text) {
  return cat({u32(static_cast<uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

// A legacy packet: header (type, data length), then the data.
inline NetworkPacket legacyPacket(uint32_t type, const Bytes& data) {
  return NetworkPacket(cat({u32(type), u32(static_cast<uint32_t>(data.size())), data}));
}

// A new-style packet: header, version, then the data.
inline NetworkPacket packet(uint32_t type, uint32_t version, const Bytes& data) {
  return NetworkPacket(cat({u32(type), u32(static_cast<uint32_t>(data.size() + 4)), u32(version), data}));
}

// The message-id placeholder as it sits in a request.
inline Bytes placeholder() { return u32(kMessageIdPlaceholder); }

// The 35-byte older attribute pack of a regular file: mode 0644, uid and gid 1000, all times
// 1,600,000,000, one link, 4096 bytes.
inline Bytes oldAttributePack() {
  return Bytes{0x66, 0x01, 0xa4, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x03, 0xe8, 0x5f, 0x5e, 0x10, 0x00, 0x5f, 0x5e, 0x10,
               0x00, 0x5f, 0x5e, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
}

// The status of the QarError that the builder throws, or kOk when it builds.
inline QarStatus refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const QarError& e) {
    return e.status();
  }
  return QarStatus::kOk;
}

}  // namespace catalogue_test

}  // namespace qar
