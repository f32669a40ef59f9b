#include "write/task_splitter.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

// Where and how often the callback ran.
struct Runs {
  std::atomic<int> count{0};
  std::thread::id thread;
  std::function<void()> callback() {
    return [this] {
      thread = std::this_thread::get_id();
      count.fetch_add(1);
    };
  }
};

struct SplitterCase {
  std::string name;
  int subtasks;
  int doneBeforeRelease;  // the rest report done after the release, on another thread
};

TEST(TaskSplitterTest, CallbackRunsOnceAfterTheLastReport) {
  const std::vector<SplitterCase> cases = {
      {"no subtask", 0, 0},
      {"three done before the release", 3, 3},
      {"one of three pending at the release", 3, 2},
      {"all pending at the release", 2, 0},
  };
  for (const SplitterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    std::vector<TaskSplitter::Subtask> later;
    {
      TaskSplitter splitter(runs.callback());
      for (int i = 0; i < c.subtasks; ++i) {
        TaskSplitter::Subtask subtask = splitter.makeSubtask();
        if (i < c.doneBeforeRelease) {
          subtask.done();
        } else {
          later.push_back(subtask);
        }
      }
      EXPECT_EQ(0, runs.count.load());
    }
    if (later.empty()) {
      // Run at the destruction, on the owner's thread.
      EXPECT_EQ(1, runs.count.load());
      EXPECT_EQ(std::this_thread::get_id(), runs.thread);
      continue;
    }
    for (size_t i = 0; i + 1 < later.size(); ++i) later[i].done();
    EXPECT_EQ(0, runs.count.load());
    std::thread::id reporter;
    std::thread last([&] {
      reporter = std::this_thread::get_id();
      later.back().done();
    });
    last.join();
    EXPECT_EQ(1, runs.count.load());
    EXPECT_EQ(reporter, runs.thread);
  }
}

TEST(TaskSplitterTest, ExplicitReleaseCountsOnceAndTheDestructorAddsNothing) {
  Runs runs;
  TaskSplitter::Subtask pending = [&] {
    TaskSplitter splitter(runs.callback());
    TaskSplitter::Subtask subtask = splitter.makeSubtask();
    splitter.release();
    splitter.release();
    return subtask;
  }();
  EXPECT_EQ(0, runs.count.load());
  pending.done();
  EXPECT_EQ(1, runs.count.load());
}

TEST(TaskSplitterTest, EightThreadsReportingRunTheCallbackOnceOnTheLastOne) {
  for (int round = 0; round < 50; ++round) {
    Runs runs;
    std::vector<std::thread::id> ids(8);
    std::vector<std::thread> threads;
    // Reports begun (the owner's release and the eight done calls), and how many had begun when the
    // callback ran: all nine, or it ran before the last report.
    std::atomic<int> begun{0};
    int begunAtCallback = 0;
    // Outlives the threads that wait on it: they are joined after the splitter's scope.
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    {
      TaskSplitter splitter([&begun, &begunAtCallback, callback = runs.callback()] {
        begunAtCallback = begun.load();
        callback();
      });
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i, subtask = splitter.makeSubtask()] {
          ids[i] = std::this_thread::get_id();
          started.wait();
          begun.fetch_add(1);
          subtask.done();
        });
      }
      go.set_value();
      begun.fetch_add(1);
      splitter.release();
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(1, runs.count.load());
    EXPECT_EQ(9, begunAtCallback);
    // The owner's release or one of the reporters ran it, whichever came last.
    const bool byReporter = std::find(ids.begin(), ids.end(), runs.thread) != ids.end();
    EXPECT_TRUE(byReporter || runs.thread == std::this_thread::get_id());
  }
}

TEST(TaskSplitterDeathTest, ReportingTwiceIsAFailedAssertion) {
  EXPECT_DEATH(
      {
        TaskSplitter::Subtask subtask = [] {
          TaskSplitter splitter([] {});
          return splitter.makeSubtask();
        }();
        subtask.done();
        subtask.done();
      },
      "sharedState_->tasksPending > 0");
}

}  // namespace

}  // namespace qar
