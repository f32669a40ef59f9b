// The link credentials cache against a test master: one fetch per link at a time, early refresh on
// the maintenance thread, and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "integration/object_store_test_util.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using master_client_test::MasterClientFixture;

// A future's result within a real-time limit (the test fails instead of hanging).
template <typename T>
T resultOf(std::future<T>& future) {
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    throw std::runtime_error("hung call");
  }
  return future.get();
}

class ObjectStorageAccessTest : public MasterClientFixture {
 protected:
  void SetUp() override {
    MasterClientFixture::SetUp();
    // Installed before any thread of the test starts and removed after the last one stopped.
    auto capturing = std::make_unique<object_store_test::CapturingLogger>(LogSeverity::kInfo);
    log_ = capturing.get();
    logger_ = std::make_unique<ScopedLogger>(std::move(capturing));
    start();
    links_ = installObjectStorageHandlers(*master_);
    // The master counts expiries on the client's wall clock, which moves with the manual clock.
    const auto wallBase = std::chrono::system_clock::now();
    const auto clockBase = clock_.now();
    wallClock_ = [this, wallBase, clockBase] {
      return wallBase + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_.now() - clockBase);
    };
    links_->setWallClock(wallClock_);
  }

  void TearDown() override {
    access_.reset();
    MasterClientFixture::TearDown();
    logger_.reset();
  }

  // The cache on the manual clock and the wall clock that moves with it.
  ObjectStorageAccess& makeAccess(std::chrono::microseconds prefetchPeriod = 60s) {
    ObjectStorageAccess::Options options;
    options.prefetchPeriod = prefetchPeriod;
    options.clock = &clock_;
    options.wallClock = wallClock_;
    access_ = std::make_unique<ObjectStorageAccess>(*client_, options);
    // The first maintenance run is over once the thread waits for its period.
    EXPECT_TRUE(clock_.waitForBlocked(1));
    return *access_;
  }

  void setLink(const std::string& name, std::chrono::milliseconds validity, const std::string& token = "token-1") {
    LinkAccessRecord record;
    record.bucket = "bucket-" + name;
    record.region = "eu-west-3";
    record.accessKeyId = "key-" + name;
    record.secretAccessKey = "secret-" + name;
    record.sessionToken = token;
    record.validity = validity;
    links_->setLink(name, record);
  }

  static uint64_t counter(const std::string& name) { return UsageStats::getInstance().registerCounter(name).load(); }

  object_store_test::CapturingLogger* log_ = nullptr;
  std::unique_ptr<ScopedLogger> logger_;
  ManualClock clock_;
  ObjectStorageAccess::WallClock wallClock_;
  std::shared_ptr<ObjectStorageHandlers> links_;
  std::unique_ptr<ObjectStorageAccess> access_;
};

TEST_F(ObjectStorageAccessTest, RecordHoldsWhatTheMasterSent) {
  setLink("link", 1h);
  auto info = makeAccess().get("link");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->bucket, "bucket-link");
  EXPECT_EQ(info->region, "eu-west-3");
  EXPECT_EQ(info->credentials.accessKeyId, "key-link");
  EXPECT_EQ(info->credentials.secretAccessKey, "secret-link");
  EXPECT_EQ(info->credentials.sessionToken, "token-1");
  // Cached: a second call asks nobody.
  EXPECT_EQ(access_->get("link"), info);
  EXPECT_EQ(links_->accessRequests("link"), 1u);
}

TEST_F(ObjectStorageAccessTest, TwoConcurrentCallersMakeOneFetchAndGetOneRecord) {
  setLink("link", 1h);
  ObjectStorageAccess& access = makeAccess();
  const uint64_t syncBefore = counter("ObjectStorageAccess.aws.syncAccessRequests");
  links_->hold("link");
  auto first = std::async(std::launch::async, [&] { return access.get("link"); });
  ASSERT_TRUE(links_->waitForHeld("link", 1));
  auto second = std::async(std::launch::async, [&] { return access.get("link"); });
  // The second caller waits for the running fetch (the maintenance thread waits too).
  ASSERT_TRUE(clock_.waitForBlocked(2));
  links_->release("link");
  auto a = resultOf(first);
  auto b = resultOf(second);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(links_->accessRequests("link"), 1u);
  EXPECT_EQ(counter("ObjectStorageAccess.aws.syncAccessRequests") - syncBefore, 1u);
}

