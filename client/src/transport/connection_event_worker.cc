/*
 * Runs the thread behind ConnectionEventWorker: it waits for a batch of connections, alternates
 * between queued tasks and polling for I/O, and goes back to waiting when the batch ends. Callers
 * and the thread share one State under its mutex, which the thread releases while it runs a task
 * or polls. A batch ends when its connection list becomes empty, through finish() or through a
 * failure.
 */
#include "transport/connection_event_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "qar_common/core/instance_counter_registration.h"
#include "transport/multiplexer.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/logging.h"
#include "qar_common/service_thread.h"

namespace qar {

namespace {

// Room in the pollset. A larger batch fails while its connections are being added, and that
// failure goes to the error callback.
constexpr unsigned kMultiplexerSize = 256;
constexpr std::chrono::seconds kPauseAfterUnexpectedFailure{1};

// Guarded by State::mutex. kStopping is final: the places that set kIdle or kRunning check for it
// first.
enum Status : uint32_t { kIdle = 0,
                         kRunning = 1,
                         kStopping = 2 };

// The instance counters of the classes this file owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.ConnectionEventWorker",
    "objects.Pool<ConnectionEventWorker>::ItemEntry",
});

}  // namespace

struct ConnectionEventWorker::State {
  std::mutex mutex;
  ErrorCallback errorCallback;
  std::vector<Multiplexable*> connections;
  std::condition_variable condition;
  std::deque<Task> tasks;
  std::unique_ptr<InterruptibleMultiplexer> multiplexer;
  uint32_t status = kIdle;
  // Set around the wait inside a batch. It tells addTask and finish whether the thread needs a
  // notification or an interrupted poll.
  bool waitingForWork = false;
  const std::chrono::microseconds pollTimeout;
  Clock& clock;
  // Initialized from clock, so it must stay declared after it.
  ServiceThread thread{clock};

  State(Clock& clock, std::chrono::microseconds pollTimeout)
      : multiplexer(std::make_unique<InterruptibleMultiplexer>(kMultiplexerSize)),
        pollTimeout(pollTimeout),
        clock(clock) {
    // Started last: the thread uses every field above. The pass logs its own failure (see runPass).
    thread.start(
        "ConnectionEventWorker", [this] { return runPass(); }, kPauseAfterUnexpectedFailure,
        [](const std::exception_ptr&) {});
  }

  bool anyConnectionWantsIo() const {
    for (Multiplexable* connection : connections) {
      if (connection->wantReceive() || connection->wantSend()) {
        return true;
      }
    }
    return false;
  }

  // One batch, waited for first; false once stopping.
  bool runPass();
  void serveBatch(std::unique_lock<std::mutex>& lock);
  void endBatch(std::unique_lock<std::mutex>& lock);
  void reportFailure(std::exception_ptr failure);
};

bool ConnectionEventWorker::State::runPass() {
  std::unique_lock<std::mutex> lock(mutex);
  // Queued tasks do not end this wait: without a batch they stay in the queue until one starts or
  // finish() drops them.
  condition.wait(lock, [this] { return !connections.empty() || status == kStopping; });
  if (status == kStopping) {
    return false;
  }
  try {
    serveBatch(lock);
    endBatch(lock);
  } catch (...) {
    // The failure handling itself failed; the batch must still end so that finish() returns. The
    // failure is logged before the batch ends, so that whoever waited for the end finds it logged;
    // the thread's pause follows.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    QAR_LOG_ERROR << "Unexpected exception in ConnectionEventWorker thread: "
                  << exceptionMessage(std::current_exception());
    connections.clear();
    errorCallback = nullptr;
    try {
      multiplexer->clearConnections();
    } catch (...) {
      // Dropping the descriptors below is all that is left to do.
    }
    if (status != kStopping) {
      status = kIdle;
    }
    condition.notify_all();
    throw;
  }
  return status != kStopping;
}

