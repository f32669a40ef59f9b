/*
 * Fills a pool of two threads with five jobs from two owners, withdraws the waiting jobs of one
 * owner, then lets the rest finish. The jobs block on a shared gate, so the pool stays full while
 * the test looks at it. The gate's mutex guards everything that jobs and test share.
 */
#include "objectstore/s3_fetch_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

// Jobs that note that they started and wait until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<int> started;
  int ended = 0;

  // The job keeps a pointer to this gate, so the gate must outlive the pool. After kPatience the
  // job goes on and counts as ended even if the gate never opened.
  S3FetchWorkers::Job job(int number) {
    return [this, number] {
      std::unique_lock<std::mutex> lock(mutex);
      started.push_back(number);
      changed.notify_all();
      changed.wait_for(lock, test_deadline::kPatience, [this] { return open; });
      ++ended;
      changed.notify_all();
    };
  }
  // `holds` runs with the mutex held: it may read the gate's fields but must not lock it again.
  bool waitFor(const std::function<bool()>& holds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test_deadline::kPatience, holds);
  }
};

TEST(S3FetchWorkersTest, AtMostMaxThreadsRunAndAWithdrawnJobNeverRuns) {
  ManualClock clock;
  Gate gate;
  // The addresses identify the owners; the equal values play no part.
  const int owner = 0;
  const int other = 0;
  {
    S3FetchWorkers workers({.maxThreads = 2}, clock);
    EXPECT_EQ(workers.threads(), 0u);  // none until a job needs one
    for (int i = 1; i <= 5; ++i) workers.submit(i % 2 == 0 ? &other : &owner, gate.job(i));
    ASSERT_TRUE(gate.waitFor([&] { return gate.started.size() == 2; }));
    EXPECT_EQ(workers.threads(), 2u);
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      // The two threads may note their jobs in either order.
      std::sort(gate.started.begin(), gate.started.end());
      EXPECT_EQ(gate.started, (std::vector<int>{1, 2}));
    }
    // In line: 3 and 5 of the owner, 4 of the other.
    EXPECT_EQ(workers.withdraw(&owner), 2u);
    EXPECT_EQ(workers.withdraw(&owner), 0u);
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.open = true;
      gate.changed.notify_all();
    }
    ASSERT_TRUE(gate.waitFor([&] { return gate.ended == 3; }));
    EXPECT_EQ(workers.threads(), 2u);
  }
  std::lock_guard<std::mutex> lock(gate.mutex);
  std::sort(gate.started.begin(), gate.started.end());
  EXPECT_EQ(gate.started, (std::vector<int>{1, 2, 4}));
}

}  // namespace

}  // namespace qar
