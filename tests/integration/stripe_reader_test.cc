// The stripe reader against test chunkservers on loopback: swift reads of standby locations, parity
// rebuilds, the connection limiter, reconnections, connect time-outs and both time-outs of a stripe
// read, each stripe checked byte for byte against what the chunkservers store.
//
// The reader's time is a manual clock that the test moves; sockets stay real. After every move the
// test waits until the reader has looked at the new time (it counts the reader's clock readings), so
// that "nothing happened yet" is as certain as "it happened".

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/usage_stats.h"
#include "read/read_resources_test_util.h"
#include "read/stripe_reader.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/chunkserver_connections.h"
#include "transport/transport_test_util.h"

namespace qar {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint64_t kChunkId = 0x5A17'0000'0000'00C3;
constexpr uint32_t kChunkVersion = 7;

// A manual clock whose readings are counted, so that a test knows when the reader has looked at the
// time since the test last moved it.
class CountingClock final : public Clock {
 public:
  TimePoint now() const override {
    reads_.fetch_add(1);
    poke();
    return clock_.now();
  }
  void sleepFor(std::chrono::nanoseconds duration) override {
    poke();
    clock_.sleepFor(duration);
  }
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const Predicate& predicate) override {
    poke();
    return clock_.waitUntil(condition, lock, deadline, predicate);
  }

  // The reader's thread is through: no more readings will come.
  void readerFinished() {
    {
      std::lock_guard<std::mutex> lock(activityMutex_);
      finished_ = true;
    }
    activity_.notify_all();
  }
  bool isReaderFinished() const {
    std::lock_guard<std::mutex> lock(activityMutex_);
    return finished_;
  }
  // Waits until `condition` holds or the reader is through, looking again each time the reader
  // reads or waits on the clock, which it does at every step of a pass (and after every change of
  // the counters); at most kPatience in real time. Returns whether the condition held or the reader
  // was through.
  bool waitForReader(const std::function<bool()>& condition) const {
    const auto giveUp = std::chrono::steady_clock::now() + test_deadline::kPatience;
    std::unique_lock<std::mutex> lock(activityMutex_);
    for (;;) {
      const uint64_t seen = pokes_;
      if (finished_) return true;
      lock.unlock();
      if (condition()) return true;
      lock.lock();
      if (!activity_.wait_until(lock, giveUp, [&] { return pokes_ != seen || finished_; })) {
        lock.unlock();
        return condition();
      }
    }
  }

  void advanceTo(microseconds sinceStart) {
    clock_.advance(start_ + sinceStart - clock_.now());
  }
  void advance(std::chrono::nanoseconds duration) { clock_.advance(duration); }
  uint64_t reads() const { return reads_.load(); }

 private:
  void poke() const {
    {
      std::lock_guard<std::mutex> lock(activityMutex_);
      ++pokes_;
    }
    activity_.notify_all();
  }

  ManualClock clock_;
  const TimePoint start_ = clock_.now();
  mutable std::atomic<uint64_t> reads_{0};
  mutable std::mutex activityMutex_;
  mutable std::condition_variable activity_;
  mutable uint64_t pokes_ = 0;  // guarded by activityMutex_
  bool finished_ = false;       // guarded by activityMutex_
};

// How a test chunkserver treats the stripe reader.
enum class Server {
  kHealthy,
  kSilent,       // accepts and reads requests, sends no block
  kNoChunk,      // does not hold the chunk: an error status in place of the first block
  kNextVersion,  // holds the chunk's next version: "Wrong chunk version" in place of the first block
  kNeverAccept,  // connects to it stay pending
  kRefuse,       // connects to its port are refused
};

// A location of the chunk: which server holds which part.
struct Location {
  int server;
  ChunkPart part;
};

ChunkPart standard() { return ChunkPart::getStandardChunkPart(); }
ChunkPart data(uint8_t width, uint8_t k) { return ChunkPart::getDataChunkPart(width, k); }
ChunkPart parity(uint8_t width, uint8_t k) { return ChunkPart::getParityChunkPart(width, k); }

// A limiter of `rate` connections per second and `burst`, all of it spent before the read when
// `drained`. Its clock moves only at a step that refills it, by one second.
struct Limiter {
  uint64_t rate = 1000;
  uint64_t burst = 1000;
  bool drained = false;
};

using Counts = std::map<std::string, int64_t>;

// The reader's clock is moved to `at` (from the reader's construction); then the counters (changes
// since the construction) must reach `counts` and stay there while the reader passes over the new
// time at least once more.
struct Step {
  milliseconds at;
  Counts counts;
  bool refillLimiter = false;
  // Server 0 marked failed in the server statistics.
  std::optional<bool> firstServerFailed{};
};