TEST_F(ObjectStorageAccessTest, TwoConcurrentCallersShareOneFailureWhichIsThenForgotten) {
  setLink("link", 1h);
  ObjectStorageAccess& access = makeAccess();
  links_->failNext("link", 1, 4);
  links_->hold("link");
  auto call = [&] {
    try {
      access.get("link");
    } catch (const Exception& e) {
      return std::string(e.what()) + " status " + std::to_string(e.status());
    }
    return std::string("no exception");
  };
  auto first = std::async(std::launch::async, call);
  ASSERT_TRUE(links_->waitForHeld("link", 1));
  auto second = std::async(std::launch::async, call);
  ASSERT_TRUE(clock_.waitForBlocked(2));
  links_->release("link");
  const std::string a = resultOf(first);
  EXPECT_EQ(a.rfind("could not retrieve AWS access credentials\n  caused by: ", 0), 0u) << a;
  EXPECT_NE(a.find(" status 4"), std::string::npos) << a;
  EXPECT_EQ(resultOf(second), a);
  EXPECT_EQ(links_->accessRequests("link"), 1u);
  // Nobody holds the link any more: the next call fetches again.
  EXPECT_NE(access.get("link"), nullptr);
  EXPECT_EQ(links_->accessRequests("link"), 2u);
}

// A caller with little time left waits for another caller's fetch until its own deadline only; the
// fetch goes on and serves its own caller.
TEST_F(ObjectStorageAccessTest, ACallerWaitsForAnothersFetchUntilItsOwnDeadline) {
  setLink("link", 1h);
  ObjectStorageAccess& access = makeAccess();
  links_->hold("link");
  auto first = std::async(std::launch::async, [&] { return access.get("link"); });
  ASSERT_TRUE(links_->waitForHeld("link", 1));
  const Clock::TimePoint start = clock_.now();
  auto second = std::async(std::launch::async, [&] {
    try {
      access.get("link", Timeout(5s, clock_));
    } catch (const TimeoutException& e) {
      return std::string(e.what());
    }
    return std::string("no time-out");
  });
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 5s, 1));
  clock_.advance(4s);
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 5s, 1));  // still waiting
  clock_.advance(1s);
  EXPECT_EQ(resultOf(second), "timeout waiting for AWS access credentials of link");
  links_->release("link");
  auto record = resultOf(first);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->credentials.accessKeyId, "key-link");
  EXPECT_EQ(links_->accessRequests("link"), 1u);
}

// A fetch asks the master within what its caller has left. When that runs out, the failure is that
// caller's alone: a caller that waited for the fetch with more time fetches anew and gets the record,
// on the same master link, which the late answer to the first request does not break.
TEST_F(ObjectStorageAccessTest, AFetchCutShortByItsCallersTimeFailsNoOtherCaller) {
  MasterClient::Options options = clientOptions();
  options.connection.clock = &clock_;
  options.connection.login.requestTimeout = 30s;
  clients_.push_back(std::make_unique<MasterClient>([] {}, options));
  clients_.back()->initializeSession();
  client_ = clients_.back().get();
  setLink("link", 1h);
  ObjectStorageAccess& access = makeAccess();
  links_->hold("link");
  const Clock::TimePoint start = clock_.now();
  auto shortCaller = std::async(std::launch::async, [&] {
    try {
      access.get("link", Timeout(2s, clock_));
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  });
  ASSERT_TRUE(links_->waitForHeld("link", 1));
  auto longCaller = std::async(std::launch::async, [&] { return access.get("link"); });
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 24h, 1));  // waits for the short caller's fetch
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 2s, 1));
  clock_.advance(2s);
  const std::string failure = resultOf(shortCaller);
  EXPECT_EQ(failure.rfind("could not retrieve AWS access credentials\n  caused by: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("timeout"), std::string::npos) << failure;
  ASSERT_TRUE(links_->waitForHeld("link", 2));
  links_->release("link");
  auto record = resultOf(longCaller);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->credentials.accessKeyId, "key-link");
  EXPECT_EQ(access.get("link"), record);
  EXPECT_EQ(links_->accessRequests("link"), 2u);
}

