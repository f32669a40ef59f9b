// The replay log against its references: a recursive-mutex pair while it is off, and an ofstream
// that writes and flushes the same line while it logs to a local file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "diagnostics/replay_log.h"

using namespace qar;

namespace {

const std::string kPath = "/dir/file name.txt";

std::string temporaryFile() {
  char pattern[] = "/tmp/replay-bench-XXXXXX";
  const int fd = mkstemp(pattern);
  close(fd);
  return pattern;
}

void BM_ReferenceRecursiveMutexPair(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_ReferenceRecursiveMutexPair);

void BM_ReplayLogNotLogging(benchmark::State& state) {
  ReplayLog log;
  for (auto _ : state) {
    ReplayLogEntry entry = log.logOperation(Caller::client(), "pread", "descriptor", uint64_t{7}, "offset",
                                            uint64_t{65536}, "size", uint64_t{4096});
    entry.resultOk();
  }
}
BENCHMARK(BM_ReplayLogNotLogging);

// One line of the same length as a logged operation's, written and flushed each time.
void BM_ReferenceOfstreamLine(benchmark::State& state) {
  static std::mutex mutex;
  static std::ofstream* out = nullptr;
  static std::string path;
  if (state.thread_index() == 0) {
    path = temporaryFile();
    out = new std::ofstream(path, std::ios::app);
  }
  const std::string line =
      "thr=0x7f0123456789 begts=1765555555123456 uid=1000 gid=100 pid=4242: getattr(path=/dir/file%20name.txt) -> OK";
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    *out << line << '\n';
    out->flush();
  }
  if (state.thread_index() == 0) {
    delete out;
    unlink(path.c_str());
  }
}
BENCHMARK(BM_ReferenceOfstreamLine)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReplayLogToFile(benchmark::State& state) {
  static ReplayLog* log = nullptr;
  static std::string path;
  if (state.thread_index() == 0) {
    path = temporaryFile();
    log = new ReplayLog;
    log->startLoggingToFile(path);
  }
  for (auto _ : state) {
    ReplayLogEntry entry = log->logOperation(Caller::client(), "getattr", "path", kPath);
    entry.resultOk();
  }
  if (state.thread_index() == 0) {
    delete log;
    unlink(path.c_str());
  }
}
BENCHMARK(BM_ReplayLogToFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
