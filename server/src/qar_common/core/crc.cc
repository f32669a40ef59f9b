/*
 * Computes 32-bit CRCs of byte buffers through one of two back ends, chosen once when an engine is
 * built. An engine owns an abstract implementation and its crc() only forwards to it, so the
 * choice costs one virtual call per buffer. The free functions each keep one static engine for
 * their polynomial, and qarCrc32 selects between those functions by the enum value it is given.
 */
#include "qar_common/core/crc.h"

#include <cstdio>
#include <string>

#include <crcutil/generic_crc.h>
#include <isa-l/crc.h>

#include "qar_common/core/exceptions.h"

namespace qar {

class Crc32Engine::Implementation {
 public:
  virtual ~Implementation() = default;
  virtual uint32_t crc(const void* data, uint32_t length) const = 0;
};

// ISA-L picks its code once per process: the CRC instruction (several streams interleaved and folded
// with carry-less multiplication) when the processor has it, its own tables otherwise.
class Crc32Engine::IsalImplementation final : public Crc32Engine::Implementation {
 public:
  uint32_t crc(const void* data, uint32_t length) const override {
    // crc32_iscsi takes an int length and carries the register uncomplemented between calls.
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFF;
    while (length > 0) {
      // With a piece size of 1048576, a buffer of 3145733 bytes takes three full pieces and a last
      // one of 5. The limit also keeps the cast to int in range.
      const uint32_t piece = length < kIsalPieceSize ? length : kIsalPieceSize;
      crc = crc32_iscsi(const_cast<uint8_t*>(bytes), static_cast<int>(piece), crc);
      bytes += piece;
      length -= piece;
    }
    // An empty buffer skips the loop, so the data pointer is not read and ~0xFFFFFFFF gives 0.
    return ~crc;
  }
};

class Crc32Engine::GenericImplementation final : public Crc32Engine::Implementation {
 public:
  explicit GenericImplementation(uint32_t polynomial) : crc_(polynomial, 32, /*canonical=*/true) {}
  uint32_t crc(const void* data, uint32_t length) const override {
    // The last argument is the CRC to continue from; 0 starts afresh. Canonical mode makes crcutil
    // do the complementing, so both implementations return the same form.
    return static_cast<uint32_t>(crc_.CrcDefault(data, length, 0));
  }

 private:
  crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4> crc_;
};

Crc32Engine::Crc32Engine(uint32_t polynomial) : Crc32Engine(polynomial, /*allowSse=*/true) {}

Crc32Engine::Crc32Engine(uint32_t polynomial, bool allowSse)
    : usesSse42_(allowSse && polynomial == kCrc32CPolynomial && hasSse42()) {
  // The processor is not asked here, because ISA-L does its own selection. Without SSE4.2 a
  // Castagnoli engine still goes to ISA-L, while usesSse42() reports false.
  if (allowSse && polynomial == kCrc32CPolynomial) {
    implementation_ = std::make_unique<IsalImplementation>();
  } else {
    implementation_ = std::make_unique<GenericImplementation>(polynomial);
  }
}

Crc32Engine::~Crc32Engine() = default;

uint32_t Crc32Engine::crc(const void* data, uint32_t length) const {
  return implementation_->crc(data, length);
}

bool Crc32Engine::hasSse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}

uint32_t crc32Ieee(const void* data, uint32_t length) {
  static const Crc32Engine engine(Crc32Engine::kCrc32Polynomial);
  return engine.crc(data, length);
}

uint32_t crc32C(const void* data, uint32_t length) {
  static const Crc32Engine engine(Crc32Engine::kCrc32CPolynomial);
  return engine.crc(data, length);
}

uint32_t qarCrc32(const void* data, uint32_t length, CrcPolynomial polynomial) {
  switch (polynomial) {
    case CrcPolynomial::kCrc32C:
      return crc32C(data, length);
    case CrcPolynomial::kCrc32:
      return crc32Ieee(data, length);
  }
  // Reached for values outside the enum, since both cases return. Eight hex digits and the
  // terminator fit.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<uint32_t>(polynomial));
  throw NotImplementedException(std::string("CRC for polynomial specicied as 0x") + hex + " " +
                                "is not implemented by this client");
}

}  // namespace qar