TEST_F(ObjectStorageAccessTest, RefreshInFlightNeverDelaysAFreshRecordAndItsResultTakesOver) {
  setLink("link", 120s);
  ObjectStorageAccess& access = makeAccess();
  const uint64_t asyncBefore = counter("ObjectStorageAccess.aws.asyncAccessRequests");
  auto first = access.get("link");
  ASSERT_NE(first, nullptr);
  links_->hold("link");
  links_->rotateToken("link", "token-2");
  // 30 s left: fresh, but due for early refresh (period 60 s).
  clock_.advance(90s);
  EXPECT_EQ(access.get("link"), first);
  ASSERT_TRUE(links_->waitForHeld("link", 1));
  // The refresh is held at the master; callers keep the fresh record without waiting.
  EXPECT_EQ(access.get("link"), first);
  EXPECT_EQ(access.get("link"), first);
  links_->release("link");
  ASSERT_TRUE(clock_.waitForBlocked(1));  // the maintenance run is over
  auto refreshed = access.get("link");
  EXPECT_NE(refreshed, first);
  EXPECT_EQ(refreshed->credentials.sessionToken, "token-2");
  EXPECT_EQ(first->credentials.sessionToken, "token-1");  // a held record never changes
  EXPECT_EQ(links_->accessRequests("link"), 2u);
  EXPECT_EQ(counter("ObjectStorageAccess.aws.asyncAccessRequests") - asyncBefore, 1u);
}

TEST_F(ObjectStorageAccessTest, WithPrefetchPeriodZeroNothingIsRefreshedEarly) {
  setLink("link", 60s);
  ObjectStorageAccess& access = makeAccess(0s);
  const uint64_t asyncBefore = counter("ObjectStorageAccess.aws.asyncAccessRequests");
  auto first = access.get("link");
  clock_.advance(50s);  // 10 s left
  EXPECT_EQ(access.get("link"), first);
  EXPECT_EQ(links_->accessRequests("link"), 1u);
  clock_.advance(20s);  // expired: fetched on demand
  auto second = access.get("link");
  EXPECT_NE(second, first);
  EXPECT_EQ(links_->accessRequests("link"), 2u);
  // A full period of the maintenance thread does not fetch either.
  clock_.advance(ObjectStorageAccess::kMaintenancePeriod);
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_EQ(links_->accessRequests("link"), 2u);
  EXPECT_EQ(counter("ObjectStorageAccess.aws.asyncAccessRequests") - asyncBefore, 0u);
}

TEST_F(ObjectStorageAccessTest, FailedRefreshLogsAWarningAndKeepsTheOldRecord) {
  setLink("link", 120s);
  ObjectStorageAccess& access = makeAccess();
  auto first = access.get("link");
  links_->failNext("link", 1, 22);
  links_->hold("link");
  clock_.advance(90s);
  EXPECT_EQ(access.get("link"), first);
  ASSERT_TRUE(links_->waitForHeld("link", 1));
  links_->release("link");
  ASSERT_TRUE(clock_.waitForBlocked(1));
  EXPECT_EQ(access.get("link"), first);
  const std::string text = log_->text();
  EXPECT_NE(text.find("[WARNING] Request to refresh credentials for link failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("test master"), std::string::npos) << text;
}

TEST_F(ObjectStorageAccessTest, CallerOfAFailedRefreshOfALinkWithoutCredentialsFetchesOnDemand) {
  // Records that are expired when they arrive: never fresh, always due, swept once unused.
  setLink("a", -10s);
  setLink("b", -10s);
  ObjectStorageAccess& access = makeAccess();
  // The refresh of "b" (its second request) is held in the maintenance run.
  links_->hold("b", 1);
  ASSERT_NE(access.get("b"), nullptr);
  ASSERT_TRUE(links_->waitForHeld("b", 1));
  // "a" is queued during that run but sorts before "b": its refresh waits for the next run, and the
  // sweep at the end of this run drops its unused, expired entry.
  links_->hold("a", 1);
  ASSERT_NE(access.get("a"), nullptr);
  links_->release("b");
  // The next run finds "a" queued without an entry, and fetches for it.
  ASSERT_TRUE(links_->waitForHeld("a", 1));
  links_->failNext("a", 1);
  setLink("a", 1h);  // what the caller's own fetch gets: fresh, so nothing more is fetched
  auto caller = std::async(std::launch::async, [&] { return access.get("a"); });
  ASSERT_TRUE(clock_.waitForBlocked(1));  // the caller waits for the maintenance fetch
  links_->release("a");                   // the refresh fails; the caller's own fetch is answered
  auto info = resultOf(caller);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->credentials.accessKeyId, "key-a");
  EXPECT_EQ(links_->accessRequests("a"), 3u);
}

}  // namespace

}  // namespace qar
