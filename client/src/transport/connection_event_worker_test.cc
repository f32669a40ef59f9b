/*
 * Checks ConnectionEventWorker with a fake connection whose wish to receive the test controls, and
 * once with real packet connections, all over loopback sockets. Tests queue tasks that fulfil a
 * promise and wait for its future with a time limit, so a stuck worker fails the test instead of
 * hanging it. Once finish() has returned, plain variables written by tasks can be read without a
 * lock, because it takes the worker's mutex after the last task. ErrorLog gathers what the error
 * callback receives.
 */
#include "transport/connection_event_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "transport/multiplexer.h"
#include "transport/qar_async_connection.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/pool.h"

namespace qar {

namespace {

using transport_test::rawPacket;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_deadline::finishesInTime;
using test_deadline::isReadyInTime;

// A connection over a socket owned elsewhere, so that many of them can share one socket.
class SharedSocketConnection : public Multiplexable {
 public:
  explicit SharedSocketConnection(AprSocket& socket) : socket_(socket) {}
  // The worker thread asks this before it polls. Counting the questions lets a test tell how far
  // the worker has got.
  bool wantReceive() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wantReceiveCalls_;
    asked_.notify_all();
    return receive;
  }
  // Waits (in real time, within the patience) until wantReceive has been called `count` times.
  bool waitForWantReceiveCalls(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return asked_.wait_for(lock, test_deadline::kPatience, [&] { return wantReceiveCalls_ >= count; });
  }
  int wantReceiveCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wantReceiveCalls_;
  }
  void receiveData() override {
    // Throws before reading, so the data stays in the socket and makes it readable again for the
    // next batch.
    if (failOnReceive) {
      throw Exception("receive failed");
    }
    uint8_t buffer[64];
    socket_.read(buffer, sizeof(buffer));
  }
  microseconds timeSinceDataReceived() const override { return microseconds(0); }
  bool wantSend() override { return false; }
  void sendData() override {}
  microseconds timeSinceDataSent() const override { return microseconds(0); }
  AprSocket& getSocket() override { return socket_; }

  // The answer of wantReceive: true keeps the worker polling, false lets it sleep until a task or
  // finish() wakes it.
  std::atomic<bool> receive{false};
  bool failOnReceive = false;

 private:
  AprSocket& socket_;
  std::mutex mutex_;
  std::condition_variable asked_;
  int wantReceiveCalls_ = 0;
};

// Collects what the error callback receives.
struct ErrorLog {
  // Guards messages and firstSet, since the callback runs on the worker thread while the test may
  // be counting.
  std::mutex mutex;
  std::vector<std::string> messages;
  std::promise<void> first;
  // A promise throws when it is set twice; with this flag a second failure would be recorded and
  // show up in count().
  bool firstSet = false;

  // The returned function refers to this object, so the log must exist until the batch has ended
  // and the worker has dropped the callback.
  ConnectionEventWorker::ErrorCallback callback() {
    return [this](std::exception_ptr failure) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(exceptionMessage(failure));
      if (!firstSet) {
        firstSet = true;
        first.set_value();
      }
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

TEST(ConnectionEventWorkerTest, TasksRunOnTheWorkerThreadInOrder) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  ConnectionEventWorker worker;
  // The connection wants neither to send nor to receive, so the worker sleeps between tasks
  // instead of polling.
  worker.start({&connection}, microseconds(0), microseconds(0));
  std::vector<int> order;
  std::thread::id taskThread;
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) {
    worker.addTask([&, i] {
      order.push_back(i);
      taskThread = std::this_thread::get_id();
      // Tasks run in the order they were queued, so the fifth reports for all of them.
      if (i == 4) {
        done.set_value();
      }
    });
  }
  auto doneFuture = done.get_future();
  ASSERT_TRUE(isReadyInTime(doneFuture));
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(taskThread, std::this_thread::get_id());
}

TEST(ConnectionEventWorkerTest, TaskQueuedDuringPollRuns) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  connection.receive = true;  // keeps the worker polling
  ConnectionEventWorker worker;
  worker.start({&connection}, microseconds(0), microseconds(0));
  // Each round waits for its task before the next is queued, so the tasks meet the worker at
  // different moments of its poll cycle.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    worker.addTask([&] { ran.set_value(); });
    auto ranFuture = ran.get_future();
    ASSERT_TRUE(isReadyInTime(ranFuture));
  }
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
}

