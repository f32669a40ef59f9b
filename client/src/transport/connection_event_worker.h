#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "transport/multiplexable.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"

namespace qar {

// One thread that drives a batch of Multiplexable connections through its own InterruptibleMultiplexer
// and, between poll passes, runs small tasks queued by other threads, so that everything touching those
// connections happens on that one thread. Serves any number of batches, one after the other.
//
// Owns its state: the thread, the multiplexer and the queued tasks; the connections of a batch are not
// owned and must outlive the batch (finish() returns once nothing of the batch runs any more). Every
// operation may be called from any thread except from within a task or the error callback of the same
// worker. A failure inside a batch ends the batch and goes to the error callback, never to the caller;
// misuse (start while a batch is active, use of a moved-from worker) is a fatal assertion. The pause
// after a failure of the failure handling itself is slept on the clock given at construction, which
// must outlive the worker.
class ConnectionEventWorker : public StatsCountable<ConnectionEventWorker> {
 public:
  static std::string className() { return "ConnectionEventWorker"; }

  using ErrorCallback = std::function<void(std::exception_ptr)>;
  using Task = std::function<void()>;

  // How long one poll pass waits for I/O before the worker looks at its state again.
  static constexpr std::chrono::microseconds kPollTimeout{100'000};

  ConnectionEventWorker();
  // `pollTimeout`: see kPollTimeout.
  explicit ConnectionEventWorker(Clock& clock, std::chrono::microseconds pollTimeout = kPollTimeout);
  ConnectionEventWorker(ConnectionEventWorker&& other) noexcept;
  ConnectionEventWorker& operator=(ConnectionEventWorker&&) = delete;
  ConnectionEventWorker(const ConnectionEventWorker&) = delete;
  ConnectionEventWorker& operator=(const ConnectionEventWorker&) = delete;
  // Finishes an active batch first, then stops and joins the thread.
  ~ConnectionEventWorker();

  // Called once, on the worker thread, with the first failure of the next batch; cleared when a batch
  // ends.
  void setErrorCallback(ErrorCallback callback);

  // Hands over the connections of a batch and sets the multiplexer's time-outs (0 switches one off).
  // Returns at once; an empty vector leaves the worker idle.
  void start(std::vector<Multiplexable*> connections, std::chrono::microseconds connectTimeout,
             std::chrono::microseconds receiveTimeout);

  // Queues a task for the worker thread; it runs before the next poll of the active batch.
  void addTask(Task task);

  // Ends the batch and waits until nothing of it runs any more; drops the queued tasks.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qar