struct Case {
  std::string name;
  std::vector<Server> servers;
  std::vector<Location> locations;
  uint8_t width;  // data parts per stripe (1: standard copies)
  Limiter limiter{};
  uint32_t firstStripe = 0;
  uint32_t stripes = 1;
  // Requests pushed out and every answer in the client's socket before the first read.
  bool bufferedBeforeRead = false;
  milliseconds callerTimeout{10'000};
  std::vector<Step> steps{};
  // The failure that ends the read, "{0}" standing for server 0's address and "{all}" for every
  // server's, in ascending order; empty: success. A trailing "..." makes it a prefix.
  std::string failure{};
  // Changes of the counters over the whole read.
  Counts counts;
  // Block readers left after the first stripe (-1: not checked).
  int readersAfterFirstStripe = -1;
  // Servers that must receive no read request.
  std::vector<int> unread{};
  // Connections each server accepted (-1: not checked).
  std::vector<int> connections{};
  // A WARNING line that must be logged ("{0}" as above); empty: none starting with "Exception".
  std::string warning{};
  // StripeReader::Options::versionMayBeOutdated.
  bool versionMayBeOutdated = false;
};

std::string first(const std::string& name) { return "StripeReader.first." + name; }
std::string next(const std::string& name) { return "StripeReader.next." + name; }
const std::string kLimiterRequests = "ConnectionLimiter.requests";
const std::string kLimiterGrants = "ConnectionLimiter.grants";
const std::string kBlockReaders = "objects.BlockReader";

const std::vector<std::string>& watchedCounters() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all{kLimiterRequests, kLimiterGrants};
    for (const char* name : {"total", "from-parity", "swift-read.attempt", "swift-read.done", "immediate",
                             "reconnect.attempt", "reconnect.done", "connect-timeout-recovery.attempt",
                             "connect-timeout-recovery.done"}) {
      all.push_back(first(name));
      all.push_back(next(name));
    }
    return all;
  }();
  return names;
}

int64_t counter(const std::string& name) {
  return static_cast<int64_t>(UsageStats::getInstance().registerCounter(name).load());
}

// `text` with "{0}" replaced by the first server's address and "{all}" by every server's, in
// ascending order.
std::string withAddresses(std::string text, std::vector<NetworkAddress> servers) {
  auto replace = [&](const std::string& placeholder, const std::string& value) {
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  };
  replace("{0}", servers.front().toString(':'));
  std::sort(servers.begin(), servers.end());
  std::string all;
  for (const NetworkAddress& server : servers) {
    all += (all.empty() ? "" : ", ") + server.toString(':');
  }
  replace("{all}", all);
  return text;
}

