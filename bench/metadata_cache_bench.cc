// The metadata cache's get, put and subtree drop at 100k and 1M entries, each measured against the
// cheapest thing a path cache could be: a mutex-guarded std::map find, timed in the same run on the
// same keys. The counters give the ratios and the goals:
//   get:         get_ns / find_ns                      at most 2;
//   put:         put_ns / ((components + 1) * find_ns) at most 2 (keys have 8 components), for
//                replacements of cached keys and for insertions of new ones;
//   dropSubtree: per dropped key, in finds             (no goal; shows the walk's cost).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "metadata/metadata_cache.h"

using namespace qar;

namespace {

constexpr int kComponents = 8;
// Keys come in groups of this many under one first component, so that a subtree drop of a group
// prefix tombstones exactly this many keys.
constexpr int64_t kGroupSize = 10000;
constexpr int kBatch = 1000;
constexpr std::chrono::microseconds kLifetime = std::chrono::hours(1);

// "/g0017/n2/n0/n3/n1/n1/n0/n2" and the like: the group, then seven components that spell the key's
// place in its group in base 4, each padded to a usual name length.
std::string keyOf(int64_t index) {
  char group[32];
  std::snprintf(group, sizeof(group), "/g%04lld", static_cast<long long>(index / kGroupSize));
  std::string key = group;
  int64_t rest = index % kGroupSize;
  for (int level = 1; level < kComponents; ++level) {
    key += "/name-";
    key += static_cast<char>('0' + rest % 4);
    key += ".dat";
    rest /= 4;
  }
  return key;
}

// Both structures filled with the same keys, and a shuffled order in which to visit them.
struct Fixture {
  explicit Fixture(int64_t size) : size(size) {
    keys.reserve(size);
    for (int64_t i = 0; i < size; ++i) {
      keys.push_back(keyOf(i));
    }
    for (const std::string& key : keys) {
      cache.put(key, "cached value", kLifetime, cache.generation());
      reference.emplace(key, "cached value");
    }
    order.resize(size);
    for (int64_t i = 0; i < size; ++i) {
      order[i] = static_cast<uint32_t>(i);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(17));
  }

  const std::string& key(size_t visit) const { return keys[order[visit % order.size()]]; }

  int64_t size;
  // Keys that BM_PutNew added after the first `size`.
  int64_t inserted = 0;
  std::vector<std::string> keys;
  std::vector<uint32_t> order;
  MetadataCache<std::string> cache;
  std::mutex referenceMutex;
  std::map<std::string, std::string> reference;
};

// One fixture at a time: the benchmarks run size by size, and 1M entries twice over are enough.
Fixture& fixture(int64_t size) {
  static std::unique_ptr<Fixture> current;
  if (!current || current->size != size) {
    current.reset();
    current = std::make_unique<Fixture>(size);
  }
  return *current;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Nanoseconds of kBatch reference finds, starting at visit `from`.
double timeFinds(Fixture& f, size_t from) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = from; i < from + kBatch; ++i) {
    std::lock_guard<std::mutex> lock(f.referenceMutex);
    auto it = f.reference.find(f.key(i));
    benchmark::DoNotOptimize(it);
  }
  return since(start);
}

// Sets <name>_ns (per operation), find_ns (per reference find) and ratio: the operation's time over
// that of `budget` finds.
void report(benchmark::State& state, const char* name, double operationNs, double operations, double findNs,
            double finds, double budget) {
  const double perOperation = operationNs / operations;
  const double perFind = findNs / finds;
  state.counters[std::string(name) + "_ns"] = perOperation;
  state.counters["find_ns"] = perFind;
  state.counters["ratio"] = perOperation / (budget * perFind);
}

void BM_Get(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  size_t visit = 0;
  double getNs = 0, findNs = 0, operations = 0;
  std::string out;
  for (auto _ : state) {
    findNs += timeFinds(f, visit);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = visit; i < visit + kBatch; ++i) {
      benchmark::DoNotOptimize(f.cache.get(f.key(i), &out));
    }
    const double ns = since(start);
    getNs += ns;
    state.SetIterationTime(ns / 1e9);
    visit += kBatch;
    operations += kBatch;
  }
  report(state, "get", getNs, operations, findNs, operations, 1);
  state.counters["goal"] = 2;
}

void BM_Put(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  size_t visit = 0;
  double putNs = 0, findNs = 0, operations = 0;
  const std::string value = "fresh value";
  for (auto _ : state) {
    findNs += timeFinds(f, visit);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = visit; i < visit + kBatch; ++i) {
      benchmark::DoNotOptimize(f.cache.put(f.key(i), value, kLifetime, f.cache.generation()));
    }
    const double ns = since(start);
    putNs += ns;
    state.SetIterationTime(ns / 1e9);
    visit += kBatch;
    operations += kBatch;
  }
  report(state, "put", putNs, operations, findNs, operations, kComponents + 1);
  state.counters["goal"] = 2;
}

// Puts of keys the cache does not hold yet (the fixture's keys continued): the insertion path.
// A fixed number of batches, so that the cache grows by a known amount.
void BM_PutNew(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  int64_t next = f.size + f.inserted;
  size_t visit = 0;
  double putNs = 0, findNs = 0, operations = 0;
  const std::string value = "fresh value";
  std::vector<std::string> fresh(kBatch);
  for (auto _ : state) {
    findNs += timeFinds(f, visit);
    for (std::string& key : fresh) {
      key = keyOf(next++);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& key : fresh) {
      benchmark::DoNotOptimize(f.cache.put(key, value, kLifetime, f.cache.generation()));
    }
    const double ns = since(start);
    putNs += ns;
    state.SetIterationTime(ns / 1e9);
    visit += kBatch;
    operations += kBatch;
  }
  f.inserted = next - f.size;
  report(state, "put_new", putNs, operations, findNs, operations, kComponents + 1);
  state.counters["goal"] = 2;
}

void BM_DropSubtree(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const int64_t groups = f.size / kGroupSize;
  int64_t group = 0;
  size_t visit = 0;
  double dropNs = 0, findNs = 0, drops = 0;
  for (auto _ : state) {
    findNs += timeFinds(f, visit);
    visit += kBatch;
    const std::string prefix = keyOf(group * kGroupSize).substr(0, 6);  // "/g0017"
    const auto start = std::chrono::steady_clock::now();
    f.cache.dropSubtree(prefix);
    const double ns = since(start);
    dropNs += ns;
    state.SetIterationTime(ns / 1e9);
    group = (group + 1) % groups;
    ++drops;
  }
  // Per dropped key, in finds.
  report(state, "drop_per_key", dropNs, drops * kGroupSize, findNs, drops * kBatch, 1);
}

// Size by size, so that one fixture serves the three operations.
BENCHMARK(BM_Get)->Arg(100000)->UseManualTime();
BENCHMARK(BM_Put)->Arg(100000)->UseManualTime();
BENCHMARK(BM_PutNew)->Arg(100000)->UseManualTime()->Iterations(10);
BENCHMARK(BM_DropSubtree)->Arg(100000)->UseManualTime();
BENCHMARK(BM_Get)->Arg(1000000)->UseManualTime();
BENCHMARK(BM_Put)->Arg(1000000)->UseManualTime();
BENCHMARK(BM_PutNew)->Arg(1000000)->UseManualTime()->Iterations(10);
BENCHMARK(BM_DropSubtree)->Arg(1000000)->UseManualTime();

}  // namespace
