// A MetadataService on a session with a test master whose model pushes change notifications, with a
// fake data service, a recording replay log, an in-memory change log and a manual clock.
#ifndef QAR_TESTS_INTEGRATION_METADATA_SERVICE_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_METADATA_SERVICE_FIXTURE_H_

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "integration/captured_log.h"
#include "integration/master_client_fixture.h"
#include "integration/metadata_service_test_support.h"
#include "master/master_exceptions.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_service.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/master/change_notifier.h"
#include "testbed/master/operation_table.h"

namespace qar {

namespace metadata_service_test {

using namespace std::chrono_literals;
using namespace master_client_test;

// Returns the bounds a test chose and records what the service asked of it.
class FakeDataService : public DataServiceInterface {
 public:
  FileLengthLowerBounds getFileLengthLowerBounds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return bounds_;
  }
  // Both calls are recorded in one sequence, a marked time as a time given.
  void disableMtimeUpdatesOnWriteback(uint32_t inode) override { record(inode, /*timeGiven=*/false); }
  void markMtimeGiven(uint32_t inode) override { record(inode, /*timeGiven=*/true); }
  void record(uint32_t inode, bool timeGiven) {
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disabled_.push_back(inode);
      timesGiven_.push_back(timeGiven);
      hook = onDisable_;
    }
    if (hook) hook(inode);
  }

  void setBounds(FileLengthLowerBounds bounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    bounds_ = std::move(bounds);
  }
  void setOnDisable(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onDisable_ = std::move(hook);
  }
  std::vector<uint32_t> disabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disabled_;
  }
  // Whether each of those calls said that the caller gave a time of its own.
  std::vector<bool> timesGiven() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timesGiven_;
  }

 private:
  mutable std::mutex mutex_;
  FileLengthLowerBounds bounds_;
  std::vector<uint32_t> disabled_;
  std::vector<bool> timesGiven_;
  std::function<void(uint32_t)> onDisable_;
};

struct ReplayRecord {
  std::string operation;
  std::string parameters;
  std::string result;
  bool operator==(const ReplayRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ReplayRecord& r) {
  return out << r.operation << "(" << r.parameters << ") -> " << r.result;
}

// Collects the notifications handed to the consumer; waits for them with a deadline.
class RecordingConsumer {
 public:
  void operator()(const MetadataService::Notification& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(n);
    changed_.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  std::vector<MetadataService::Notification> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MetadataService::Notification> received_;
};

inline uint64_t counterValue(const std::string& name) {
  return UsageStats::getInstance().registerCounter(name).load();
}

// The product's defaults of the options the service reads.
inline void applyMetadataDefaults(Configuration& c) {
  c.fileAttributesCacheTimeout = 30s;
  c.negativeLookupCacheTimeout = 10s;
  c.symlinkCacheTimeout = std::chrono::minutes(10);
  c.statfsCacheTimeout = 2s;
  c.xattrCacheTimeout = 2s;
  c.decomposePaths = true;
  c.autocacheAppleDouble = true;
  c.metawatchEnabled = true;
  c.metawatchEvents = 0x43;
  c.metawatchRepeatDelay = 1200ms;
  c.showQuota = true;
  c.showProjectQuota = true;
  c.clientSymlinks = FollowSymlinksMode::kServerDefault;
}

class MetadataServiceFixture : public MasterClientFixture {
 protected:
  void TearDown() override {
    destroyService();
    MasterClientFixture::TearDown();
  }

  void destroyService() {
    rootSubscription_.reset();
    destroyMovingTheClock(service_, clock_, 1200ms);
  }

  // A master whose notifications watch its model, and a published configuration for it.
  void startWatchedMaster(const std::function<void(Configuration&)>& tune = {},
                          TestbedVersion version = kTestbedProtocolVersion) {
    TestMasterOptions options;
    options.version = version;
    options.heartbeatPeriod = 500ms;
    options.clock = masterClock_;
    master_ = std::make_unique<TestMaster>(options);
    handlers_ = installMetadataHandlers(*master_);
    master_->start();
    auto configuration = makeConfiguration(master_->port());
    applyMetadataDefaults(*configuration);
    if (tune) tune(*configuration);
    adopt(std::move(configuration));
  }