// A task must not sit out the poll that was running when it was queued: with polls that could last a
// minute, every task still runs at once.
TEST(ConnectionEventWorkerTest, TaskQueuedDuringPollCutsThePollShort) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  connection.receive = true;  // keeps the worker polling
  // Polls of 60 seconds against the limit of 20 seconds per task below: a task that had to wait
  // for the end of a poll would miss it.
  ConnectionEventWorker worker(realClock(), seconds(60));
  worker.start({&connection}, microseconds(0), microseconds(0));
  // Before each poll the worker asks the connection twice: whether there is I/O to wait for, and (in
  // the multiplexer) which events to poll for. Counting from the end of the last task, the second
  // question means that the worker is back at its poll.
  int askedBeforePoll = 2;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(connection.waitForWantReceiveCalls(askedBeforePoll));
    std::promise<void> ran;
    auto future = ran.get_future();
    worker.addTask([&] {
      // Runs on the worker thread between two polls, so the count stands still meanwhile. With 3
      // questions asked so far the next target is 5: one from the check after the tasks and one
      // from the multiplexer. The promise is set after the write, so the test thread sees the new
      // target once the future is ready.
      askedBeforePoll = connection.wantReceiveCalls() + 2;
      ran.set_value();
    });
    ASSERT_TRUE(isReadyInTime(future, seconds(20))) << "task " << i;
  }
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
}

TEST(ConnectionEventWorkerTest, IdleWorkerDropsTasksWithoutRunningThem) {
  ConnectionEventWorker worker;
  // Atomic because a task that ran after all would count on the worker's thread.
  std::atomic<int> ran{0};
  // Without a batch the thread stays in its first wait and never looks at the queue, so finish()
  // finds the task there and drops it.
  worker.addTask([&] { ++ran; });
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  // An empty batch leaves the worker idle too.
  worker.start({}, microseconds(0), microseconds(0));
  worker.addTask([&] { ++ran; });
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  EXPECT_EQ(ran.load(), 0);
}

TEST(ConnectionEventWorkerTest, DrivesPacketConnections) {
  constexpr int kConnections = 4;
  std::vector<transport_test::LoopbackPair> pairs;
  std::vector<std::unique_ptr<QarAsyncConnection>> connections;
  std::vector<Multiplexable*> batch;
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(transport_test::makeLoopbackPair());
    // The connection takes over the client end, while the server end stays in pairs for the checks
    // below.
    connections.push_back(std::make_unique<QarAsyncConnection>(std::move(pairs.back().client)));
    batch.push_back(connections.back().get());
  }
  // Declared after the connections, so it is destroyed first and ends its batch before they go,
  // even when an ASSERT leaves the test early.
  ConnectionEventWorker worker;
  ErrorLog errors;
  worker.setErrorCallback(errors.callback());
  worker.start(batch, seconds(5), seconds(5));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      // Packets are queued from a task because the worker thread uses the connections while the
      // batch runs. The loop variables are captured by value, since the loops move on before the
      // task runs.
      worker.addTask([&, i, round] {
        connections[i]->enqueuePacket(NetworkPacket(rawPacket(1001, 1000, static_cast<uint8_t>(round))));
      });
    }
  }
  for (int i = 0; i < kConnections; ++i) {
    for (int round = 0; round < 3; ++round) {
      // A packet takes 1008 bytes here, 8 more than the length of 1000 given to rawPacket. The
      // last argument differs by round, so packets of one connection arriving out of order would
      // not match.
      EXPECT_EQ(transport_test::readExactly(*pairs[i].server, 1008), rawPacket(1001, 1000, static_cast<uint8_t>(round)));
    }
  }
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  EXPECT_EQ(errors.count(), 0u);
}

