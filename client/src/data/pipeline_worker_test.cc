/*
 * Exercises the worker thread's ordering, clearing, shutdown and destruction with a handler that
 * can be held in the middle of an item. Each test inserts "hold", which parks the worker inside
 * the handler until the recorder is released, so the test decides what is queued while an item is
 * running. Waits on the recorder, and the stopping calls, are bounded by a time limit, so that a
 * hang shows up as a failed test.
 */
#include "data/pipeline_worker.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/data_exceptions.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {
namespace {

using test_deadline::finishesInTime;
using test_deadline::kPatience;

// A handler that records its items and holds item "hold" until released.
struct Recorder {
  // Guards all the fields below, which the worker thread writes and the test threads read.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> handled;
  bool holding = false;
  bool released = false;

  void handle(const std::string& item) {
    std::unique_lock<std::mutex> lock(mutex);
    if (item == "hold") {
      holding = true;
      changed.notify_all();
      // Waiting gives up the mutex, so the test can still look at the recorder while the item is
      // held. The predicate also covers a release that came before the wait began.
      changed.wait_for(lock, test_deadline::kPatience, [&] { return released; });
    }
    // Recorded only once the hold is over, so a held item is not yet in the list.
    handled.push_back(item);
    changed.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The condition runs with the mutex already held, so it must read the fields directly; calling
  // items() in it would lock the same mutex twice.
  bool waitUntil(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test_deadline::kPatience, condition);
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex);
    return handled;
  }
};

TEST(PipelineWorkerTest, HandlesItemsOneAtATimeInArrivalOrder) {
  // Declared before the worker, and so destroyed after it: the handler refers to the recorder
  // until the worker's thread has been joined.
  Recorder recorder;
  PipelineWorker<std::string, void> worker(10, [&](std::string item) { recorder.handle(item); });
  worker.insert("hold");
  worker.insert("a");
  worker.insert("b");
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.holding; }));
  EXPECT_TRUE(recorder.items().empty()) << "nothing overtakes the item being handled";
  recorder.release();
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.handled.size() == 3; }));
  EXPECT_EQ(recorder.items(), (std::vector<std::string>{"hold", "a", "b"}));
}

// Clearing drops what waits; the item being handled is finished and later items are taken.
TEST(PipelineWorkerTest, ClearDropsOnlyTheQueuedItems) {
  Recorder recorder;
  PipelineWorker<std::string, void> worker(10, [&](std::string item) { recorder.handle(item); });
  worker.insert("hold");
  // Without this wait "hold" might still be queued when clear() runs and would be dropped with the
  // others.
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.holding; }));
  worker.insert("dropped-1");
  worker.insert("dropped-2");
  worker.clear();
  EXPECT_EQ(worker.queuedItems(), 0u);
  recorder.release();
  worker.insert("after");
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.handled.size() == 2; }));
  EXPECT_EQ(recorder.items(), (std::vector<std::string>{"hold", "after"}));
}

// Shutdown waits for the running item, drops the queued ones and refuses new ones; a second call and
// the destructor do nothing more.
TEST(PipelineWorkerTest, ShutdownFinishesTheRunningItemAndRefusesNewOnes) {
  Recorder recorder;
  PipelineWorker<std::string, void> worker(10, [&](std::string item) { recorder.handle(item); });
  worker.insert("hold");
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.holding; }));
  worker.insert("dropped");

  // Shutdown empties the queue before it joins the thread, so an empty queue tells this thread
  // that shutdown has begun. It has to run beside the shutdown, which cannot return while "hold"
  // is being handled.
  std::thread releaser([&] {
    // The shutdown below must wait for this release.
    ASSERT_TRUE(worker.waitForQueuedItems(0, kPatience));
    recorder.release();
  });
  ASSERT_TRUE(finishesInTime([&] { worker.shutdown(); }));
  releaser.join();
  EXPECT_EQ(recorder.items(), (std::vector<std::string>{"hold"}));
  EXPECT_THROW(worker.insert("late"), QueueShuttingDownException);
  // The stopping flag is already set, so this call returns without joining the thread a second
  // time.
  ASSERT_TRUE(finishesInTime([&] { worker.shutdown(); }));
}

TEST(PipelineWorkerTest, DestructionWithQueuedItemsEndsWithoutHandlingThem) {
  Recorder recorder;
  auto worker = std::make_unique<PipelineWorker<std::string, void>>(
      10, [&](std::string item) { recorder.handle(item); });
  worker->insert("hold");
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.holding; }));
  worker->insert("never");
  // Taken beforehand because reset() clears the unique_ptr before it runs the destructor, so the
  // other thread could not reach the worker through it.
  PipelineWorker<std::string, void>* raw = worker.get();
  std::thread releaser([&] {
    // The destructor drops the queued item before it waits for the running one.
    EXPECT_TRUE(raw->waitForQueuedItems(0, kPatience));
    recorder.release();
  });
  ASSERT_TRUE(finishesInTime([&] { worker.reset(); }));
  releaser.join();
  EXPECT_EQ(recorder.items(), (std::vector<std::string>{"hold"}));
}

}  // namespace
}  // namespace qar
