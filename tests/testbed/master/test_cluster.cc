/*
 * Runs several TestMaster servers in one process as a cluster with a shared session registry and
 * one epoch. mutex_ guards the servers, their listed flags and the epoch; the methods ending in
 * Locked expect the caller to hold it, because it cannot be taken twice. promote(), replace() and
 * setListed() follow one path: change the servers, raise the epoch, rebuild the views with
 * refreshViewsLocked(), then send. Sending before the rebuild would hand out the old view.
 */
#include "testbed/master/test_cluster.h"

#include <algorithm>

namespace qar::testbed {

TestCluster::TestCluster(TestClusterOptions options)
    : options_(std::move(options)), sessions_(std::make_shared<SessionRegistry>()) {
  if (options_.dedicatedAdvertiser) {
    TestMasterOptions o = options_.serverOptions;
    // An empty UUID makes TestMaster draw one of its own, so a UUID in the template is not shared
    // by the whole cluster.
    o.uuid = "";
    o.role = TestMasterRole::kAdvertiser;
    o.port = options_.basePort;
    o.epoch = epoch_;
    advertiser_ = std::make_unique<TestMaster>(o, sessions_);
  }
  for (size_t i = 0; i < options_.servers; ++i) {
    servers_.push_back(std::make_unique<TestMaster>(optionsFor(i, ""), sessions_));
    listed_.push_back(true);
  }
}

TestCluster::~TestCluster() { stop(); }

TestMasterOptions TestCluster::optionsFor(size_t i, const std::string& uuid) const {
  TestMasterOptions o = options_.serverOptions;
  o.uuid = uuid;
  o.role = i == 0 ? TestMasterRole::kMaster : TestMasterRole::kShadow;
  o.epoch = epoch_;
  o.port = 0;
  if (options_.basePort != 0) {
    // With basePort 9000 and an advertiser on 9000, servers 0 and 1 get 9001 and 9002; without an
    // advertiser they get 9000 and 9001.
    o.port = static_cast<uint16_t>(options_.basePort + i + (options_.dedicatedAdvertiser ? 1 : 0));
  }
  return o;
}

void TestCluster::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (advertiser_) advertiser_->start();
  for (auto& server : servers_) server->start();
  // The views come last because free ports are known only once the servers listen, and each node
  // carries its server's real port.
  refreshViewsLocked();
}

void TestCluster::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (advertiser_) advertiser_->stop();
  for (auto& server : servers_) server->stop();
}

uint16_t TestCluster::entryPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return advertiser_ ? advertiser_->port() : servers_.at(0)->port();
}

std::optional<size_t> TestCluster::masterIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i]->options().role == TestMasterRole::kMaster) return i;
  }
  return std::nullopt;
}

uint64_t TestCluster::epoch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epoch_;
}

// Every server lists itself first (TestMaster does that) and then the other listed servers, the
// master before the shadows; the advertiser lists the same way without a self.
void TestCluster::refreshViewsLocked() {
  std::vector<TopologyNode> nodes;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (listed_[i]) nodes.push_back(servers_[i]->selfNode());
  }
  // Stable, so the shadows keep their index order: with server 1 as master, the order 0, 1, 2
  // becomes 1, 0, 2.
  std::stable_partition(nodes.begin(), nodes.end(),
                        [](const TopologyNode& n) { return n.role == TopologyNode::kMaster; });
  // An unlisted server gets peers and the epoch as well, and its own topology goes on naming
  // itself first.
  for (size_t i = 0; i < servers_.size(); ++i) {
    std::vector<TopologyNode> peers;
    std::string self = servers_[i]->uuid();
    for (const TopologyNode& node : nodes) {
      if (node.uuid != self) peers.push_back(node);
    }
    servers_[i]->setPeers(std::move(peers));
    servers_[i]->setEpoch(epoch_);
  }
  if (advertiser_) {
    advertiser_->setPeers(nodes);
    advertiser_->setEpoch(epoch_);
  }
}

void TestCluster::broadcastLocked() {
  for (auto& server : servers_) {
    if (server->running()) server->sendTopology();
  }
}

void TestCluster::broadcastTopology() {
  std::lock_guard<std::mutex> lock(mutex_);
  broadcastLocked();
}

void TestCluster::promote(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t j = 0; j < servers_.size(); ++j) {
    servers_[j]->setRole(j == i ? TestMasterRole::kMaster : TestMasterRole::kShadow);
  }
  ++epoch_;
  refreshViewsLocked();
  // The new master speaks first, so a client hears of the new master before it hears that the
  // old one stepped down.
  if (servers_.at(i)->running()) servers_[i]->sendTopology();
  for (size_t j = 0; j < servers_.size(); ++j) {
    if (j != i && servers_[j]->running()) servers_[j]->sendTopology();
  }
}

void TestCluster::demote(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.at(i)->setRole(TestMasterRole::kShadow);
  // The epoch stays as it was; only the roles in the views change.
  refreshViewsLocked();
  servers_[i]->sendMarkNotMaster();
}

void TestCluster::kill(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.at(i)->stop();
}

void TestCluster::restart(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.at(i)->start();
  refreshViewsLocked();
}

void TestCluster::replace(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  TestMaster& old = *servers_.at(i);
  TestMasterOptions o = old.options();
  o.uuid = "";
  // The options may still say port 0, so the port really in use is copied. The old server must
  // stop before the new one can listen there.
  o.port = old.port();
  old.stop();
  // This destroys the old server, so `old` must not be used from here on.
  servers_[i] = std::make_unique<TestMaster>(o, sessions_);
  // A new server starts with none of the cluster-wide settings, so each one kept here is applied
  // again before start() lets clients in. A new cluster-wide setter needs its line here too.
  if (installer_) installer_(servers_[i]->operations());
  servers_[i]->notifications().watch(watched_);
  servers_[i]->lockNotices().watch(watched_);
  servers_[i]->setTlsAcceptor(tls_);
  servers_[i]->setKerberosAcceptor(kerberos_);
  servers_[i]->start();
  ++epoch_;
  refreshViewsLocked();
  broadcastLocked();
}

void TestCluster::setListed(size_t i, bool listed) {
  std::lock_guard<std::mutex> lock(mutex_);
  listed_.at(i) = listed;
  ++epoch_;
  refreshViewsLocked();
  broadcastLocked();
}

void TestCluster::setOperationInstaller(std::function<void(OperationTable&)> install) {
  std::lock_guard<std::mutex> lock(mutex_);
  installer_ = std::move(install);
  for (auto& server : servers_) installer_(server->operations());
}

void TestCluster::watchChanges(std::shared_ptr<TestNamespace> model) {
  std::lock_guard<std::mutex> lock(mutex_);
  watched_ = std::move(model);
  for (auto& server : servers_) {
    server->notifications().watch(watched_);
    server->lockNotices().watch(watched_);
  }
}

void TestCluster::setTlsAcceptor(std::shared_ptr<TlsAcceptor> acceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  tls_ = std::move(acceptor);
  for (auto& server : servers_) server->setTlsAcceptor(tls_);
}

void TestCluster::setKerberosAcceptor(std::shared_ptr<KerberosAcceptor> acceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  kerberos_ = std::move(acceptor);
  for (auto& server : servers_) server->setKerberosAcceptor(kerberos_);
}

}  // namespace qar::testbed
