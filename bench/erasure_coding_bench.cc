// ErasureCoding against raw ISA-L with its matrix and tables made once, outside the timed loop:
// encoding (N data blocks to M parity blocks) and rebuilding (M lost data blocks from the other data
// blocks and M parity blocks) of 64 KiB blocks, for N = 4, 8 and 21. The coder builds its matrix and
// tables anew for every stripe; the counter "ratio" (coder speed over raw speed, both measured in
// turns within one run) shows what that costs. Goal: at least 0.9.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <isa-l/erasure_code.h>

#include "qar_common/erasure_coding.h"

using namespace qar;

namespace {

constexpr int kTurn = 8;

struct Stripe {
  Stripe(int dataParts, int parityParts) : data(dataParts), parity(parityParts) {
    std::mt19937 random(static_cast<unsigned>(dataParts * 10 + parityParts));
    for (auto& block : data) {
      for (uint32_t i = 0; i < kQarBlockSize; ++i) {
        block.data()[i] = static_cast<uint8_t>(random());
      }
    }
  }
  std::vector<BlockBuffer> data;
  std::vector<BlockBuffer> parity;
};

// ISA-L called directly, with everything but ec_encode_data prepared once.
class RawIsal {
 public:
  RawIsal(int columns, std::vector<uint8_t> matrix, int rows) : columns_(columns), rows_(rows) {
    tables_.resize(32 * columns * rows);
    ec_init_tables(columns, rows, matrix.data(), tables_.data());
  }
  void run(std::vector<uint8_t*>& sources, std::vector<uint8_t*>& destinations) {
    ec_encode_data(kQarBlockSize, columns_, rows_, tables_.data(), sources.data(), destinations.data());
  }

 private:
  int columns_;
  int rows_;
  std::vector<uint8_t> tables_;
};

std::vector<uint8_t*> dataPointers(std::vector<BlockBuffer>& blocks) {
  std::vector<uint8_t*> pointers;
  for (auto& block : blocks) {
    pointers.push_back(block.data());
  }
  return pointers;
}

// The stripe's first `parityParts` parity blocks, computed by the coder.
void encodeWithCoder(Stripe& stripe, int parityParts) {
  const int n = static_cast<int>(stripe.data.size());
  ErasureCoding coding(n);
  for (int k = 0; k < n; ++k) {
    coding.addBlock(ChunkPart::getDataChunkPart(n, k), stripe.data[k]);
  }
  for (int p = 0; p < parityParts; ++p) {
    coding.addMissingBlock(ChunkPart::getParityChunkPart(n, p), stripe.parity[p]);
  }
  coding.calculateMissingParityBlocks();
}

std::vector<uint8_t> rsMatrix(int dataParts) {
  std::vector<uint8_t> matrix((dataParts + 4) * dataParts);
  gf_gen_rs_matrix(matrix.data(), dataParts + 4, dataParts);
  return matrix;
}

// The calling thread's CPU time: unlike the wall clock, it does not count the time the thread spent
// waiting for a processor on a busy machine.
std::chrono::nanoseconds threadCpuTime() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Times `coder` and `raw` in alternating turns (each goes first every other turn) and reports their
// speed ratio.
template <typename Coder, typename Raw>
void compare(benchmark::State& state, int64_t bytesPerCall, Coder coder, Raw raw) {
  std::chrono::nanoseconds coderTime{0};
  std::chrono::nanoseconds rawTime{0};
  auto timeTurn = [](auto& run) {
    auto start = threadCpuTime();
    for (int i = 0; i < kTurn; ++i) {
      run();
    }
    return threadCpuTime() - start;
  };
  bool coderFirst = true;
  for (auto _ : state) {
    if (coderFirst) {
      coderTime += timeTurn(coder);
      rawTime += timeTurn(raw);
    } else {
      rawTime += timeTurn(raw);
      coderTime += timeTurn(coder);
    }
    coderFirst = !coderFirst;
  }
  state.SetBytesProcessed(state.iterations() * 2 * kTurn * bytesPerCall);
  state.counters["ratio"] = static_cast<double>(rawTime.count()) / static_cast<double>(coderTime.count());
  state.counters["coder_us"] = static_cast<double>(coderTime.count()) / 1000.0 / (state.iterations() * kTurn);
  state.counters["raw_us"] = static_cast<double>(rawTime.count()) / 1000.0 / (state.iterations() * kTurn);
}

// Arguments: N, M (parity blocks computed).
void BM_EncodeVsRawIsal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Stripe stripe(n, m);
  std::vector<uint8_t> matrix = rsMatrix(n);
  RawIsal raw(n, std::vector<uint8_t>(matrix.begin() + n * n, matrix.begin() + (n + m) * n), m);
  std::vector<uint8_t*> sources = dataPointers(stripe.data);
  std::vector<BlockBuffer> rawParity(m);
  std::vector<uint8_t*> destinations = dataPointers(rawParity);

