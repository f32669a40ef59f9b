// The operation log's activity check, which every request of the mount makes before it composes a
// line, against a bare uncontended mutex lock and unlock; and adding a line to the in-memory tail.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "diagnostics/oplog.h"

using namespace qar;

namespace {

void BM_ReferenceMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_ReferenceMutexLockUnlock);

void BM_OplogIsActiveWhileIdle(benchmark::State& state) {
  Oplog<char> log(Oplog<char>::kOperationLogCapacity);
  for (auto _ : state) benchmark::DoNotOptimize(log.isActive());
}
BENCHMARK(BM_OplogIsActiveWhileIdle);

void BM_OplogIsActiveWithTail(benchmark::State& state) {
  Oplog<char> log(Oplog<char>::kOperationLogCapacity);
  log.enableInMemoryOplog();
  for (auto _ : state) benchmark::DoNotOptimize(log.isActive());
}
BENCHMARK(BM_OplogIsActiveWithTail);

void BM_OplogAddEntryToTail(benchmark::State& state) {
  Oplog<char> log(Oplog<char>::kOperationLogCapacity);
  log.enableInMemoryOplog();
  const std::string line = "getattr (1234): OK (1.0,1234,1,-rw-r--r--,0,0,1765555555,1765555555,1765555555,4096)";
  for (auto _ : state) log.addEntry(line);
}
BENCHMARK(BM_OplogAddEntryToTail);

}  // namespace
