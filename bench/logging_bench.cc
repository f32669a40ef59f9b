// Cost of a log statement: one below the threshold (must cost no formatting and no allocation) and
// one written to a file.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "qar_common/core/logging.h"
#include "qar_common/core/scoped_logger.h"

using namespace qar;

namespace {

std::atomic<long> gAllocations{0};

void BM_SuppressedDebugStatement(benchmark::State& state) {
  ScopedLogger installed(
      std::make_unique<LevelAwareLogger>(nullptr, LogSeverity::kInfo, TimePrecision::kSeconds));
  int value = 42;
  long before = gAllocations.load();
  for (auto _ : state) {
    QAR_LOG_DEBUG << "value " << value << " of " << 3.5;
  }
  state.counters["allocations_per_statement"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SuppressedDebugStatement);

void BM_EmittedLineToFile(benchmark::State& state) {
  char pattern[] = "/tmp/qar_logging_bench_XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  close(fd);
  {
    ScopedLogger installed(
        std::make_unique<LevelAwareLogger>(pattern, LogSeverity::kInfo, TimePrecision::kSeconds));
    int value = 42;
    for (auto _ : state) {
      QAR_LOG_INFO << "value " << value << " of " << 3.5;
    }
  }
  unlink(pattern);
}
BENCHMARK(BM_EmittedLineToFile);

}  // namespace

// Counting replacements of the global allocation functions; GCC cannot see that this new and this
// delete are a matching malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
