// A master proxy over a real master session, metadata service and data service on a test master,
// with tools that speak to it by hand.
#ifndef QAR_TESTS_INTEGRATION_MASTER_PROXY_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_MASTER_PROXY_FIXTURE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/oplog.h"
#include "integration/data_service_fixture.h"
#include "metadata/metadata_service.h"
#include "proxy/master_proxy.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/master/caller_identity.h"
#include "testbed/tool/tool_client.h"

namespace qar {
namespace master_proxy_test {

using namespace data_service_test;
using testbed::ToolClient;
using testbed::ToolIdentity;
using testbed::ToolReply;
namespace tool_request = testbed::tool_request;
namespace tool_type = testbed::tool_type;

constexpr auto kReplyLimit = 10s;

inline unsigned long long counter(const std::string& name) {
  return UsageStats::getInstance().registerCounter(name).load();
}

// A directory of the test's own that any user may enter, removed with its contents.
class OpenDirectory {
 public:
  OpenDirectory() {
    char name[] = "/tmp/qar-proxy-XXXXXX";
    path_ = ::mkdtemp(name);
    ::chmod(path_.c_str(), 0755);
  }
  ~OpenDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stops the proxy when it goes out of scope: declared after the locals that a proxy's seams
// capture, it stops the threads that use them before they go, also when an assertion returns early.
struct StopsProxyFirst {
  std::unique_ptr<MasterProxy>& proxy;
  ~StopsProxyFirst() { proxy.reset(); }
};

class MasterProxyFixture : public DataServiceFixture {
 protected:
  void SetUp() override {
    DataServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    makeService();
    configuration_ = master_client_test::makeConfiguration(master_->port());
    configuration_->fileAttributesCacheTimeout = 30s;
    configuration_->negativeLookupCacheTimeout = 0s;
    configuration_->xattrCacheTimeout = 2s;
    configuration_->statfsCacheTimeout = 2s;
    configuration_->symlinkCacheTimeout = 60s;
    configuration_->decomposePaths = true;
    configuration_->metawatchEnabled = false;
    configuration_->clientSymlinks = FollowSymlinksMode::kServerDefault;
  }

  void TearDown() override {
    proxy_.reset();
    metadata_.reset();
    DataServiceFixture::TearDown();
  }

  // The proxy's options as the product takes them, with the peer seam (trusted unless a test
  // names a peer) and a request time-out that no test waits out by accident.
  MasterProxy::Options proxyOptions() {
    MasterProxy::Options o;
    o.requestTimeout = 30s;
    o.decomposePaths = configuration_->decomposePaths;
    o.clientUid = ::getuid();
    // The owner on the accepting thread and the groups on the worker come from the same seam.
    o.identifyOwner = [this](AprSocket& connection, bool unixSocket) -> std::optional<uint32_t> {
      const std::optional<ToolPeer> peer = peerOf(connection, unixSocket);
      return peer ? std::optional<uint32_t>(peer->uid) : std::nullopt;
    };
    o.identifyPeer = [this](AprSocket& connection, bool unixSocket, uint32_t) { return peerOf(connection, unixSocket); };
    return o;
  }

  std::optional<ToolPeer> peerOf(AprSocket& connection, bool unixSocket) {
    std::function<std::optional<ToolPeer>(AprSocket&, bool)> seam;
    {
      std::lock_guard<std::mutex> lock(peerMutex_);
      seam = peerSeam_;
    }
    // Called unlocked, so that lookups of several connections may overlap.
    if (!seam) return ToolPeer{0, {0}};
    return seam(connection, unixSocket);
  }

  // Who the proxy believes is behind each connection from now on (the kernel's answer when unset).
  void setPeer(std::function<std::optional<ToolPeer>(AprSocket&, bool)> seam) {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerSeam_ = std::move(seam);
  }
  void setPeer(std::optional<ToolPeer> peer) {
    setPeer([peer](AprSocket&, bool) { return peer; });
  }

  MasterProxy& startProxy(const std::function<void(MasterProxy::Options&)>& tune = {}) {
    if (!metadata_) {
      metadata_ = std::make_unique<MetadataService>(*service_, *client_, replayLog_, changes_, metadataServiceOptions(*configuration_));
    }
    MasterProxy::Options o = proxyOptions();
    if (tune) tune(o);
    proxy_ = std::make_unique<MasterProxy>(*metadata_, *service_, *client_, std::move(o));
    return *proxy_;
  }

  ToolClient tool() {
    return proxy_->usesTCPSocket() ? ToolClient::overTcp(proxy_->listenPort())
                                   : ToolClient::overUnixSocket(proxy_->unixSocketPath());
  }

  // Sends one request and takes its reply apart; fails the test when none comes.
  static ToolReply ask(ToolClient& tool, const testbed::TestbedPacket& request) {
    std::optional<testbed::TestbedPacket> reply = tool.exchange(request, kReplyLimit);
    if (!reply) {
      ADD_FAILURE() << "no reply to type " << request.type;
      return ToolReply{};
    }
    return ToolReply::decode(*reply);
  }

  // The master's node for a path made in its model as another client would.
  uint32_t make(const std::string& name, uint8_t type = 'f') {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, name, type, type == 'd' ? 0755 : 0644, master_client_test::kUid,
                          master_client_test::kGid, inode),
              testbed::ns_status::kOk);
    return inode;
  }

  // How many path look-ups reach the master when the client's metadata service looks `path` up:
  // none while its attributes are cached.
  size_t lookupsReachingTheMaster(const std::string& path) {
    const size_t before = master_->log().count(testbed::op::kLookupPath);
    metadata_->getattr(kCaller, path);
    return master_->log().count(testbed::op::kLookupPath) - before;
  }

  size_t warningsStartingWith(const std::string& prefix) {
    return log_->countStartingWith("[WARNING] " + prefix);
  }

  std::unique_ptr<Configuration> configuration_;
  Oplog<char> changes_{1 << 20};
  std::unique_ptr<MetadataService> metadata_;
  std::unique_ptr<MasterProxy> proxy_;
  std::mutex peerMutex_;
  std::function<std::optional<ToolPeer>(AprSocket&, bool)> peerSeam_;
};

}  // namespace master_proxy_test
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_MASTER_PROXY_FIXTURE_H_