const std::vector<Case>& cases() {
  using Ms = milliseconds;
  const auto std3 = std::vector<Location>{{0, standard()}, {1, standard()}, {2, standard()}};
  const auto ec42 = std::vector<Location>{{0, data(4, 0)}, {1, data(4, 1)}, {2, data(4, 2)}, {3, data(4, 3)}, {4, parity(4, 0)}, {5, parity(4, 1)}};
  const auto ec31 = std::vector<Location>{{0, data(3, 0)}, {1, data(3, 1)}, {2, data(3, 2)}, {3, parity(3, 0)}};
  const auto ec3 = std::vector<Location>{ec31.begin(), ec31.begin() + 3};
  using S = Server;
  static const std::vector<Case> all{
      {.name = "StandardCopyOnASilentServerIsRacedByBothStandbyCopies",
       .servers = {S::kSilent, S::kHealthy, S::kHealthy},
       .locations = std3,
       .width = 1,
       .steps = {{Ms(29), {{first("swift-read.attempt"), 0}, {kLimiterRequests, 0}}},
                 {Ms(30), {{first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {kLimiterRequests, 2}}}},
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {kLimiterRequests, 2}, {kLimiterGrants, 2}},
       .readersAfterFirstStripe = 1},
      {.name = "ErasureCodedHealthyStripesComeFromTheDataPartsAlone",
       .servers = {S::kHealthy, S::kHealthy, S::kHealthy, S::kHealthy, S::kHealthy, S::kHealthy},
       .locations = ec42,
       .width = 4,
       .firstStripe = 2,
       .stripes = 2,
       .counts = {{next("total"), 2}},
       .readersAfterFirstStripe = 4,
       .unread = {4, 5}},
      {.name = "ErasureCodedSilentDataServerIsRebuiltFromParityStripeAfterStripe",
       .servers = {S::kHealthy, S::kSilent, S::kHealthy, S::kHealthy, S::kHealthy, S::kHealthy},
       .locations = ec42,
       .width = 4,
       .stripes = 2,
       .steps = {{Ms(29), {{first("swift-read.attempt"), 0}}},
                 {Ms(30), {{first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {kLimiterRequests, 2}}}},
       .counts = {{first("total"), 1}, {next("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {first("from-parity"), 1}, {next("from-parity"), 1}, {kLimiterRequests, 2}, {kLimiterGrants, 2}},
       .readersAfterFirstStripe = 4},
      {.name = "StripeAlreadyBufferedCompletesInTheFirstPass",
       .servers = {S::kHealthy},
       .locations = {{0, standard()}},
       .width = 1,
       .bufferedBeforeRead = true,
       .counts = {{first("total"), 1}, {first("immediate"), 1}},
       .readersAfterFirstStripe = 1},
      {.name = "LimiterOutOfTokensRetriesTheSwiftReadEveryTenthOfTheReadTimeout",
       .servers = {S::kSilent, S::kHealthy},
       .locations = {{0, standard()}, {1, standard()}},
       .width = 1,
       .limiter = {.rate = 1, .burst = 1, .drained = true},
       .steps = {{Ms(29), {{kLimiterRequests, 0}}},
                 {Ms(30), {{kLimiterRequests, 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 0}}},
                 {Ms(32), {{kLimiterRequests, 1}}},
                 {Ms(33), {{kLimiterRequests, 2}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 0}}},
                 {Ms(35), {{kLimiterRequests, 2}}, true},
                 {Ms(36), {{kLimiterRequests, 3}, {first("swift-read.done"), 1}}}},
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {kLimiterRequests, 3}, {kLimiterGrants, 1}},
       .readersAfterFirstStripe = 1},
      {.name = "ReconnectsAfter60ThenAfterTwiceTheLastIntervalUntilTheHardTimeout",
       .servers = {S::kSilent},
       .locations = {{0, standard()}},
       .width = 1,
       .steps = {{Ms(30), {{first("swift-read.attempt"), 0}, {first("reconnect.attempt"), 0}}},
                 {Ms(59), {{first("reconnect.attempt"), 0}, {first("reconnect.done"), 0}}},
                 {Ms(60), {{first("reconnect.attempt"), 1}, {first("reconnect.done"), 1}}},
                 {Ms(179), {{first("reconnect.done"), 1}}},
                 {Ms(180), {{first("reconnect.done"), 2}}},
                 {Ms(419), {{first("reconnect.done"), 2}}},
                 {Ms(420), {{first("reconnect.done"), 3}}},
                 {Ms(899), {{first("reconnect.done"), 3}}},
                 {Ms(900), {{first("reconnect.done"), 4}}},
                 {Ms(1859), {{first("reconnect.done"), 4}}},
                 {Ms(1860), {{first("reconnect.done"), 5}}},
                 {Ms(1999), {{first("reconnect.done"), 5}}},
                 {Ms(2000), {}}},
       .failure = "reading aborted because the following servers did not respond within the hard read "
                  "timeout of 2 seconds: {0}",
       .counts = {{first("total"), 1}, {first("reconnect.attempt"), 1}, {first("reconnect.done"), 5}, {kLimiterRequests, 5}, {kLimiterGrants, 5}},
       .connections = {6}},
      {.name = "HardTimeoutNamesEverySilentServerOnceInAscendingOrder",
       .servers = {S::kSilent, S::kSilent},
       .locations = {{0, standard()}, {1, standard()}},
       .width = 1,
       // The swift read restarts the reconnect interval; a jump of the time over several intervals
       // reconnects once.
       .steps = {{Ms(30), {{first("swift-read.done"), 1}}},
                 {Ms(89), {{first("reconnect.done"), 0}}},
                 {Ms(90), {{first("reconnect.done"), 1}, {kLimiterRequests, 3}}},
                 {Ms(209), {{first("reconnect.done"), 1}}},
                 {Ms(210), {{first("reconnect.done"), 2}, {kLimiterRequests, 5}}},
                 {Ms(1999), {{first("reconnect.done"), 3}}},
                 {Ms(2000), {}}},
       .failure = "reading aborted because the following servers did not respond within the hard read "
                  "timeout of 2 seconds: {all}",
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {first("reconnect.attempt"), 1}, {first("reconnect.done"), 3}, {kLimiterRequests, 7}, {kLimiterGrants, 7}},
       .connections = {4, 4}},
      {.name = "RefusedReconnectIsRetriedAfterATenthOfTheInterval",
       .servers = {S::kSilent},
       .locations = {{0, standard()}},
       .width = 1,
       .limiter = {.rate = 1, .burst = 1, .drained = true},
       .callerTimeout = Ms(100),
       .steps = {{Ms(60), {{first("reconnect.attempt"), 1}, {kLimiterRequests, 1}}},
                 {Ms(65), {{kLimiterRequests, 1}}},
                 {Ms(66), {{kLimiterRequests, 2}, {first("reconnect.done"), 0}}},
                 {Ms(71), {{kLimiterRequests, 2}}, true},
                 {Ms(72), {{kLimiterRequests, 3}, {first("reconnect.done"), 1}}},
                 {Ms(100), {}}},
       .failure = "timeout while reading stripe; the following servers did not respond: {0}",
       .counts = {{first("total"), 1}, {first("reconnect.attempt"), 1}, {first("reconnect.done"), 1}, {kLimiterRequests, 3}, {kLimiterGrants, 1}},
       .connections = {2}},
      {.name = "ConnectThatNeverCompletesGetsOneFreshConnectionThenTheServerIsMarkedFailed",
       .servers = {S::kNeverAccept},
       .locations = {{0, standard()}},
       .width = 1,
       .callerTimeout = Ms(50),
       .steps = {{Ms(10), {{first("connect-timeout-recovery.attempt"), 0}}},
                 {Ms(11), {{first("connect-timeout-recovery.attempt"), 1}, {first("connect-timeout-recovery.done"), 1}}},
                 {Ms(21), {{first("connect-timeout-recovery.attempt"), 1}}, false, false},
                 {Ms(22), {{first("connect-timeout-recovery.attempt"), 1}}, false, true},
                 {Ms(50), {}}},
       .failure = "timeout while reading stripe; the following servers did not respond: {0}",
       .counts = {{first("total"), 1}, {first("connect-timeout-recovery.attempt"), 1}, {first("connect-timeout-recovery.done"), 1}, {kLimiterRequests, 1}, {kLimiterGrants, 1}}},
      {.name = "ConnectThatNeverCompletesIsRacedByTheStandbyCopy",
       .servers = {S::kNeverAccept, S::kHealthy},
       .locations = {{0, standard()}, {1, standard()}},
       .width = 1,
       .steps = {{Ms(10), {{first("connect-timeout-recovery.attempt"), 0}, {first("swift-read.attempt"), 0}}},
                 {Ms(11), {{first("connect-timeout-recovery.done"), 1}, {first("swift-read.done"), 1}}}},
       .counts = {{first("total"), 1}, {first("connect-timeout-recovery.attempt"), 1}, {first("connect-timeout-recovery.done"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {kLimiterRequests, 2}, {kLimiterGrants, 2}},
       .readersAfterFirstStripe = 1},
      {.name = "ThreeDataPartsWithoutParityFailAtTheFirstError",
       .servers = {S::kNoChunk, S::kHealthy, S::kHealthy},
       .locations = ec3,
       .width = 3,
       .failure = "cannot read stripe - too many errors to complete\n  caused by: error while receiving data "
                  "from {0}\n  caused by: Status '...",
       .counts = {{first("total"), 1}}},
      {.name = "ThreeDataPartsWithStandbyParityAreRebuiltAfterTheFirstError",
       .servers = {S::kNoChunk, S::kHealthy, S::kHealthy, S::kHealthy},
       .locations = ec31,
       .width = 3,
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {first("from-parity"), 1}, {kLimiterRequests, 1}, {kLimiterGrants, 1}},
       .readersAfterFirstStripe = 3,
       .warning = "Exception while reading stripe: error while receiving data from {0}\n  caused by: Status '"},
      {.name = "RefusedConnectOfADataPartIsReplacedByTheStandbyParity",
       .servers = {S::kRefuse, S::kHealthy, S::kHealthy, S::kHealthy},
       .locations = ec31,
       .width = 3,
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {first("from-parity"), 1}, {kLimiterRequests, 1}, {kLimiterGrants, 1}},
       .readersAfterFirstStripe = 3,
       .warning = "Exception while reading stripe: error signaled while polling on {0}"},
      {.name = "ThreeDataPartsWithStandbyParityAndAnEmptyLimiterFailAtTheFirstError",
       .servers = {S::kNoChunk, S::kHealthy, S::kHealthy, S::kHealthy},
       .locations = ec31,
       .width = 3,
       .limiter = {.rate = 0, .burst = 0},
       .failure = "cannot read stripe - too many errors to complete\n  caused by: error while receiving data "
                  "from {0}\n  caused by: Status '...",
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 0}, {kLimiterRequests, 1}, {kLimiterGrants, 0}},
       .unread = {3}},
      // A writer's version is its lock's: a copy without it lags, and another copy serves the part.
      {.name = "ACopyRefusingTheCurrentVersionIsReplacedByTheStandbyCopy",
       .servers = {S::kNextVersion, S::kHealthy},
       .locations = {{0, standard()}, {1, standard()}},
       .width = 1,
       .counts = {{first("total"), 1}, {first("swift-read.attempt"), 1}, {first("swift-read.done"), 1}, {kLimiterRequests, 1}, {kLimiterGrants, 1}},
       .readersAfterFirstStripe = 1,
       .warning = "Exception while reading stripe: error while receiving data from {0}\n  caused by: Status 'Wrong "
                  "chunk version' sent by chunkserver"},
      // A reader's version may be one the chunk has moved on from: no other copy, and no parity, may
      // stand in at it, since a server that missed the move would serve its old bytes.
      {.name = "ACopyRefusingAVersionThatMayBeOutdatedEndsTheRead",
       .servers = {S::kNextVersion, S::kHealthy},
       .locations = {{0, standard()}, {1, standard()}},
       .width = 1,
       .failure = "cannot read stripe - chunk #6491657387877859523 version 7 is refused by {0}\n  caused by: error "
                  "while receiving data from {0}\n  caused by: Status 'Wrong chunk version' sent by chunkserver",
       .counts = {{first("total"), 1}},
       .unread = {1},
       .versionMayBeOutdated = true},
      {.name = "ADataPartRefusingAVersionThatMayBeOutdatedEndsTheReadWithoutParity",
       .servers = {S::kNextVersion, S::kHealthy, S::kHealthy, S::kHealthy, S::kHealthy, S::kHealthy},
       .locations = ec42,
       .width = 4,
       .failure = "cannot read stripe - chunk #6491657387877859523 version 7 is refused by {0}\n  caused by: error "
                  "while receiving data from {0}\n  caused by: Status 'Wrong chunk version' sent by chunkserver",
       .counts = {{first("total"), 1}},
       .unread = {4, 5},
       .versionMayBeOutdated = true},
  };
  return all;
}

