// A test HA cluster on loopback: a topology advertiser and N test masters, one of them the
// master, with promotion, demotion, kill, restart and replacement.
#ifndef QAR_TESTS_TESTBED_MASTER_TEST_CLUSTER_H_
#define QAR_TESTS_TESTBED_MASTER_TEST_CLUSTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "testbed/master/session_registry.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

struct TestClusterOptions {
  size_t servers = 3;
  // A dedicated advertiser (role kAdvertiser) in front of the servers; without one, clients are
  // pointed at server 0.
  bool dedicatedAdvertiser = true;
  // Template of every server's knobs; uuid, role, port and epoch are set by the cluster.
  TestMasterOptions serverOptions;
  // 0: any free ports. Otherwise the advertiser listens on basePort and the servers on the
  // following ports (without an advertiser, server 0 takes basePort).
  uint16_t basePort = 0;
};

// Owns the servers (sharing one SessionRegistry) and the cluster's epoch. Server 0 starts as the
// master, the others as shadows. Every operation may be called from any thread, one at a time
// per cluster (an internal mutex serialises them). start() throws what TestMaster::start throws.
class TestCluster {
 public:
  explicit TestCluster(TestClusterOptions options);
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  void start();
  void stop();

  size_t size() const { return servers_.size(); }
  // The reference stays valid until replace(i).
  TestMaster& server(size_t i) { return *servers_.at(i); }
  // The dedicated advertiser, or null.
  TestMaster* advertiser() { return advertiser_.get(); }
  // Where a client is pointed: the advertiser's port, or server 0's.
  uint16_t entryPort() const;
  std::optional<size_t> masterIndex() const;
  uint64_t epoch() const;
  SessionRegistry& sessions() { return *sessions_; }

  // Makes server i the master (any other master becomes a shadow), raises the epoch and lets
  // every running server send its topology (itself first) on all its links.
  void promote(size_t i);
  // Makes server i a shadow and sends 4013 on its links; no topology is broadcast, so clients
  // know no master until a promotion.
  void demote(size_t i);
  // Stops server i (its links close, its port is free); restart() brings it back on the same
  // port with the same UUID and role.
  void kill(size_t i);
  void restart(size_t i);
  // Puts a server with a new UUID on server i's port (same role), raises the epoch and broadcasts:
  // clients must supersede the old record.
  void replace(size_t i);
  // Lists or unlists server i in every topology; raises the epoch and broadcasts.
  void setListed(size_t i, bool listed);
  // Every running server sends its current topology on all its links.
  void broadcastTopology();
  // Runs `install` on the operation table of every server, now and after each replace(): the way
  // to give the whole cluster one namespace.
  void setOperationInstaller(std::function<void(OperationTable&)> install);
  // Lets every server, now and after each replace(), notify its sessions of the changes of `model`
  // (null: of nothing).
  void watchChanges(std::shared_ptr<TestNamespace> model);
  // Gives every server, now and after each replace(), the same TLS and Kerberos acceptors.
  void setTlsAcceptor(std::shared_ptr<TlsAcceptor> acceptor);
  void setKerberosAcceptor(std::shared_ptr<KerberosAcceptor> acceptor);

 private:
  TestMasterOptions optionsFor(size_t i, const std::string& uuid) const;
  void refreshViewsLocked();
  void broadcastLocked();

  mutable std::mutex mutex_;
  TestClusterOptions options_;
  std::shared_ptr<SessionRegistry> sessions_;
  std::unique_ptr<TestMaster> advertiser_;
  std::vector<std::unique_ptr<TestMaster>> servers_;
  std::vector<bool> listed_;
  std::function<void(OperationTable&)> installer_;
  std::shared_ptr<TestNamespace> watched_;
  std::shared_ptr<TlsAcceptor> tls_;
  std::shared_ptr<KerberosAcceptor> kerberos_;
  uint64_t epoch_ = 1;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_TEST_CLUSTER_H_
