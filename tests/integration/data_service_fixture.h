// A data service on a MasterClient whose test master hands out 1 MiB chunks on test chunkservers;
// the fixed pauses of the service are shortened so that tests run quickly.
#ifndef QAR_TESTS_INTEGRATION_DATA_SERVICE_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_DATA_SERVICE_FIXTURE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/data_environment.h"
#include "data/data_service.h"
#include "data/data_service_implementation.h"
#include "diagnostics/replay_log.h"
#include "integration/write_cache_fixture.h"

namespace qar {
namespace data_service_test {

using namespace write_cache_test;
using master_client_test::kCaller;
using master_client_test::kGid;
using master_client_test::kUid;
using master_client_test::newStyleReply;
using master_client_test::statusThrownBy;

// The paths given to a file-change callback, in order.
struct Notified {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> paths;

  void add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    paths.push_back(path);
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return paths.size() >= n; });
  }
};

class DataServiceFixture : public WriteCacheFixture {
 protected:
  void TearDown() override {
    service_.reset();
    WriteCacheFixture::TearDown();
  }

  static DataService::Options serviceOptions() {
    DataService::Options o;
    o.writeCache = options();
    o.requestTimeout = 5s;
    o.stripePrefetchThreads = 1;
    o.masterRetryPause = 20ms;
    o.truncateRetryPause = 5ms;
    o.readRetryPause = 10ms;
    o.maintenancePeriod = 30ms;
    o.closedFilesInterval = std::chrono::hours(1);
    // The readers' own defaults (the test master's configuration leaves their fields zero), with
    // quick chunkserver time-outs.
    o.qarReader = FileReaderQar::Options();
    o.qarReader.requestTimeout = 5s;
    o.qarReader.stripeReader.connectTimeout = 200ms;
    o.qarReader.stripeReader.readTimeout = 100ms;
    o.qarReader.stripeReader.hardReadTimeout = 2s;
    o.maxReadWindow = o.qarReader.readWindow.maximum;
    o.chunkPrefetch.qarReader = o.qarReader;
    return o;
  }

  // Options of a service on `clock` whose reads give up only at their own deadline, `timeout`: a
  // silent chunkserver holds a stripe read until then, with no hard read time-out of its own.
  static DataService::Options clockedOptions(Clock& clock, std::chrono::seconds timeout) {
    DataService::Options o = serviceOptions();
    o.clock = &clock;
    o.requestTimeout = timeout;
    o.qarReader.requestTimeout = timeout;
    o.qarReader.stripeReader.hardReadTimeout = std::chrono::minutes(10);
    o.chunkPrefetch.qarReader = o.qarReader;
    return o;
  }

  // Makes the services made next ask a master session that runs on `clock`, whose requests wait up
  // to `requestTimeout`; it ends with the other sessions, so the clock must outlive the fixture's
  // TearDown.
  void connectOnClock(Clock& clock, std::chrono::seconds requestTimeout) {
    MasterClient::Options o = clientOptions();
    o.connection.clock = &clock;
    o.connection.login.requestTimeout = requestTimeout;
    clients_.push_back(std::make_unique<MasterClient>([] {}, o));
    clients_.back()->initializeSession();
    client_ = clients_.back().get();
  }

  DataService& makeService(const DataService::Options& o = serviceOptions()) {
    service_ = std::make_unique<DataService>(*client_, replayLog_, LockSemantics::kPosix, environment_, o);
    return *service_;
  }

  // A new file "/<name>", opened for reading with `service`.
  struct OpenedFile {
    uint32_t inode;
    uint64_t descriptor;
  };
  OpenedFile openNewFile(DataService& service, const std::string& name) {
    const uint32_t inode = createFile(name);
    return {inode, service.open(kCaller, inode, "/" + name, 1, SharingInfo()).descriptor};
  }

  // The message of the exception `f` throws ("" and a failure when it throws none).
  template <class F>
  static std::string errorOf(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    } catch (const QarError& e) {
      return "QarError " + std::to_string(static_cast<int>(e.status()));
    }
    ADD_FAILURE() << "nothing thrown";
    return "";
  }

  ReplayLog replayLog_;
  // The service's pools, workers and S3 clients, over the test client's chunkserver connections.
  DataEnvironment environment_{resources_.read.connections, &resources_.read.checkReadCrc, realClock()};
  std::unique_ptr<DataService> service_;
};

}  // namespace data_service_test
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_DATA_SERVICE_FIXTURE_H_
