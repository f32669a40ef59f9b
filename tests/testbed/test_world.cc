#include "testbed/test_world.h"

#include <fstream>
#include <stdexcept>

#include "testbed/master/gss_acceptor.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/tls_endpoint.h"

namespace qar::testbed {

TestWorld::TestWorld(TestWorldOptions options)
    : options_(std::move(options)), files_(std::make_shared<TestNamespace>()) {}

TestWorld::~TestWorld() { stop(); }

void TestWorld::start() {
  if (!options_.kerberosKeytab.empty()) {
    kerberos_ = std::make_shared<GssAcceptor>(options_.kerberosKeytab);
  }
  if (!options_.tlsAuthorityOut.empty()) {
    TestCertificateAuthority authority("qar-testbed CA");
    tls_ = std::make_shared<TlsEndpoint>(authority.issueServerCertificate("localhost"));
    std::ofstream out(options_.tlsAuthorityOut, std::ios::binary | std::ios::trunc);
    out << authority.certificatePem();
    if (!out.flush()) throw std::runtime_error("cannot write " + options_.tlsAuthorityOut);
  }
  // One namespace for every master; it answers on whichever server is the master.
  std::shared_ptr<TestNamespace> files = files_;
  if (options_.masters == 1) {
    single_ = std::make_unique<TestMaster>(options_.master);
    installMetadataHandlers(*single_, files);
    single_->setTlsAcceptor(tls_);
    single_->setKerberosAcceptor(kerberos_);
    single_->start();
  } else {
    TestClusterOptions cluster;
    cluster.servers = options_.masters;
    cluster.dedicatedAdvertiser = options_.advertiser;
    cluster.serverOptions = options_.master;
    cluster.basePort = options_.master.port;
    cluster_ = std::make_unique<TestCluster>(cluster);
    cluster_->setOperationInstaller(
        [files](OperationTable& table) { installMetadataHandlers(table, files); });
    cluster_->watchChanges(files);
    cluster_->setTlsAcceptor(tls_);
    cluster_->setKerberosAcceptor(kerberos_);
    cluster_->start();
  }
  wireChunkservers();
}

void TestWorld::stop() {
  if (cluster_) cluster_->stop();
  if (single_) single_->stop();
}

uint16_t TestWorld::entryPort() const {
  return cluster_ ? cluster_->entryPort() : single_ ? single_->port() : 0;
}

std::vector<TestMaster*> TestWorld::masterServers() {
  std::vector<TestMaster*> servers;
  if (single_) servers.push_back(single_.get());
  if (cluster_) {
    if (cluster_->advertiser()) servers.push_back(cluster_->advertiser());
    for (size_t i = 0; i < cluster_->size(); ++i) servers.push_back(&cluster_->server(i));
  }
  return servers;
}

std::vector<ChunkserverEntry> TestWorld::chunkservers() const {
  // The chunkservers the world runs come here, ahead of the listed ones.
  return options_.master.chunkservers;
}

void TestWorld::wireChunkservers() {
  const std::vector<ChunkserverEntry> all = chunkservers();
  std::vector<NodeChunkLocation> locations;
  for (const ChunkserverEntry& chunkserver : all) {
    locations.push_back(NodeChunkLocation{chunkserver.ip, chunkserver.port, 0});
  }
  files_->setChunkLocations(std::move(locations));
  for (TestMaster* server : masterServers()) {
    server->updateOptions([&all](TestMasterOptions& o) { o.chunkservers = all; });
  }
}

}  // namespace qar::testbed
