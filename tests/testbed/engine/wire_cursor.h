// Big-endian field writer and reader of the test servers. They are deliberately our own, so that
// a fault in the client's wire layer cannot hide itself by being shared with the fakes.
#ifndef QAR_TESTS_TESTBED_ENGINE_WIRE_CURSOR_H_
#define QAR_TESTS_TESTBED_ENGINE_WIRE_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/engine/testbed_version.h"

namespace qar::testbed {

// Raised by WireReader on data that does not hold what the reader asked for.
class WireFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends fields to a growing byte vector. Owns the bytes; one thread at a time; never throws
// except std::bad_alloc.
class WireWriter {
 public:
  WireWriter& u8(uint8_t v);
  WireWriter& u16(uint16_t v);
  WireWriter& u32(uint32_t v);
  WireWriter& u64(uint64_t v);
  WireWriter& version(TestbedVersion v);
  // u32 length counting a terminating NUL, the bytes, the NUL.
  WireWriter& string(const std::string& s);
  // u32 count, the bytes.
  WireWriter& byteVector(const std::vector<uint8_t>& v);
  // One length byte, the bytes, no NUL (names of at most 255 bytes; longer ones are cut).
  WireWriter& shortString(const std::string& s);
  WireWriter& raw(const std::vector<uint8_t>& v);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }
  size_t size() const { return bytes_.size(); }

 private:
  template <typename T>
  WireWriter& bigEndian(T v);
  std::vector<uint8_t> bytes_;
};

// Reads fields from a byte range it does not own (the range must outlive it). One thread at a
// time. Every getter throws WireFormatError when the data run short or are malformed.
class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : pos_(data), end_(data + size) {}
  explicit WireReader(const std::vector<uint8_t>& bytes) : WireReader(bytes.data(), bytes.size()) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  TestbedVersion version();
  // Refuses a length of 0, a missing NUL and lengths above 1,000,000.
  std::string string();
  std::vector<uint8_t> byteVector();
  // One length byte, then that many bytes.
  std::string shortString();

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  // Throws unless every byte was read; `what` names the message in the error text.
  void expectEnd(const std::string& what) const;

 private:
  template <typename T>
  T bigEndian();
  void need(size_t n) const;
  const uint8_t* pos_;
  const uint8_t* end_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_WIRE_CURSOR_H_