TEST(ConnectionEventWorkerTest, FailureEndsBatchAndIsReportedOnce) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection failing(pair.client);
  failing.receive = true;
  failing.failOnReceive = true;
  SharedSocketConnection healthy(pair.client);
  ConnectionEventWorker worker;
  ErrorLog errors;
  worker.setErrorCallback(errors.callback());
  worker.start({&healthy, &failing}, microseconds(0), microseconds(0));
  // Makes the shared socket readable. Only the failing connection asks to receive, so it alone
  // gets the call, and its exception ends the batch for the healthy one too.
  transport_test::writeAll(*pair.server, {1});
  auto firstError = errors.first.get_future();
  ASSERT_TRUE(isReadyInTime(firstError));
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  ASSERT_EQ(errors.count(), 1u);
  // The multiplexer wraps the connection's own failure in one that names the peer, and
  // exceptionMessage puts the cause on a second line.
  EXPECT_EQ(errors.messages[0], "error while receiving data from 127.0.0.1:" +
                                    std::to_string(pair.listener->boundPort()) + "\n  caused by: receive failed");

  // The callback went with the batch: a second failing batch reports nothing and still ends.
  std::atomic<bool> taskRan{false};
  worker.start({&failing}, microseconds(0), microseconds(0));
  // The byte sent earlier is still unread, so this batch may end through the connection's failure
  // or through this task's, whichever comes first. finish() has to return either way.
  worker.addTask([&] { throw Exception("task failed"); });
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  // A third batch shows that the same thread goes on serving after two failed ones.
  worker.start({&healthy}, microseconds(0), microseconds(0));
  std::promise<void> ran;
  worker.addTask([&] {
    taskRan = true;
    ran.set_value();
  });
  auto ranFuture = ran.get_future();
  ASSERT_TRUE(isReadyInTime(ranFuture));
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  EXPECT_TRUE(taskRan.load());
  EXPECT_EQ(errors.count(), 1u);
}

TEST(ConnectionEventWorkerTest, ThrowingErrorCallbackStillEndsTheBatchAndPausesTheWorker) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  auto log = std::make_shared<std::ostringstream>();
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kError, TimePrecision::kSeconds));
  // The pause after the failure runs on this clock, which moves only when the test advances it.
  // Declared before the worker, it also outlives it.
  ManualClock clock;
  ConnectionEventWorker worker(clock);
  std::promise<void> called;
  worker.setErrorCallback([&](std::exception_ptr) {
    // Fulfilled before the throw, as nothing after it would run.
    called.set_value();
    throw Exception("callback failed");
  });
  worker.start({&connection}, microseconds(0), microseconds(0));
  // The first of two failures: this one goes to the error callback, whose own exception then
  // leaves serveBatch and reaches the handler in runPass, which logs it and ends the batch.
  worker.addTask([] { throw Exception("task failed"); });
  auto calledFuture = called.get_future();
  ASSERT_TRUE(isReadyInTime(calledFuture));
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));  // must not wait forever
  // The message is logged before the status leaves kRunning, so it is there once finish() has
  // returned.
  EXPECT_NE(log->str().find("[ERROR] Unexpected exception in ConnectionEventWorker thread: callback failed"),
            std::string::npos)
      << log->str();
  // The worker pauses one second on its clock (a wait that destruction cuts short, not a sleep) and
  // takes the next batch only then.
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_TRUE(clock.sleeps().empty());
  // Handing over a batch does not wait for the pause: the connections and the task stay in the
  // worker's state until the thread looks again.
  worker.start({&connection}, microseconds(0), microseconds(0));
  std::promise<void> ran;
  worker.addTask([&] { ran.set_value(); });
  auto ranFuture = ran.get_future();
  // After 999,999,999 ns the pause is still pending and the task has not run; the one nanosecond
  // added below completes the second and releases the thread.
  clock.advance(seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_EQ(ranFuture.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(isReadyInTime(ranFuture));
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
}

TEST(ConnectionEventWorkerTest, BatchLargerThanThePollsetFails) {
  auto pair = transport_test::makeLoopbackPair();
  std::vector<std::unique_ptr<SharedSocketConnection>> connections;
  std::vector<Multiplexable*> batch;
  // One more than the 256 connections the worker's multiplexer has room for.
  for (int i = 0; i < 257; ++i) {
    connections.push_back(std::make_unique<SharedSocketConnection>(pair.client));
    batch.push_back(connections.back().get());
  }
  ConnectionEventWorker worker;
  ErrorLog errors;
  worker.setErrorCallback(errors.callback());
  worker.start(batch, microseconds(0), microseconds(0));
  auto firstError = errors.first.get_future();
  ASSERT_TRUE(isReadyInTime(firstError));
  ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
  ASSERT_EQ(errors.count(), 1u);
  // Compares only the start of the text and leaves open what follows the parenthesis.
  EXPECT_EQ(errors.messages[0].rfind("failed to add descriptor to pollset(", 0), 0u) << errors.messages[0];
}

TEST(ConnectionEventWorkerTest, DestroyingDuringABatchEndsItFirst) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  connection.receive = true;
  const auto workersBefore = transport_test::counter("objects.ConnectionEventWorker");
  auto worker = std::make_unique<ConnectionEventWorker>();
  worker->start({&connection}, microseconds(0), microseconds(0));
  std::promise<void> running;
  // Waiting for this task makes sure that the thread is serving the batch when the worker is
  // destroyed, not that the batch has merely been handed over.
  worker->addTask([&] { running.set_value(); });
  auto runningFuture = running.get_future();
  ASSERT_TRUE(isReadyInTime(runningFuture));
  ASSERT_TRUE(finishesInTime([&] { worker.reset(); }));  // must return, not join forever
  EXPECT_EQ(transport_test::counter("objects.ConnectionEventWorker"), workersBefore);
}

