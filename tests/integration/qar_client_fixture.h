// A QarClient on a test master that hands out 1 MiB chunks on test chunkservers, with the FUSE
// client's configuration record made for it and the data service's pauses shortened.
#ifndef QAR_TESTS_INTEGRATION_QAR_CLIENT_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_QAR_CLIENT_FIXTURE_H_

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/data_service_fixture.h"
#include "integration/metadata_service_test_support.h"
#include "mount/client_options.h"
#include "mount/qar_client.h"
#include "mount/unix_configuration.h"

namespace qar {
namespace qar_client_test {

using namespace data_service_test;
using master_client_test::kCaller;
using master_client_test::kGid;
using master_client_test::kUid;

constexpr uint32_t kFakeUid = 4321;
constexpr uint32_t kFakeGid = 8765;

// The product's defaults of the options the client and its services read, on `port`.
inline std::unique_ptr<UnixConfiguration> makeUnixConfiguration(uint16_t port) {
  auto c = std::make_unique<UnixConfiguration>();
  master_client_test::fillConfiguration(*c, port);
  useProductCacheLifetimes(*c);
  c->autocacheAppleDouble = true;
  c->metawatchEnabled = true;
  c->metawatchEvents = 0x43;
  c->showQuota = true;
  c->showProjectQuota = true;
  c->directorySizeSummary = true;
  c->fakeUid = kFakeUid;
  c->fakeGid = kFakeGid;
  c->autolockSuffixes = {".fcpbundle/.lock"};
  c->fragmentSize = DataAmount(4096);
  c->blockSize = DataAmount(65536);
  c->fileLockTimeout = 5s;
  return c;
}

class QarClientFixture : public DataServiceFixture {
 protected:
  void TearDown() override {
    qarClient_.reset();
    DataServiceFixture::TearDown();
  }

  // Makes the FUSE client's record for the running master, changed by `tune`, the one the next
  // client is built from. Every record made stays alive until the fixture ends.
  UnixConfiguration& configure(const std::function<void(UnixConfiguration&)>& tune = {}) {
    auto c = makeUnixConfiguration(master_->port());
    if (tune) tune(*c);
    configuration_ = c.get();
    unixRecords_.push_back(std::move(c));
    return *configuration_;
  }

  QarServices::Options servicesOptions() {
    QarServices::Options o = qarServicesOptions(*configuration_);
    o.master.connection.timing = connectionOptions().timing;
    o.data = serviceOptions();
    return o;
  }

  // A client on the latest record (the product's defaults unless configure() was called).
  QarClient& makeClient() {
    if (configuration_ == nullptr) configure();
    qarClient_ = std::make_unique<QarClient>([] {}, servicesOptions(), KernelCacheTimeouts{});
    return *qarClient_;
  }

  // The registration close forms (4400 version 2) the master received.
  static size_t closeFormsIn(const std::vector<LoggedPacket>& packets) {
    size_t n = 0;
    for (const LoggedPacket& p : packets) n += p.packet.type == 4400 && p.packet.packetVersion() == 2;
    return n;
  }
  size_t closeForms() const { return closeFormsIn(master_->log().all()); }
  // Waits until the master has received `n` close forms; a session is closed with a packet sent
  // without an answer, so it may arrive after the client is gone.
  bool waitForCloseForms(size_t n) const {
    return master_->log().waitFor([n](const std::vector<LoggedPacket>& packets) { return closeFormsIn(packets) >= n; },
                                  10s);
  }

  struct stat statOf(const std::string& path, const Caller& caller = Caller{}) {
    struct stat out;
    qarClient_->getattr(caller, path, &out);
    return out;
  }

  std::vector<std::unique_ptr<UnixConfiguration>> unixRecords_;
  UnixConfiguration* configuration_ = nullptr;
  std::unique_ptr<QarClient> qarClient_;
};

}  // namespace qar_client_test
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_QAR_CLIENT_FIXTURE_H_
