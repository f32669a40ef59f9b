/*
 * Encodes and decodes the big-endian fields of the test packets. The writer appends to its own
 * vector and returns itself, so calls chain in wire order. The reader moves a pointer through
 * borrowed bytes, and its getters must be called in the order the fields were written. Each read
 * is checked by need() before bytes are touched, so a failure shows as WireFormatError.
 */
#include "testbed/engine/wire_cursor.h"

#include <algorithm>

namespace qar::testbed {

namespace {
constexpr uint32_t kMaxTrustedLength = 1000000;
}  // namespace

WireWriter& WireWriter::u8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

template <typename T>
WireWriter& WireWriter::bigEndian(T v) {
  // Counts down from the highest byte: for a u32 the shifts are 24, 16, 8 and 0, so 0x01020304 is
  // stored as 1, 2, 3, 4.
  for (size_t i = sizeof(T); i-- > 0;) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

WireWriter& WireWriter::u16(uint16_t v) { return bigEndian(v); }
WireWriter& WireWriter::u32(uint32_t v) { return bigEndian(v); }
WireWriter& WireWriter::u64(uint64_t v) { return bigEndian(v); }

WireWriter& WireWriter::version(TestbedVersion v) { return u16(v.major).u8(v.minor).u8(v.micro); }

WireWriter& WireWriter::string(const std::string& s) {
  u32(static_cast<uint32_t>(s.size() + 1));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
  return *this;
}

WireWriter& WireWriter::byteVector(const std::vector<uint8_t>& v) {
  u32(static_cast<uint32_t>(v.size()));
  return raw(v);
}

WireWriter& WireWriter::shortString(const std::string& s) {
  // The length must fit its single byte: a 300-byte name is written as 255 and its first 255
  // bytes.
  size_t length = std::min<size_t>(s.size(), 255);
  u8(static_cast<uint8_t>(length));
  bytes_.insert(bytes_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(length));
  return *this;
}

WireWriter& WireWriter::raw(const std::vector<uint8_t>& v) {
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}

void WireReader::need(size_t n) const {
  // Compares counts instead of advancing the pointer first, so a huge n cannot carry it past the
  // end.
  if (remaining() < n) throw WireFormatError("unexpected end of data");
}

uint8_t WireReader::u8() {
  need(1);
  return *pos_++;
}

template <typename T>
T WireReader::bigEndian() {
  need(sizeof(T));
  T v = 0;
  // Each step moves the earlier bytes up by one place: 0x0F, 0x42 gives 0x0F, then 0x0F42.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | pos_[i]);
  pos_ += sizeof(T);
  return v;
}

uint16_t WireReader::u16() { return bigEndian<uint16_t>(); }
uint32_t WireReader::u32() { return bigEndian<uint32_t>(); }
uint64_t WireReader::u64() { return bigEndian<uint64_t>(); }

TestbedVersion WireReader::version() {
  uint16_t major = u16();
  uint8_t minor = u8();
  uint8_t micro = u8();
  return TestbedVersion(major, minor, micro);
}

std::string WireReader::string() {
  uint32_t length = u32();
  if (length > kMaxTrustedLength) throw WireFormatError("string length above 1,000,000");
  need(length);
  // Length 0 has to be ruled out first, because length - 1 would wrap to 4294967295 and index far
  // outside the data.
  if (length == 0 || pos_[length - 1] != 0) throw WireFormatError("string not NUL-terminated");
  // The NUL is left out of the result but skipped with the rest below.
  std::string s(reinterpret_cast<const char*>(pos_), length - 1);
  pos_ += length;
  return s;
}

std::vector<uint8_t> WireReader::byteVector() {
  uint32_t count = u32();
  if (count > kMaxTrustedLength) throw WireFormatError("byte vector length above 1,000,000");
  need(count);
  std::vector<uint8_t> v(pos_, pos_ + count);
  pos_ += count;
  return v;
}

std::string WireReader::shortString() {
  uint8_t length = u8();
  need(length);
  std::string s(reinterpret_cast<const char*>(pos_), length);
  pos_ += length;
  return s;
}

void WireReader::expectEnd(const std::string& what) const {
  if (remaining() != 0) {
    throw WireFormatError(what + ": " + std::to_string(remaining()) + " byte(s) left over");
  }
}

}  // namespace qar::testbed
