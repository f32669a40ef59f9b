#include "qar_common/core/crc.h"

#include <cstdio>
#include <string>

// The installed library was built with the CRC instruction; its header would otherwise need the whole
// translation unit compiled with -msse4.2. Only out-of-line library code runs the instruction, and
// only after hasSse42() said yes.
#define CRCUTIL_FORCE_ASM_CRC32C 1
#include <crcutil/crc32c_sse4.h>
#include <crcutil/generic_crc.h>

#include "qar_common/core/exceptions.h"

namespace qar {

class Crc32Engine::Implementation {
 public:
  virtual ~Implementation() = default;
  virtual uint32_t crc(const void* data, uint32_t length) const = 0;
};

class Crc32Engine::SseImplementation final : public Crc32Engine::Implementation {
 public:
  SseImplementation() : crc_(/*canonical=*/true) {}
  uint32_t crc(const void* data, uint32_t length) const override {
    return static_cast<uint32_t>(crc_.CrcDefault(data, length, 0));
  }

 private:
  crcutil::Crc32cSSE4 crc_;
};

class Crc32Engine::GenericImplementation final : public Crc32Engine::Implementation {
 public:
  explicit GenericImplementation(uint32_t polynomial) : crc_(polynomial, 32, /*canonical=*/true) {}
  uint32_t crc(const void* data, uint32_t length) const override {
    return static_cast<uint32_t>(crc_.CrcDefault(data, length, 0));
  }

 private:
  crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4> crc_;
};

Crc32Engine::Crc32Engine(uint32_t polynomial) : Crc32Engine(polynomial, /*allowSse=*/true) {}

Crc32Engine::Crc32Engine(uint32_t polynomial, bool allowSse)
    : usesSse42_(allowSse && polynomial == kCrc32CPolynomial && hasSse42()) {
  if (usesSse42_) {
    implementation_ = std::make_unique<SseImplementation>();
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
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<uint32_t>(polynomial));
  throw NotImplementedException(std::string("CRC for polynomial specicied as 0x") + hex + " " +
                                "is not implemented by this client");
}

}  // namespace qar
