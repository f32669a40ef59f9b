// CRC-32 and CRC-32C of byte buffers, as carried by every data block exchanged with chunkservers.
#pragma once

#include <cstdint>
#include <memory>

namespace qar {

// Which CRC a chunkserver message means; travels as a u32 and is read without a range check, so any
// value may reach qarCrc32.
enum class CrcPolynomial : uint32_t {
  kCrc32 = 1,   // IEEE 802.3 / zlib, reflected 0xEDB88320
  kCrc32C = 2,  // Castagnoli, reflected 0x82F63B78
};

// One CRC-32 computation for a fixed reflected polynomial, in the standard form (initial register all
// ones, result complemented), so an empty buffer gives 0.
//
// Owns its implementation: ISA-L's crc32_iscsi when the polynomial is Castagnoli's (on the processor's
// CRC instruction when it has one: more than twice as fast as crcutil's on 64 KiB blocks), crcutil's
// table-driven multi-word code otherwise. Immutable after construction, so any number of threads may
// call crc() at once. Construction builds tables (a few KiB), which is why the process keeps one engine
// per polynomial (see crc32C, crc32Ieee). Throws only std::bad_alloc.
class Crc32Engine {
 public:
  static constexpr uint32_t kCrc32Polynomial = 0xEDB88320;
  static constexpr uint32_t kCrc32CPolynomial = 0x82F63B78;
  // ISA-L's crc32_iscsi takes an int length: longer buffers go to it in pieces of this size.
  static constexpr uint32_t kIsalPieceSize = 1u << 20;

  class Implementation;
  class IsalImplementation;
  class GenericImplementation;

  explicit Crc32Engine(uint32_t polynomial);
  // allowSse = false forces crcutil's table-driven path; tests and benchmarks compare the two with it.
  Crc32Engine(uint32_t polynomial, bool allowSse);
  ~Crc32Engine();

  Crc32Engine(const Crc32Engine&) = delete;
  Crc32Engine& operator=(const Crc32Engine&) = delete;

  uint32_t crc(const void* data, uint32_t length) const;

  // Whether this engine runs on the processor's CRC instruction.
  bool usesSse42() const { return usesSse42_; }

  // Whether the processor reports SSE4.2 (CPUID leaf 1, ECX bit 20).
  static bool hasSse42();

 private:
  std::unique_ptr<Implementation> implementation_;
  bool usesSse42_;
};

// The process-wide engines, built on first use (thread-safe) and kept until exit.
uint32_t crc32Ieee(const void* data, uint32_t length);
uint32_t crc32C(const void* data, uint32_t length);

// CRC of the bytes for the given variant. Throws NotImplementedException (kIoError) for any polynomial
// other than kCrc32 and kCrc32C.
uint32_t qarCrc32(const void* data, uint32_t length, CrcPolynomial polynomial);

}  // namespace qar
