// qarCrc32 on 64 KiB blocks against raw ISA-L crc32_iscsi, its CRC-32C engine, called directly; the
// dispatch must cost nothing measurable. BM_QarCrc32CVsRawIsal reports the speed ratio of the two
// measured side by side in one run (goal: about 1.0). crcutil's instruction-based CRC-32C, which
// qarCrc32 used before, is kept for comparison.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#define CRCUTIL_FORCE_ASM_CRC32C 1
#include <crcutil/crc32c_sse4.h>
#include <isa-l/crc.h>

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

// The calling thread's CPU time: unlike the wall clock, it does not count the time the thread spent
// waiting for a processor on a busy machine.
std::chrono::nanoseconds threadCpuTime() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

uint32_t rawIsalCrc32C(std::vector<uint8_t>& block) {
  return ~crc32_iscsi(block.data(), kBlockSize, 0xFFFFFFFF);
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

void BM_RawIsalCrc32C(benchmark::State& state) {
  auto block = makeBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rawIsalCrc32C(block));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_RawIsalCrc32C);

// Both in turns of 64 blocks (each first every other turn), so that both see the same machine load;
// ratio = qarCrc32's speed over crc32_iscsi's, by thread CPU time.
void BM_QarCrc32CVsRawIsal(benchmark::State& state) {
  constexpr int kTurn = 64;
  auto block = makeBlock();
  std::chrono::nanoseconds qarTime{0};
  std::chrono::nanoseconds rawTime{0};
  auto timeQar = [&] {
    auto start = threadCpuTime();
    for (int i = 0; i < kTurn; ++i) {
      benchmark::DoNotOptimize(qarCrc32(block.data(), kBlockSize, CrcPolynomial::kCrc32C));
    }
    return threadCpuTime() - start;
  };
  auto timeRaw = [&] {
    auto start = threadCpuTime();
    for (int i = 0; i < kTurn; ++i) {
      benchmark::DoNotOptimize(rawIsalCrc32C(block));
    }
    return threadCpuTime() - start;
  };
  bool qarFirst = true;
  for (auto _ : state) {
    if (qarFirst) {
      qarTime += timeQar();
      rawTime += timeRaw();
    } else {
      rawTime += timeRaw();
      qarTime += timeQar();
    }
    qarFirst = !qarFirst;
  }
  state.SetBytesProcessed(state.iterations() * 2 * kTurn * kBlockSize);
  state.counters["ratio"] = static_cast<double>(rawTime.count()) / static_cast<double>(qarTime.count());
}
BENCHMARK(BM_QarCrc32CVsRawIsal);

void BM_CrcutilSse42Crc32C(benchmark::State& state) {
  if (!Crc32Engine::hasSse42()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  auto block = makeBlock();
  static const crcutil::Crc32cSSE4 crc(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc.CrcDefault(block.data(), kBlockSize, 0));
  }
  state.SetBytesProcessed(state.iterations() * kBlockSize);
}
BENCHMARK(BM_CrcutilSse42Crc32C);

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