  compare(
      state, int64_t(n) * kQarBlockSize,
      [&] {
        encodeWithCoder(stripe, m);
        benchmark::ClobberMemory();
      },
      [&] {
        raw.run(sources, destinations);
        benchmark::ClobberMemory();
      });
  for (int p = 0; p < m; ++p) {
    if (std::memcmp(stripe.parity[p].data(), rawParity[p].data(), kQarBlockSize) != 0) {
      state.SkipWithError("coder and raw ISA-L disagree");
    }
  }
}

// Arguments: N, L (data parts 0 .. L-1 lost; rebuilt from the other data parts and parity 0 .. L-1).
void BM_RebuildVsRawIsal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int lost = static_cast<int>(state.range(1));
  Stripe stripe(n, lost);
  encodeWithCoder(stripe, lost);

  // The raw decoding matrix: rows of the sources used, inverted, then the rows of the lost parts.
  std::vector<uint8_t> matrix = rsMatrix(n);
  std::vector<uint8_t> used(n * n);
  std::vector<uint8_t*> sources;
  for (int i = 0; i < n; ++i) {
    const int row = i < n - lost ? lost + i : n + (i - (n - lost));
    std::memcpy(&used[i * n], &matrix[row * n], n);
    sources.push_back(row < n ? stripe.data[row].data() : stripe.parity[row - n].data());
  }
  std::vector<uint8_t> inverse(n * n);
  gf_invert_matrix(used.data(), inverse.data(), n);
  RawIsal raw(n, std::vector<uint8_t>(inverse.begin(), inverse.begin() + lost * n), lost);
  std::vector<BlockBuffer> rawRebuilt(lost);
  std::vector<uint8_t*> destinations = dataPointers(rawRebuilt);

  std::vector<BlockBuffer> rebuilt(lost);
  compare(
      state, int64_t(n) * kQarBlockSize,
      [&] {
        ErasureCoding coding(n);
        for (int k = 0; k < lost; ++k) {
          coding.addMissingBlock(ChunkPart::getDataChunkPart(n, k), rebuilt[k]);
        }
        for (int k = lost; k < n; ++k) {
          coding.addBlock(ChunkPart::getDataChunkPart(n, k), stripe.data[k]);
        }
        for (int p = 0; p < lost; ++p) {
          coding.addBlock(ChunkPart::getParityChunkPart(n, p), stripe.parity[p]);
        }
        coding.calculateMissingDataBlocks();
        benchmark::ClobberMemory();
      },
      [&] {
        raw.run(sources, destinations);
        benchmark::ClobberMemory();
      });
  for (int k = 0; k < lost; ++k) {
    if (std::memcmp(rebuilt[k].data(), stripe.data[k].data(), kQarBlockSize) != 0 ||
        std::memcmp(rawRebuilt[k].data(), stripe.data[k].data(), kQarBlockSize) != 0) {
      state.SkipWithError("rebuilt block differs from the original");
    }
  }
}

void stripeShapes(benchmark::internal::Benchmark* benchmark) {
  for (int n : {4, 8, 21}) {
    for (int m : {1, 2, 4}) {
      benchmark->Args({n, m});
    }
  }
}

BENCHMARK(BM_EncodeVsRawIsal)->Apply(stripeShapes);
BENCHMARK(BM_RebuildVsRawIsal)->Apply(stripeShapes);

}  // namespace
