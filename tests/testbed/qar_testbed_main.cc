// qar-testbed: runs a test master or a test HA cluster on loopback, so that a person can mount
// against it. Prints one line per listening server on standard output, then "ready".
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fstream>

#include "testbed/master/gss_acceptor.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/tls_endpoint.h"
#include "testbed/master/test_cluster.h"
#include "testbed/master/test_master.h"
#include "testbed/testbed_command_line.h"

using namespace qar::testbed;

namespace {

const char* roleName(TestMasterRole role) {
  switch (role) {
    case TestMasterRole::kMaster:
      return "master";
    case TestMasterRole::kShadow:
      return "shadow";
    case TestMasterRole::kAdvertiser:
      return "advertiser";
  }
  return "?";
}

void printServer(TestMaster& server) {
  TestMasterOptions o = server.options();
  std::printf("%s %s 127.0.0.1:%u version %s\n", roleName(o.role), o.uuid.c_str(),
              static_cast<unsigned>(server.port()), o.version.toString().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  TestbedCommandLine commandLine;
  try {
    commandLine = parseTestbedCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n%s", e.what(), testbedUsage().c_str());
    return 1;
  }
  if (commandLine.help) {
    std::fputs(testbedUsage().c_str(), stdout);
    return 0;
  }

  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // One namespace for the whole cluster; it answers on whichever server is the master.
  auto files = std::make_shared<TestNamespace>();
  std::unique_ptr<TestMaster> single;
  std::unique_ptr<TestCluster> cluster;
  std::shared_ptr<TlsAcceptor> tls;
  std::shared_ptr<KerberosAcceptor> kerberos;
  try {
    if (!commandLine.kerberosKeytab.empty()) {
      kerberos = std::make_shared<GssAcceptor>(commandLine.kerberosKeytab);
    }
    if (!commandLine.tlsCaOut.empty()) {
      TestCertificateAuthority authority("qar-testbed CA");
      tls = std::make_shared<TlsEndpoint>(authority.issueServerCertificate("localhost"));
      std::ofstream out(commandLine.tlsCaOut, std::ios::binary | std::ios::trunc);
      out << authority.certificatePem();
      if (!out.flush()) throw std::runtime_error("cannot write " + commandLine.tlsCaOut);
    }
    if (commandLine.masters == 1) {
      single = std::make_unique<TestMaster>(commandLine.server);
      installMetadataHandlers(single->operations(), files);
      single->setTlsAcceptor(tls);
      single->setKerberosAcceptor(kerberos);
      single->start();
      printServer(*single);
    } else {
      TestClusterOptions options;
      options.servers = commandLine.masters;
      options.dedicatedAdvertiser = commandLine.advertiser;
      options.serverOptions = commandLine.server;
      options.basePort = commandLine.server.port;
      cluster = std::make_unique<TestCluster>(options);
      cluster->setOperationInstaller(
          [files](OperationTable& table) { installMetadataHandlers(table, files); });
      cluster->setTlsAcceptor(tls);
      cluster->setKerberosAcceptor(kerberos);
      cluster->start();
      if (cluster->advertiser()) printServer(*cluster->advertiser());
      for (size_t i = 0; i < cluster->size(); ++i) printServer(cluster->server(i));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qar-testbed: %s\n", e.what());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  if (cluster) cluster->stop();
  if (single) single->stop();
  return 0;
}
