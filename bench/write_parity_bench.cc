// The stripe writer's work per stripe on the caller's thread (parity over whole blocks, zero blocks
// for empty slots, parity blocks from the write-buffer pool, the CRC-32C of every block sent) against
// raw ISA-L on the same buffers: ec_encode_data with tables made once, then crc32_iscsi over every
// data and parity block. Geometries (2,1), (4,2), (8,3), (20,4), full stripes. The counter "ratio" is
// the writer's speed over raw speed, both timed by thread CPU in alternating turns. Goal: at least 0.9.
#include <ctime>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include "write/stripe_parity.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"

using namespace qar;

namespace {

constexpr int kStripesPerTurn = 8;

std::chrono::nanoseconds threadCpu() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Arguments: N data parts, M parity parts.
void BM_StripeParityAndCrcVsRawIsal(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const auto m = static_cast<uint32_t>(state.range(1));
  // Parity buffers come back to the reserve between stripes, as in a running client.
  Pool<BlockBuffer> reserve(64, std::chrono::microseconds(0));
  BlockBufferPool pool(nullptr, reserve);

  WriteStripe stripe(3, n);
  std::mt19937 random(n * 31 + m);
  for (uint32_t k = 0; k < n; ++k) {
    auto block = std::make_shared<DataCacheBlock>(pool, 0, 3 * n + k);
    for (uint32_t i = 0; i < kQarBlockSize; ++i) block->buffer.data()[i] = static_cast<uint8_t>(random());
    block->sizeInBlock = kQarBlockSize;
    stripe.blocks[k] = block;
  }
  const std::vector<bool> dataHolders(n, true);
  const std::vector<bool> parityHolders(m, true);

  std::vector<uint8_t> matrix((n + 4) * n);
  gf_gen_rs_matrix(matrix.data(), static_cast<int>(n + 4), static_cast<int>(n));
  std::vector<uint8_t> tables(32 * n * m);
  ec_init_tables(static_cast<int>(n), static_cast<int>(m), matrix.data() + n * n, tables.data());
  std::vector<uint8_t*> sources;
  for (auto& block : stripe.blocks) sources.push_back(block->buffer.data());
  std::vector<std::vector<uint8_t>> rawParity(m, std::vector<uint8_t>(kQarBlockSize));
  std::vector<uint8_t*> destinations;
  for (auto& parity : rawParity) destinations.push_back(parity.data());
  std::vector<uint32_t> rawCrcs(n + m);

  std::vector<OutgoingBlock> last;
  auto writerTurn = [&] {
    for (int i = 0; i < kStripesPerTurn; ++i) {
      // The previous stripe's parity goes back to the pool first, as once it is acknowledged.
      last.clear();
      last = prepareErasureCodedStripe(stripe, dataHolders, parityHolders, pool);
      benchmark::DoNotOptimize(last.data());
    }
  };
  auto rawTurn = [&] {
    for (int i = 0; i < kStripesPerTurn; ++i) {
      ec_encode_data(kQarBlockSize, static_cast<int>(n), static_cast<int>(m), tables.data(), sources.data(),
                     destinations.data());
      for (uint32_t k = 0; k < n; ++k) rawCrcs[k] = ~crc32_iscsi(sources[k], kQarBlockSize, 0xFFFFFFFF);
      for (uint32_t p = 0; p < m; ++p) rawCrcs[n + p] = ~crc32_iscsi(destinations[p], kQarBlockSize, 0xFFFFFFFF);
      benchmark::ClobberMemory();
    }
  };

  std::chrono::nanoseconds writerTime{0};
  std::chrono::nanoseconds rawTime{0};
  bool writerFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool writer = (turn == 0) == writerFirst;
      const auto start = threadCpu();
      writer ? writerTurn() : rawTurn();
      (writer ? writerTime : rawTime) += threadCpu() - start;
    }
    writerFirst = !writerFirst;
  }

  // Both computed the same parity and CRCs.
  if (last.size() != n + m) state.SkipWithError("the writer did not send every block");
  for (uint32_t i = 0; i < last.size() && i < n + m; ++i) {
    if (last[i].crc != rawCrcs[i]) state.SkipWithError("CRCs differ");
    if (i >= n && std::memcmp(last[i].block->buffer.data(), rawParity[i - n].data(), kQarBlockSize) != 0) {
      state.SkipWithError("parity differs");
    }
  }
  last.clear();
  state.SetBytesProcessed(state.iterations() * 2 * kStripesPerTurn * int64_t{n} * kQarBlockSize);
  state.counters["ratio"] = static_cast<double>(rawTime.count()) / static_cast<double>(writerTime.count());
  state.counters["writer_us"] = writerTime.count() / 1000.0 / (state.iterations() * kStripesPerTurn);
  state.counters["raw_us"] = rawTime.count() / 1000.0 / (state.iterations() * kStripesPerTurn);
}

BENCHMARK(BM_StripeParityAndCrcVsRawIsal)->Args({2, 1})->Args({4, 2})->Args({8, 3})->Args({20, 4});

}  // namespace
