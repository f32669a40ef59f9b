// "/.-benchmark": queues benchmarks and shows their result lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "control/special_file.h"
#include "data/benchmark_service.h"
#include "qar_common/core/clock.h"

namespace qar {

// Commands, the first word compared exactly: "read_stripes <filename>" and "write_chunk <filename>"
// queue a benchmark (the file name is the rest of the line, blanks kept); "reset" empties the list of
// results; "cancel" drops the queued benchmarks. Reading shows every result line so far, oldest first,
// each ending in "\n". A benchmark command without a file name, or one the service cannot queue any
// more, fails with "failed to write to benchmark control file" caused by the reason.
//
// Registers itself as the service's result callback: the service must outlive it and must not get
// another callback while the file lives. Any thread may use it; the result list has its own mutex,
// which the service's worker takes to add a line. Refusals as RwSpecialFile.
class BenchmarkSpecialFile : public RwSpecialFile {
 public:
  explicit BenchmarkSpecialFile(BenchmarkService& service, const Clock& clock = realClock());
  ~BenchmarkSpecialFile() override;

  // Waits until the list holds at least `n` result lines, at most `limit` in real time (a guard
  // against a hang, for tests); returns whether it did. Any thread.
  bool waitForResults(size_t n, std::chrono::milliseconds limit);

 protected:
  bool parseCommand(const std::string& command) override;
  std::string getDataString() override;

 private:
  void addResult(const std::string& text);

  BenchmarkService* service_;
  std::mutex mutex_;
  std::vector<std::string> results_;  // under mutex_
  std::condition_variable resultAdded_;
};

}  // namespace qar
