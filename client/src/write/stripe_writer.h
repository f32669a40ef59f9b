// Writes whole stripes of one chunk, with their parity, to the chunkservers holding its parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/pool.h"
#include "read/stripe_reader.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_event_worker.h"
#include "write/block_writer.h"
#include "write/write_resources.h"
#include "write/write_stripe.h"

namespace qar {

// One write attempt of one stripe width of a chunk: one standard part, or the data and parity parts
// of one erasure-coded geometry. It opens one MultiplexableBlockWriter per part (holders of the same
// part form its chain), spreads them over a few ConnectionEventWorker threads from the client's
// pool (data parts round-robin from worker 0, parity parts continuing the rotation), and for each
// stripe computes the parity and every block's CRC-32C on the caller's thread, then hands each block
// to its part's writer through a task on that writer's worker. Parity goes only over the range of the
// stripe that new data touches. When every block of a stripe is acknowledged the stripe's callback
// runs; each worker reports its first failure to the error callback, and the attempt is then
// abandoned whole by the caller (destroy, make a new stripe writer).
//
// Calling order: construct; enqueueStripe any number of times; finish() after every stripe callback
// ran, or destruction alone after a failure; destroy.
//
// Owns its block writers and, while it lives, its workers (given back to the pool at destruction).
// enqueueStripe, finish and destruction belong to one owner thread; the stripe callbacks and the
// error callback run on worker threads (a stripe callback may also run on the owner's thread inside
// enqueueStripe) and must not call back into the writer. No lock of its own: the entries change only
// in construction and destruction, when no task runs. The constructor passes the connection pool's
// SocketException on; finish throws the first endSession failure; misuse (mixed widths, a standard
// part beside others, a stripe of the wrong width or with misplaced blocks) is a fatal assertion.
// Parity buffers come from the write-buffer pool and are overwritten whole: nothing relies on a
// buffer's old contents.
class StripeWriter : public StatsCountable<StripeWriter> {
 public:
  static std::string className() { return "StripeWriter"; }

  using Stripe = WriteStripe;
  using ErrorCallback = std::function<void(std::exception_ptr)>;
  // The client's ChunkserverConnections owns the pool and sets how many idle workers it keeps.
  using WorkerPool = SendWorkerPool;

  // A write connection gets this many times cs-connect-timeout, a read connection's time.
  static constexpr int kConnectTimeoutFactor = 3;

  struct Options {
    // A part's socket must connect within this.
    std::chrono::microseconds connectTimeout = kConnectTimeoutFactor * option_defaults::kCsConnectTimeout.duration();
    // A connected part must answer within this while a worker polls it.
    std::chrono::microseconds receiveTimeout = option_defaults::kCsWriteTimeout.duration();
    // Connections per worker (0 is taken as 1) and the least number of workers.
    uint32_t maxConnPerSendThread = option_defaults::kMaxConnPerSendThread.count();
    uint32_t minSendThreadsPerWritebackThread = option_defaults::kMinSendThreadsPerWritebackThread.count();
  };

  // `clock` times the block writers' activity; the resources give the send workers, the connection
  // pool and the parity buffers' pool. Both must outlive the writer.
  StripeWriter(const ChunkInfo& chunkInfo, ErrorCallback errorCallback, const Options& options, const Clock& clock,
               const WriteResources& resources);
  StripeWriter(const StripeWriter&) = delete;
  StripeWriter& operator=(const StripeWriter&) = delete;
  ~StripeWriter();

  // The stripe width N (1 for a standard chunk).
  uint32_t blocksInStripe() const { return static_cast<uint32_t>(dataConns_.size()); }
  // Queues the writes of one stripe of N slots; `callback` runs once when every block that had to be
  // sent is acknowledged. A standard stripe without new data is dropped with its callback.
  void enqueueStripe(Stripe stripe, std::function<void()> callback);
  // Ends the write sessions; call after every stripe callback ran.
  void finish();

  // v = max(ceil(P / M), min(P, S)) for P parts, M connections per worker (0 taken as 1) and S.
  static uint32_t workerCount(uint32_t parts, uint32_t maxConnPerSendThread, uint32_t minSendThreads);

  // For tests: the worker (index into the writer's workers) that drives a part, and how many.
  size_t workerCountInUse() const { return workers_.size(); }
  // Worker index of data part k, or of parity part j; -1 for a part without holder.
  int dataPartWorker(size_t k) const;
  int parityPartWorker(size_t j) const;

 private:
  struct ConnectionEntry {
    std::unique_ptr<MultiplexableBlockWriter> blockWriter;
    ConnectionEventWorker* worker = nullptr;
  };

  void enqueueStandardStripe(Stripe& stripe, std::function<void()> callback);
  void enqueueErasureCodedStripe(Stripe& stripe, std::function<void()> callback);
  int workerIndexOf(const ConnectionEntry& entry) const;

  WorkerPool& workerPool_;
  BlockBufferPool& parityBuffers_;
  std::vector<ConnectionEventWorker> workers_;
  std::vector<ConnectionEntry> dataConns_;
  std::vector<ConnectionEntry> parityConns_;
  // Which parts have a writer; fixed at construction, read for every stripe.
  std::vector<bool> dataHolders_;
  std::vector<bool> parityHolders_;
};

}  // namespace qar