// The test chunkservers of one case, all holding one chunk (but those told not to).
class Chunkservers {
 public:
  Chunkservers(const std::vector<Server>& kinds, uint8_t width, uint32_t stripes)
      : contents_(testbed::ChunkContents::generated(width * stripes * kQarBlockSize - 1000, kChunkId ^ width)) {
    for (Server kind : kinds) {
      auto server = std::make_unique<testbed::TestChunkserver>();
      if (kind == Server::kNextVersion) {
        server->store().put(kChunkId, kChunkVersion + 1, contents_);
      } else if (kind != Server::kNoChunk) {
        server->store().put(kChunkId, kChunkVersion, contents_);
      }
      if (kind == Server::kSilent) {
        server->addFault(testbed::ChunkFault::silent(), nullptr, testbed::FaultScript::kForever);
      }
      server->start();
      if (kind == Server::kNeverAccept) {
        server->setListenMode(testbed::ListenMode::kNeverAccept);
      }
      servers_.push_back(std::move(server));
      ports_.push_back(servers_.back()->port());
      if (kind == Server::kRefuse) {
        // A port bound without a listener refuses connects, and stays ours: another test cannot
        // start a server on it meanwhile, as it could on a closed listener's port.
        refusing_.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(refusing_.back(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(refusing_.back(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
          throw std::runtime_error("cannot bind a refusing port");
        }
        ports_.back() = ntohs(address.sin_port);
      }
    }
  }
  ~Chunkservers() {
    for (auto& server : servers_) {
      server->stop();
    }
    for (int fd : refusing_) {
      ::close(fd);
    }
  }

  testbed::TestChunkserver& operator[](size_t i) { return *servers_[i]; }
  NetworkAddress address(size_t i) const { return NetworkAddress(testbed::TestChunkserver::kIp, ports_[i]); }
  const uint8_t* chunkBlock(uint32_t b) const { return contents_->bytes() + size_t(b) * kQarBlockSize; }

 private:
  std::shared_ptr<const testbed::ChunkContents> contents_;
  std::vector<std::unique_ptr<testbed::TestChunkserver>> servers_;
  std::vector<uint16_t> ports_;
  std::vector<int> refusing_;
};

struct Outcome {
  std::vector<Stripe> stripes;
  std::string failure;
  QarStatus status = kOk;
  int64_t readersAfterFirstStripe = -1;
};

class StripeReaderTest : public ::testing::TestWithParam<Case> {
 protected:
  Counts changes() const {
    Counts now;
    for (const std::string& name : watchedCounters()) {
      now[name] = counter(name) - before_.at(name);
    }
    return now;
  }
  bool reached(const Counts& wanted) const {
    Counts now = changes();
    for (const auto& [name, value] : wanted) {
      if (now.at(name) < value) {
        return false;
      }
    }
    return true;
  }

  Counts before_;
};

TEST_P(StripeReaderTest, ReadsEveryStripeOrFailsAsThePartSays) {
  const Case& c = GetParam();
  Chunkservers servers(c.servers, c.width, c.firstStripe + c.stripes);
  std::vector<NetworkAddress> addresses;
  for (size_t i = 0; i < c.servers.size(); ++i) {
    addresses.push_back(servers.address(i));
  }

  // The reader's own chunkserver connections: a fresh table, and the limiter on a clock of its own.
  ManualClock limiterClock;
  transport_test::TestChunkserverConnections connections(c.limiter.rate, c.limiter.burst, limiterClock);
  if (c.limiter.drained) {
    ASSERT_TRUE(connections.connections.limiter().canCreateExtraConnections(c.limiter.burst));
  }
  CountingClock clock;
  auto log = std::make_shared<std::ostringstream>();
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kWarning, TimePrecision::kSeconds));

  ChunkInfo chunk{kChunkId, kChunkVersion, {}};
  for (const Location& location : c.locations) {
    chunk.locations.emplace_back(servers.address(location.server), location.part);
  }
  for (const std::string& name : watchedCounters()) {
    before_[name] = counter(name);
  }
  const int64_t readersBefore = counter(kBlockReaders);

  read_test::TestReadResources shared;
  const ReadResources resources{shared.blocks, connections.connections, &shared.checkReadCrc};
  StripeReader::Options options;
  options.versionMayBeOutdated = c.versionMayBeOutdated;
  auto reader = std::make_unique<StripeReader>(chunk, options, resources, clock);
  reader->enqueueStripeRequests(c.firstStripe, c.stripes);
  if (c.bufferedBeforeRead) {
    reader->sendStripeRequests(Timeout(std::chrono::seconds(10), clock));
    ASSERT_TRUE(servers[0].waitForServed(1, test_deadline::kPatience));
  }
  auto running = std::async(std::launch::async, [&] {
    Outcome outcome;
    struct Through {
      CountingClock& clock;
      ~Through() { clock.readerFinished(); }
    } through{clock};
    try {
      Timeout timeout(c.callerTimeout, clock);
      for (uint32_t s = 0; s < c.stripes; ++s) {
        outcome.stripes.push_back(reader->readNextStripe(timeout));
        if (s == 0) {
          outcome.readersAfterFirstStripe = counter(kBlockReaders) - readersBefore;
        }
      }
    } catch (const Exception& e) {
      outcome.failure = e.what();
      outcome.status = e.status();
    }
    return outcome;
  });
  // An assertion that ends the test early must not leave the reader waiting, in the future's
  // destructor, for a time nobody moves the clock to.
  struct ReaderEnd {
    CountingClock& clock;
    ~ReaderEnd() { clock.advance(std::chrono::hours(1)); }
  } readerEnd{clock};
  // A hundred readings of the clock span several passes of the reader over it (a pass reads it six
  // to forty times). Each pass waits, in real time, as long as the clock says is left until the
  // reader's next deadline: settling is quick right before a deadline, which is where a step checks
  // that nothing has happened yet.
  auto settle = [&](uint64_t reads = 100) {
    const uint64_t target = clock.reads() + reads;
    return clock.waitForReader([&] { return clock.reads() >= target; });
  };

  // The reader's first passes at the start time: its connects complete before the time moves.
  ASSERT_TRUE(settle());
  Counts expected;
  for (const Step& step : c.steps) {
    SCOPED_TRACE("at " + std::to_string(step.at.count()) + " ms");
    if (step.refillLimiter) {
      limiterClock.advance(std::chrono::seconds(1));
    }
    clock.advanceTo(step.at);
    ASSERT_TRUE(clock.waitForReader([&] { return reached(step.counts); }));
    // A step that expects a change has seen it happen; one that expects none must see the reader
    // pass over the new time first.
    bool quiet = true;
    for (const auto& [name, value] : step.counts) {
      quiet = quiet && expected[name] == value;
      expected[name] = value;
    }
    if (quiet) {
      ASSERT_TRUE(settle());
    }
    Counts now = changes();
    for (const auto& [name, value] : step.counts) {
      EXPECT_EQ(now.at(name), value) << name;
    }
    if (step.firstServerFailed) {
      ServerStatsEntry& entry = connections.connections.statistics().getEntry(servers.address(0));
      std::lock_guard<std::mutex> lock(entry.mutex);
      EXPECT_EQ(entry.failed, *step.firstServerFailed);
    }
    // The counters of a change move before the reader has finished its pass: it may still read the
    // time to plan its next attempt, which must be this step's time, not the next one's. A few
    // readings end that pass.
    if (!quiet) {
      ASSERT_TRUE(settle(8));
    }
  }
  ASSERT_TRUE(test_deadline::isReadyInTime(running));
  Outcome outcome = running.get();
  reader->endSession();
  reader.reset();

  if (c.failure.empty()) {
    EXPECT_EQ(outcome.failure, "");
    ASSERT_EQ(outcome.stripes.size(), c.stripes);
  } else {
    std::string expected = withAddresses(c.failure, addresses);
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_TRUE(outcome.failure.starts_with(expected)) << outcome.failure;
    } else {
      EXPECT_EQ(outcome.failure, expected);
    }
    EXPECT_EQ(outcome.status, kIoError);
  }
  for (uint32_t s = 0; s < outcome.stripes.size(); ++s) {
    const Stripe& stripe = outcome.stripes[s];
    ASSERT_EQ(stripe.size(), c.width) << "stripe " << s;
    for (uint32_t k = 0; k < c.width; ++k) {
      const uint32_t block = (c.firstStripe + s) * c.width + k;
      EXPECT_EQ(stripe[k].chunkIndex, 0u);
      EXPECT_EQ(stripe[k].blockIndex, block);
      ASSERT_EQ(stripe[k].size(), kQarBlockSize);
      EXPECT_EQ(0, std::memcmp(stripe[k].data(), servers.chunkBlock(block), kQarBlockSize))
          << "block " << block << " differs from the chunkservers' copy";
    }
  }