  // A client whose session is not started yet.
  MasterClient& newClient() {
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    return *clients_.back();
  }

  void makeService(MasterClient& client) {
    changes_.enableInMemoryOplog();
    replayLog_.setSink([this](const std::string& operation, const std::string& parameters,
                              const std::string& result) {
      std::lock_guard<std::mutex> lock(recordsMutex_);
      records_.push_back({operation, parameters, result});
    });
    service_ = std::make_unique<MetadataService>(data_, client, replayLog_, changes_, metadataServiceOptions(*configuration_), clock_);
  }

  // The usual start: a master, a session and the service on it, subscribed for the root after each
  // registration as the mount subscribes it, but for no event: the model's changes stay unnoticed
  // unless a test sends a notice itself. Without the subscription listings answer no absent name.
  void startService(const std::function<void(Configuration&)>& tune = {},
                    TestbedVersion version = kTestbedProtocolVersion) {
    startWatchedMaster(tune, version);
    client_ = &newClient();
    makeService(*client_);
    rootSubscription_.emplace(service_->addPostRegisterRoutine([this](Socket& socket, QarVersion master) {
      if (configuration_->metawatchEnabled && master >= kFirstVersionWithMetadataChangeNotifications) {
        service_->subscribeForChangesInRoot(socket, 0, 0x09);
      }
    }));
    client_->initializeSession();
  }

  // Makes every missing directory of `path` and the entry itself (type 'f', 'd', ...) in the model
  // as another client would; returns its inode.
  uint32_t make(const std::string& path, uint8_t type = 'f', uint64_t length = 0) {
    uint32_t parent = 1;
    size_t position = 1;
    uint32_t inode = 0;
    while (position <= path.size()) {
      size_t end = path.find('/', position);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(position, end - position);
      const bool last = end == path.size();
      if (ns().lookup(parent, name, false, inode) != ns_status::kOk) {
        EXPECT_EQ(ns().create(parent, name, last ? type : 'd', last && type != 'd' ? 0644 : 0755, 0, 0, inode),
                  ns_status::kOk)
            << path;
      }
      parent = inode;
      position = end + 1;
    }
    if (length != 0) {
      uint32_t lockId = 0;
      uint64_t oldLength = 0;
      ns().truncate(inode, length, oldLength, lockId);
      ns().truncateEnd(inode, length, lockId);
    }
    return inode;
  }

  // Stops the master and waits until the client knows it has no session: a request already on its
  // way when the link broke fails otherwise (a lost reply), so a path never cached is looked up until
  // the lookup fails for want of a session.
  void loseMaster() {
    master_->stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        service_->getattr(kCaller, "/.probe");
      } catch (const MasterConnectionException&) {
        return;
      } catch (const MasterClientException&) {
      }
    }
    ADD_FAILURE() << "the client did not notice that the master is gone";
  }

  size_t requests(uint32_t type) const { return master_->log().count(type); }

  // How many lookups of the master a getattr of `path` costs (the result or the failure is ignored).
  size_t lookupsFor(const std::string& path) {
    const size_t before = requests(testbed::op::kLookupPath);
    try {
      service_->getattr(kCaller, path);
    } catch (const QarError&) {
    }
    return requests(testbed::op::kLookupPath) - before;
  }

  std::vector<ReplayRecord> records() {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return records_;
  }
  void clearRecords() {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    records_.clear();
  }

  ManualClock clock_;
  // What times the next master's delayed replies and heartbeats.
  Clock* masterClock_ = &realClock();
  FakeDataService data_;
  ReplayLog replayLog_;
  Oplog<char> changes_{16 * 1024 * 1024};
  std::mutex recordsMutex_;
  std::vector<ReplayRecord> records_;
  std::unique_ptr<MetadataService> service_;
  // Gone before the service.
  std::optional<ElementEraserGuard<MasterConnection::RoutineList>> rootSubscription_;
};

}  // namespace metadata_service_test

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_METADATA_SERVICE_FIXTURE_H_
