// qarCrc32 on 64 KiB blocks against a direct crcutil call; the dispatch must cost nothing measurable.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#define CRCUTIL_FORCE_ASM_CRC32C 1
#include <crcutil/crc32c_sse4.h>
#include <crcutil/generic_crc.h>

#include "qar_common/core/crc.h"

using namespace qar;

namespace {

constexpr uint32_t kBlockSize = 65536;

std::vector<uint8_t> makeBlock() {
  std::vector<uint8_t> block(kBlockSize);
  for (uint32_t i = 0; i < kBlockSize; ++i) {
    block[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  }
  return block;
}

void BM_QarCrc32C(benchmark::State& state) {
  auto block = makeBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qarCrc32(block.data(), kBlockSize, CrcPolynomial::kCrc32C));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
  state.SetLabel(Crc32Engine::hasSse42() ? "sse4.2" : "generic");
}
BENCHMARK(BM_QarCrc32C);

void BM_DirectCrcutilCrc32C(benchmark::State& state) {
  auto block = makeBlock();
  if (Crc32Engine::hasSse42()) {
    static const crcutil::Crc32cSSE4 crc(true);
    for (auto _ : state) {
      benchmark::DoNotOptimize(crc.CrcDefault(block.data(), kBlockSize, 0));
    }
    state.SetLabel("sse4.2");
  } else {
    static const crcutil::GenericCrc<crcutil::uint64, crcutil::uint64, crcutil::uint64, 4> crc(
        Crc32Engine::kCrc32CPolynomial, 32, true);
    for (auto _ : state) {
      benchmark::DoNotOptimize(crc.CrcDefault(block.data(), kBlockSize, 0));
    }
    state.SetLabel("generic");
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_DirectCrcutilCrc32C);

void BM_GenericCrc32C(benchmark::State& state) {
  auto block = makeBlock();
  const Crc32Engine engine(Crc32Engine::kCrc32CPolynomial, /*allowSse=*/false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.crc(block.data(), kBlockSize));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_GenericCrc32C);

void BM_QarCrc32Ieee(benchmark::State& state) {
  auto block = makeBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qarCrc32(block.data(), kBlockSize, CrcPolynomial::kCrc32));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_QarCrc32Ieee);

}  // namespace