TEST(ConnectionEventWorkerTest, MovedWorkerKeepsServing) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  ConnectionEventWorker first;
  ConnectionEventWorker second(std::move(first));
  // The state went to the second worker, so this returns at the null check. Calling start or
  // addTask on the first would be a fatal assertion.
  ASSERT_TRUE(finishesInTime([&] { first.finish(); }));  // a moved-from worker does nothing
  second.start({&connection}, microseconds(0), microseconds(0));
  std::promise<void> ran;
  second.addTask([&] { ran.set_value(); });
  auto ranFuture = ran.get_future();
  ASSERT_TRUE(isReadyInTime(ranFuture));
  ASSERT_TRUE(finishesInTime([&] { second.finish(); }));
}

TEST(ConnectionEventWorkerDeathTest, StartWhileBatchActiveAborts) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  // The worker is created inside the statement because that runs in a child process, where threads
  // started by the parent would be missing. The first batch stays active, as nobody finishes it,
  // so the second start finds the connection list filled.
  EXPECT_DEATH(
      {
        ConnectionEventWorker worker;
        worker.start({&connection}, microseconds(0), microseconds(0));
        worker.start({&connection}, microseconds(0), microseconds(0));
      },
      "state_->connections.empty\\(\\)");
}

// The stripe writers keep their workers in a pool: a worker given back keeps its thread and serves the
// next batch of whoever takes it.
TEST(ConnectionEventWorkerTest, PooledWorkerServesOneBatchAfterAnother) {
  auto pair = transport_test::makeLoopbackPair();
  SharedSocketConnection connection(pair.client);
  const auto workersBefore = transport_test::counter("objects.ConnectionEventWorker");
  const auto entriesBefore = transport_test::counter("objects.Pool<ConnectionEventWorker>::ItemEntry");
  std::thread::id firstThread;
  std::thread::id secondThread;
  {
    ManualClock clock;  // never advanced: no kept worker expires during the test
    // The same limits that ChunkserverConnections sets for its pool: 12 idle workers, kept for 3
    // seconds.
    Pool<ConnectionEventWorker> pool(12, seconds(3), clock);
    // Finishes the batch before returning, so the worker goes back to the pool with no connection
    // in its hands.
    auto runBatch = [&](ConnectionEventWorker& worker, std::thread::id& thread) {
      worker.start({&connection}, microseconds(0), microseconds(0));
      std::promise<void> ran;
      worker.addTask([&] {
        thread = std::this_thread::get_id();
        ran.set_value();
      });
      auto ranFuture = ran.get_future();
      ASSERT_TRUE(isReadyInTime(ranFuture));
      ASSERT_TRUE(finishesInTime([&] { worker.finish(); }));
    };
    ConnectionEventWorker worker = pool.get();
    runBatch(worker, firstThread);
    // The move passes on the state together with its running thread; the local object is left
    // empty and its destructor does nothing with the thread.
    pool.put(std::move(worker));
    // An entry exists only while a worker lies idle in the pool: one more after put, and back to
    // the earlier count once get has taken it out.
    EXPECT_EQ(transport_test::counter("objects.Pool<ConnectionEventWorker>::ItemEntry"), entriesBefore + 1);
    ConnectionEventWorker again = pool.get();
    EXPECT_EQ(transport_test::counter("objects.Pool<ConnectionEventWorker>::ItemEntry"), entriesBefore);
    runBatch(again, secondThread);
    pool.put(std::move(again));
  }
  // Had the pool handed out a new worker, the second batch would have run on another thread, since
  // the first would still be alive in the pool.
  EXPECT_EQ(firstThread, secondThread);
  // The pool and the moved-from workers went with the block above, so nothing may be left over in
  // either count.
  EXPECT_EQ(transport_test::counter("objects.ConnectionEventWorker"), workersBefore);
  EXPECT_EQ(transport_test::counter("objects.Pool<ConnectionEventWorker>::ItemEntry"), entriesBefore);
}

}  // namespace

}  // namespace qar
