// MetadataLookups while the master is silent and the client has lost its session: the kernel lets
// the lookups of one name in one after another, and only the first two may wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "integration/metadata_service_fixture.h"
#include "metadata/metadata_lookups.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/timed_out_calls.h"

namespace qar {

namespace metadata_service_test {

namespace op = testbed::op;
using namespace std::chrono_literals;

class MetadataLookupsWithoutSessionTest : public MetadataServiceFixture {
 protected:
  static constexpr std::chrono::seconds kTimeout{7};

  void SetUp() override {
    MetadataServiceFixture::SetUp();
    startWatchedMaster();
    MasterClient::Options onClock = clientOptions();
    onClock.connection.clock = &clock_;
    onClock.connection.login.requestTimeout = kTimeout;
    // The lookup's time-out, not the poll's real-time limit on silence, condemns the link.
    onClock.connection.timing.heartbeatReceiveMaxInterval = 60s;
    // Reconnects go on in real time, with no pause on the clock between them, so that the session
    // comes back once the master speaks again without the clock being moved past the run.
    onClock.connection.timing.reconnectIntervalStep = 0ms;
    onClock.connection.timing.reconnectMaxInterval = 0ms;
    onClock.connection.login.masterConnectTimeout = 300ms;
    clients_.push_back(std::make_unique<MasterClient>([] {}, onClock));
    client_ = clients_.back().get();
    client_->initializeSession();
    options_ = metadataServiceOptions(*configuration_);
    options_.requestTimeout = kTimeout;
    lookups_ = std::make_unique<MetadataLookups>(options_, data_, *client_, clock_);
  }
  void TearDown() override {
    master_->setSilent(false);
    lookups_.reset();
    MetadataServiceFixture::TearDown();
  }

  // A lookup of `path` on a thread of its own: "answered" or what it threw.
  std::future<std::string> lookUp(const std::string& path) {
    return std::async(std::launch::async, [this, path] {
      try {
        PathForLookup pfl(path, options_.caseInsensitiveLookup);
        QarLookupResult out;
        return lookups_->findPath(kCaller, pfl, out) == kOk ? std::string("answered") : std::string("absent");
      } catch (const Exception& e) {
        return std::string(e.what());
      }
    });
  }

  // Whether the client has (`had`) a session with the master, waited for until the deadline.
  bool waitForSession(bool had) {
    return client_->waitForConnectionState([&] { return client_->markWithoutSession().has_value() != had; },
                                           std::chrono::steady_clock::now() + test_deadline::kPatience);
  }

  MasterClient* client_ = nullptr;
  MetadataServiceOptions options_;
  std::unique_ptr<MetadataLookups> lookups_;
};

// The first lookup has its whole time and ends the session it waited on; the second, right after,
// waits its short try for a new session in vain; the third fails at once, as no session has been had
// since, with what a call gets once the master has been lost for long. Once a session is back, the
// next lookup of the path asks the master again.
TEST_F(MetadataLookupsWithoutSessionTest, AShortTryThatFoundNoSessionFailsTheNextLookupAtOnceUntilOneIsBack) {
  make("/d/f");
  const uint64_t timedOut = counterValue("MetadataService.lookups.timedOut");
  master_->setSilent(true);
  const struct {
    std::chrono::nanoseconds allowed;
    const char* failure;
  } waits[] = {
      {kTimeout, "timeout when waiting for response while handling message"},
      {TimedOutCalls::kProbe, "timeout while waiting for a session with the master server to be established"},
  };
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait.failure);
    const Clock::TimePoint start = clock_.now();
    std::future<std::string> lookup = lookUp("/d/f");
    ASSERT_TRUE(clock_.waitForBlockedUntil(start + wait.allowed, 1));
    clock_.advance(wait.allowed);
    ASSERT_EQ(lookup.wait_for(test_deadline::kPatience), std::future_status::ready);
    const std::string failure = lookup.get();
    EXPECT_NE(failure.find(wait.failure), std::string::npos) << failure;
    ASSERT_TRUE(waitForSession(false));
  }

  const uint64_t failedAtOnce = counterValue("MetadataService.lookups.failedWithoutSession");
  const size_t asked = requests(op::kLookupPath);
  std::future<std::string> third = lookUp("/d/f");
  const bool atOnce = third.wait_for(test_deadline::kPatience) == std::future_status::ready;
  // Without the clock moved: a lookup that waits for a session instead is let go, to fail the test.
  if (!atOnce) clock_.advance(TimedOutCalls::kProbe);
  EXPECT_TRUE(atOnce) << "the lookup waited for a session";
  EXPECT_EQ(third.get(), "no connection to master server");
  EXPECT_EQ(counterValue("MetadataService.lookups.failedWithoutSession"), failedAtOnce + 1);
  EXPECT_EQ(counterValue("MetadataService.lookups.timedOut"), timedOut + 2);
  EXPECT_EQ(requests(op::kLookupPath), asked);

  master_->setSilent(false);
  ASSERT_TRUE(waitForSession(true));
  std::future<std::string> fourth = lookUp("/d/f");
  ASSERT_EQ(fourth.wait_for(test_deadline::kPatience), std::future_status::ready);
  EXPECT_EQ(fourth.get(), "answered");
  EXPECT_EQ(requests(op::kLookupPath), asked + 1);
  EXPECT_EQ(counterValue("MetadataService.lookups.failedWithoutSession"), failedAtOnce + 1);
}

}  // namespace metadata_service_test

}  // namespace qar
