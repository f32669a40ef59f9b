// Measures from inside the client how fast the chunkservers serve it: reading every stripe of a file,
// or writing one whole chunk of a new file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "data/data_environment.h"
#include "data/pipeline_worker.h"
#include "master/master_client.h"
#include "qar_common/core/clock.h"
#include "read/stripe_reader.h"
#include "write/stripe_writer.h"

namespace qar {

// Benchmarks are queued by benchmarkReadStripes and benchmarkWriteChunk and run later, one at a time
// in arrival order, on the service's one worker thread. They go around the data service and its
// caches: locations and locks come from the master, the data moves through a StripeReader or
// StripeWriter of their own. Each finished benchmark makes one result line, logged (INFO on success,
// WARNING on failure) and passed to the result callback:
//   "<name> succeeded: path=<path>, size=<amount>, time_elapsed=<us> us, avg_speed=<MiB/s> MiB/s"
//   "<name> failed: path=<path>, exception=<message>"
// Only the data phase is timed; every lookup and lock comes before it.
//
// Refers to the master client and the environment, which must outlive it; owns the worker and its queue. Any thread may
// queue, cancel and shut down; the callback runs on the worker thread. Queueing waits while
// `queueCapacity` requests wait and throws QueueShuttingDownException after shutdown(). A failing
// benchmark never throws out of the worker: it becomes a failure line.
class BenchmarkService {
 public:
  struct BenchmarkResult {
    uint64_t bytes = 0;
    std::chrono::nanoseconds elapsed{0};
  };
  struct BenchmarkRequest {
    std::string name;
    std::string path;
    std::function<BenchmarkResult()> job;
  };
  using Callback = std::function<void(const std::string&)>;

  struct Options {
    uint64_t queueCapacity = 1000;
    // How long one stripe of a read benchmark may take.
    std::chrono::nanoseconds stripeReadTimeout = std::chrono::seconds(10);
    StripeReader::Options stripeReader;
    StripeWriter::Options stripeWriter;
    // Times the data phase and the stripe reads; the readers and writers keep the real clock.
    const Clock* clock = &realClock();
  };

  // The stripe readers and writers and the written blocks draw on `environment`.
  BenchmarkService(MasterClient& client, DataEnvironment& environment, Options options);
  BenchmarkService(const BenchmarkService&) = delete;
  BenchmarkService& operator=(const BenchmarkService&) = delete;
  // Stops the worker as shutdown() does.
  ~BenchmarkService();

  // Replaces the result callback; results made before have gone to the previous one, which is not
  // running any more when this returns. The callback must not call back into the service.
  void setCallback(Callback callback);

  void benchmarkReadStripes(const std::string& path);
  void benchmarkWriteChunk(const std::string& path);
  // Drops the queued benchmarks; the running one goes on.
  void cancelPendingRequests();
  // Drops the queued benchmarks and returns when the running one has ended; later requests throw.
  void shutdown();

  // The result line of a benchmark (without the trailing newline).
  static std::string successText(const std::string& name, const std::string& path, const BenchmarkResult& result);
  static std::string failureText(const std::string& name, const std::string& path, const std::string& message);

 private:
  void runBenchmark(BenchmarkRequest request);
  BenchmarkResult readStripes(const std::string& path);
  BenchmarkResult writeChunk(const std::string& path);

  MasterClient& client_;
  DataEnvironment& environment_;
  const Options options_;
  std::mutex callbackMutex_;
  Callback callback_;  // under callbackMutex_
  PipelineWorker<BenchmarkRequest, void> worker_;
};

}  // namespace qar
