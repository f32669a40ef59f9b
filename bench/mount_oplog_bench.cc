// What the operation-log tail costs a request through a real mount: stat of a path the client
// answers from its attribute cache (kernel time-outs 0, so every call reaches the daemon), on a
// mount whose "/.-oplog" was never opened and on one whose tail is kept open and read. The
// figure to watch is the active rate over the inactive one. Both mounts are made once per process
// and unmounted at exit, also when a benchmark fails. On a busy machine run it with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and compare the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/bench_mount_support.h"

using namespace qar;

namespace {

bench_mount::BenchCluster& cluster() {
  static bench_mount::BenchCluster holder(QAR_TESTBED_BINARY);
  return holder;
}

// A daemon with kernel time-outs 0, and its operation-log tail once opened.
class ClientMount : public bench_mount::DaemonMount {
 public:
  ClientMount()
      : DaemonMount(cluster().endpoint(), QAR_TESTBED_BINARY, {"-o", "use_ino,entry_timeout=0,attr_timeout=0,negative_timeout=0"}) {}
  ~ClientMount() {
    if (tail_ >= 0) ::close(tail_);
  }

  // Opens the tail (which starts it) and keeps it open; false when it cannot be opened.
  bool openTail() {
    if (tail_ < 0) tail_ = ::open(path("/.-oplog").c_str(), O_RDONLY);
    return tail_ >= 0;
  }
  // Reads what the tail gained since the last call, as a reader watching it would.
  void drainTail() {
    char buffer[1 << 16];
    for (ssize_t n; (n = ::pread(tail_, buffer, sizeof(buffer), tailOffset_)) > 0;) tailOffset_ += n;
  }

 private:
  int tail_ = -1;
  off_t tailOffset_ = 0;
};

ClientMount& inactiveMount() {
  static ClientMount mount;
  return mount;
}
ClientMount& activeMount() {
  static ClientMount mount;
  return mount;
}

constexpr int kStatsPerDrain = 1000;

void statLoop(benchmark::State& state, ClientMount& mount, bool drain) {
  const std::string path = mount.path("/plain");
  struct stat status {};
  int sinceDrain = 0;
  for (auto _ : state) {
    if (::stat(path.c_str(), &status) != 0) {
      state.SkipWithError("stat failed");
      return;
    }
    if (drain && ++sinceDrain == kStatsPerDrain) {
      mount.drainTail();
      sinceDrain = 0;
    }
  }
}

void BM_StatCachedOplogInactive(benchmark::State& state) {
  if (!inactiveMount().ok()) return state.SkipWithError("no mount");
  statLoop(state, inactiveMount(), false);
}

void BM_StatCachedOplogActive(benchmark::State& state) {
  if (!activeMount().ok()) return state.SkipWithError("no mount");
  if (!activeMount().openTail()) return state.SkipWithError("no operation-log tail");
  statLoop(state, activeMount(), true);
}

BENCHMARK(BM_StatCachedOplogInactive)->UseRealTime();
BENCHMARK(BM_StatCachedOplogActive)->UseRealTime();

}  // namespace