void ConnectionEventWorker::State::serveBatch(std::unique_lock<std::mutex>& lock) {
  if (status != kStopping) {
    status = kRunning;
  }
  try {
    for (Multiplexable* connection : connections) {
      multiplexer->addConnection(connection);
    }
    while (!connections.empty()) {
      if (tasks.empty() && !anyConnectionWantsIo()) {
        waitingForWork = true;
        // Needs no predicate, since any wake-up goes round the loop and looks at the batch and the
        // tasks again.
        condition.wait(lock);
        waitingForWork = false;
        continue;
      }
      // The list is checked again after each task because finish() may have emptied it while the
      // mutex was free.
      while (!tasks.empty() && !connections.empty()) {
        Task task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        // Destroys what the task captured before the mutex is taken again, so those destructors do
        // not run under it.
        task = nullptr;
        lock.lock();
      }
      if (!connections.empty() && anyConnectionWantsIo()) {
        const std::chrono::microseconds timeout = pollTimeout;
        lock.unlock();
        multiplexer->waitAndHandleEvents(timeout);
        lock.lock();
      }
    }
  } catch (...) {
    // A failing task or poll arrives here with the mutex released, a failing addConnection with it
    // held.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    waitingForWork = false;
    connections.clear();
    reportFailure(std::current_exception());
  }
}

// Runs the callback with the mutex held, so a callback that used this worker would deadlock.
// Moving it out first means that a second failure of the batch, such as one in endBatch, finds no
// callback, even if the first call threw.
void ConnectionEventWorker::State::reportFailure(std::exception_ptr failure) {
  if (errorCallback) {
    ErrorCallback callback = std::move(errorCallback);
    errorCallback = nullptr;
    callback(failure);
  }
}

void ConnectionEventWorker::State::endBatch(std::unique_lock<std::mutex>& /*lock*/) {
  try {
    multiplexer->clearConnections();
  } catch (...) {
    reportFailure(std::current_exception());
    // A multiplexer that could not let go of its connections might still refer to objects the
    // caller is about to destroy, so an empty one replaces it.
    multiplexer = std::make_unique<InterruptibleMultiplexer>(kMultiplexerSize);
  }
  errorCallback = nullptr;
  if (status != kStopping) {
    status = kIdle;
  }
  condition.notify_all();
}

ConnectionEventWorker::ConnectionEventWorker() : ConnectionEventWorker(realClock()) {}

ConnectionEventWorker::ConnectionEventWorker(Clock& clock, std::chrono::microseconds pollTimeout)
    : state_(std::make_unique<State>(clock, pollTimeout)) {}

ConnectionEventWorker::ConnectionEventWorker(ConnectionEventWorker&& other) noexcept
    : StatsCountable<ConnectionEventWorker>(), state_(std::move(other.state_)) {}

ConnectionEventWorker::~ConnectionEventWorker() {
  if (!state_) {
    return;
  }
  // Joining while a batch runs would wait forever: end the batch first.
  finish();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->status = kStopping;
    state_->condition.notify_all();
  }
  // Called without the mutex, which the thread needs in order to see kStopping and return.
  state_->thread.stop();
  state_->multiplexer.reset();
}

void ConnectionEventWorker::setErrorCallback(ErrorCallback callback) {
  massert(state_ != nullptr);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->errorCallback = std::move(callback);
}

void ConnectionEventWorker::start(std::vector<Multiplexable*> connections,
                                  std::chrono::microseconds connectTimeout,
                                  std::chrono::microseconds receiveTimeout) {
  massert(state_ != nullptr);
  std::lock_guard<std::mutex> lock(state_->mutex);
  massert(state_->connections.empty());
  state_->connections = std::move(connections);
  state_->multiplexer->setConnectTimeout(connectTimeout);
  state_->multiplexer->setReceiveTimeout(receiveTimeout);
  state_->condition.notify_all();
}

void ConnectionEventWorker::addTask(Task task) {
  massert(state_ != nullptr);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  // A sleeping batch is notified and a running one has its poll interrupted. With no batch running
  // nobody is woken, and the next batch finds the task in the queue.
  if (state_->waitingForWork) {
    state_->condition.notify_all();
  } else if (state_->status == kRunning) {
    // A task must not wait for the poll to time out.
    state_->multiplexer->interrupt();
  }
}

void ConnectionEventWorker::finish() {
  if (!state_) {
    return;
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->connections.clear();
  if (state_->waitingForWork) {
    state_->condition.notify_all();
  } else {
    state_->multiplexer->interrupt();
  }
  // If the thread has not picked the batch up yet, the status is still kIdle and this returns at
  // once; the emptied list keeps the thread from starting it.
  state_->condition.wait(lock, [this] { return state_->status != kRunning; });
  state_->tasks.clear();
}

}  // namespace qar
