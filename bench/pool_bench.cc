// The mutex pool's lock/unlock cost, alone and with many in line for one key, and what recycling 64 KiB buffers saves over allocating them.
#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "qar_common/block_buffer.h"
#include "qar_common/mutex_pool.h"
#include "qar_common/pool.h"

using namespace qar;

namespace {

void BM_MutexPoolUncontended(benchmark::State& state) {
  MutexPool pool;
  uint64_t key = 0;
  for (auto _ : state) {
    pool.lock(key);
    pool.unlock(key);
    key = (key + 1) & 1023;
  }
}
BENCHMARK(BM_MutexPoolUncontended);

// Every thread locks keys of its own; they share only the pool's mutex.
void BM_MutexPoolDistinctKeys(benchmark::State& state) {
  static MutexPool* pool = nullptr;
  if (state.thread_index() == 0) {
    pool = new MutexPool;
  }
  const uint64_t base = static_cast<uint64_t>(state.thread_index()) << 32;
  uint64_t key = 0;
  for (auto _ : state) {
    pool->lock(base + key);
    pool->unlock(base + key);
    key = (key + 1) & 1023;
  }
  if (state.thread_index() == 0) {
    delete pool;
    pool = nullptr;
  }
}
BENCHMARK(BM_MutexPoolDistinctKeys)->Threads(8)->UseRealTime();

// Every thread takes one key in turn, as thousands of opens of one file do: the cost of a hand-over
// with that many in line.
void BM_MutexPoolOneKeyInLine(benchmark::State& state) {
  static MutexPool* pool = nullptr;
  if (state.thread_index() == 0) {
    pool = new MutexPool;
  }
  for (auto _ : state) {
    pool->lock(1);
    pool->unlock(1);
  }
  if (state.thread_index() == 0) {
    delete pool;
    pool = nullptr;
  }
}
BENCHMARK(BM_MutexPoolOneKeyInLine)->Threads(4)->Threads(64)->Threads(256)->UseRealTime();

void BM_BlockBufferPoolGetPut(benchmark::State& state) {
  Pool<BlockBuffer> pool(1024, std::chrono::microseconds(0));
  pool.put(BlockBuffer());
  for (auto _ : state) {
    BlockBuffer buffer = pool.get();
    benchmark::DoNotOptimize(buffer.data());
    pool.put(std::move(buffer));
  }
}
BENCHMARK(BM_BlockBufferPoolGetPut);

void BM_BlockBufferAllocateAndZero(benchmark::State& state) {
  for (auto _ : state) {
    BlockBuffer buffer;
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BlockBufferAllocateAndZero);

}  // namespace