  Counts now = changes();
  for (const std::string& name : watchedCounters()) {
    const auto wanted = c.counts.find(name);
    // Whether a later stripe had arrived whole before it was asked for is the network's choice.
    if (name == next("immediate") && wanted == c.counts.end()) {
      continue;
    }
    EXPECT_EQ(now.at(name), wanted == c.counts.end() ? 0 : wanted->second) << name;
  }
  if (c.readersAfterFirstStripe >= 0) {
    EXPECT_EQ(outcome.readersAfterFirstStripe, c.readersAfterFirstStripe);
  }
  for (int server : c.unread) {
    EXPECT_TRUE(servers[server].reads().empty()) << "server " << server;
  }
  for (size_t server = 0; server < c.connections.size(); ++server) {
    // The last connects may reach the server's accepting thread after the reader is gone.
    EXPECT_TRUE(servers[server].server().waitForAcceptedLinks(c.connections[server], test_deadline::kPatience));
    EXPECT_EQ(servers[server].server().links().size(), size_t(c.connections[server])) << "server " << server;
  }
  const std::string warnings = log->str();
  if (c.warning.empty()) {
    EXPECT_EQ(warnings.find("Exception while reading stripe"), std::string::npos) << warnings;
  } else {
    EXPECT_NE(warnings.find(withAddresses(c.warning, addresses)), std::string::npos) << warnings;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StripeReaderTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Each chunk, and each read stream of a chunk, gets a reader of its own: what one reader learnt of a
// server that is down must spare the next ones its connect and the swift read that replaces it,
// while a server that merely lacks the chunk stays a candidate.
struct NextReaderCase {
  std::string name;
  Server firstServer;
  bool markedFailed;
  // Limiter requests and swift reads of the second reader.
  int64_t secondReaderRequests;
};

class StripeReaderNextReaderTest : public ::testing::TestWithParam<NextReaderCase> {};

TEST_P(StripeReaderNextReaderTest, LearnsFromTheFailuresOfTheReaderBefore) {
  const NextReaderCase& c = GetParam();
  Chunkservers servers({c.firstServer, Server::kHealthy, Server::kHealthy, Server::kHealthy}, 3, 1);
  ChunkInfo chunk{kChunkId, kChunkVersion, {}};
  for (const Location& location : {Location{0, data(3, 0)}, Location{1, data(3, 1)}, Location{2, data(3, 2)},
                                   Location{3, parity(3, 0)}}) {
    chunk.locations.emplace_back(servers.address(location.server), location.part);
  }
  ManualClock limiterClock;
  transport_test::TestChunkserverConnections connections(1000, 1000, limiterClock);
  ManualClock clock;
  read_test::TestReadResources shared;
  const ReadResources resources{shared.blocks, connections.connections, &shared.checkReadCrc};

  // One stripe through a fresh reader; the counters' changes over it.
  auto readOnce = [&] {
    const Counts before{{kLimiterRequests, counter(kLimiterRequests)},
                        {first("swift-read.attempt"), counter(first("swift-read.attempt"))},
                        {first("from-parity"), counter(first("from-parity"))}};
    auto reading = std::async(std::launch::async, [&] {
      StripeReader reader(chunk, StripeReader::Options{}, resources, clock);
      reader.enqueueStripeRequests(0, 1);
      Stripe stripe = reader.readNextStripe(Timeout(std::chrono::seconds(10), clock));
      reader.endSession();
      return stripe;
    });
    EXPECT_TRUE(test_deadline::isReadyInTime(reading));
    const Stripe stripe = reading.get();
    EXPECT_EQ(stripe.size(), 3u);
    for (uint32_t k = 0; k < stripe.size(); ++k) {
      EXPECT_EQ(0, std::memcmp(stripe[k].data(), servers.chunkBlock(k), kQarBlockSize)) << "block " << k;
    }
    Counts changes;
    for (const auto& [name, value] : before) {
      changes[name] = counter(name) - value;
    }
    return changes;
  };

  EXPECT_EQ(readOnce(), (Counts{{kLimiterRequests, 1}, {first("swift-read.attempt"), 1}, {first("from-parity"), 1}}));
  {
    ServerStatsEntry& entry = connections.connections.statistics().getEntry(servers.address(0));
    std::lock_guard<std::mutex> lock(entry.mutex);
    EXPECT_EQ(entry.failed, c.markedFailed);
  }
  EXPECT_EQ(readOnce(), (Counts{{kLimiterRequests, c.secondReaderRequests},
                                {first("swift-read.attempt"), c.secondReaderRequests},
                                {first("from-parity"), 1}}));
  EXPECT_FALSE(servers[3].reads().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripeReaderNextReaderTest,
    ::testing::Values(NextReaderCase{"RefusedConnectKeepsTheNextReaderOffTheServer", Server::kRefuse, true, 0},
                      NextReaderCase{"ErrorStatusOnAnEstablishedLinkLeavesTheServerChosen", Server::kNoChunk, false, 1}),
    [](const ::testing::TestParamInfo<NextReaderCase>& info) { return info.param.name; });

// Read-family system calls (read, readv, pread...) of the calling thread so far; nullopt where the
// kernel does not tell. recv and recvmsg are not counted by the kernel: the readers here use readv.
std::optional<uint64_t> readCallsOfThisThread() {
  std::ifstream in("/proc/thread-self/io");
  for (std::string name; in >> name;) {
    uint64_t value = 0;
    if (!(in >> value)) break;
    if (name == "syscr:") return value;
  }
  return std::nullopt;
}

// A stripe asked for right before it is read, as a random reader's is, cannot have arrived yet:
// the reader waits for it in the poll instead of first trying its socket with a read that can only
// fail. An answer that arrives in one piece (an error status) then takes a single read; a server
// that closes the connection while the reader waits fails the read, it does not hang it. A stripe
// asked for earlier is still looked for before any poll (StripeAlreadyBufferedCompletesInTheFirstPass).
TEST(StripeReaderFreshRequestTest, IsWaitedForWithoutAReadThatCanOnlyFail) {
  const struct {
    const char* name;
    testbed::ChunkFault fault;
    const char* failure;
    std::optional<uint64_t> reads;  // of the failed stripe
  } rows[] = {
      {"error status", testbed::ChunkFault::statusInsteadOfBlock(static_cast<uint8_t>(QarStatus::kNoSuchChunk)),
       "Status '", 1},
      {"closed mid-block", testbed::ChunkFault::closeMidBlock(), "too many errors to complete", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Chunkservers servers({Server::kHealthy}, 1, 2);
    servers[0].addFault(row.fault, testbed::onBlock(1));
    ManualClock limiterClock;
    transport_test::TestChunkserverConnections connections(1000, 1000, limiterClock);
    ManualClock clock;
    read_test::TestReadResources shared;
    const ReadResources resources{shared.blocks, connections.connections, &shared.checkReadCrc};
    StripeReader reader(ChunkInfo{kChunkId, kChunkVersion, {{servers.address(0), standard()}}},
                        StripeReader::Options{}, resources, clock);
    struct Result {
      bool firstRead = false;
      std::string failure;
      std::optional<uint64_t> before, after;
      // What one look at the count adds to it: its own read of the kernel's file.
      std::optional<uint64_t> lookCost;
    };
    auto running = std::async(std::launch::async, [&] {
      Result result;
      Timeout timeout(std::chrono::seconds(10), clock);
      try {
        // The first stripe sets the connection up.
        reader.enqueueStripeRequests(0, 1);
        Stripe stripe = reader.readNextStripe(timeout);
        result.firstRead =
            stripe.size() == 1 && std::memcmp(stripe[0].data(), servers.chunkBlock(0), kQarBlockSize) == 0;
        reader.enqueueStripeRequests(1, 1);
        const std::optional<uint64_t> look = readCallsOfThisThread();
        result.before = readCallsOfThisThread();
        if (look && result.before) result.lookCost = *result.before - *look;
        reader.readNextStripe(timeout);
      } catch (const Exception& e) {
        result.failure = e.what();
      }
      result.after = readCallsOfThisThread();
      return result;
    });
    // A reader that never gets its answer would wait for a time nobody moves the clock to.
    struct ReaderEnd {
      ManualClock& clock;
      ~ReaderEnd() { clock.advance(std::chrono::hours(1)); }
    } readerEnd{clock};
    ASSERT_TRUE(test_deadline::isReadyInTime(running));
    const Result result = running.get();
    reader.endSession();
    EXPECT_TRUE(result.firstRead);
    EXPECT_NE(result.failure.find(row.failure), std::string::npos) << result.failure;
    if (!row.reads) continue;
    ASSERT_TRUE(result.lookCost && result.after) << "the kernel does not count the thread's reads";
    EXPECT_EQ(*result.after - *result.before - *result.lookCost, *row.reads);
  }
}

}  // namespace
}  // namespace qar
