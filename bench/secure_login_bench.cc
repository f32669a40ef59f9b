// Login time on loopback: the password login in plain, the same inside TLS, and the Kerberos
// login, each through the client's own session code against the test master, on a fresh
// connection per login (connect, 510/511, registration). The Kerberos case needs the test KDC
// (source the kdc.env that scripts/test-servers/start-kdc.sh writes).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "transport/apr_socket.h"
#include "config/configuration.h"
#include "mount/client_options.h"
#include "master/master_login.h"
#include "integration/session_test_configuration.h"
#include "testbed/master/gss_acceptor.h"
#include "testbed/master/kerberos_test_realm.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/test_master.h"
#include "testbed/master/tls_endpoint.h"

using namespace qar;
using namespace qar::testbed;

namespace {

using namespace std::chrono_literals;

enum class LoginKind { kPlain = 0,
                       kTls = 1,
                       kKerberos = 2 };

struct Setup {
  TestCertificateAuthority authority{"QAR Bench CA"};
  TestTemporaryDirectory directory;
  std::string authorityFile = directory.writeFile("ca.pem", authority.certificatePem());
  std::optional<KerberosTestRealm> realm = KerberosTestRealm::fromEnvironment();
  std::unique_ptr<TestMaster> master;

  Setup() {
    apr_initialize();
    TestMasterOptions options;
    options.heartbeatPeriod = 0ms;
    options.logPackets = false;
    master = std::make_unique<TestMaster>(options);
    master->setTlsAcceptor(
        std::make_shared<TlsEndpoint>(authority.issueServerCertificate("testmaster")));
    if (realm) {
      realm->obtainTicket(directory.path() + "/ccache");
      master->setKerberosAcceptor(std::make_shared<GssAcceptor>(realm->keytab));
    }
    master->start();
  }
};

Setup& setup() {
  static Setup* instance = new Setup();
  return *instance;
}

std::unique_ptr<Configuration> configure(LoginKind kind) {
  Setup& s = setup();
  auto config = session_test::makeSessionConfiguration(s.master->port());
  config->useTls = kind == LoginKind::kTls;
  config->tlsCaFile = s.authorityFile;
  config->useKerberos = kind == LoginKind::kKerberos;
  config->masterNetbiosName = s.realm ? s.realm->serviceHost : "";
  return config;
}

void BM_Login(benchmark::State& state) {
  const auto kind = static_cast<LoginKind>(state.range(0));
  Setup& s = setup();
  if (kind == LoginKind::kKerberos && !s.realm) {
    state.SkipWithError(KerberosTestRealm::missingText().c_str());
    return;
  }
  const std::unique_ptr<Configuration> record = configure(kind);
  // What the master sends besides the replies (its bandwidth configuration after a login inside
  // TLS) is taken and dropped.
  auto unsolicited = [](const NetworkPacket&) { return true; };
  for (auto _ : state) {
    AprSocket socket;
    socket.connect("127.0.0.1", s.master->port(), 5s);
    MasterLogin login(socket, masterLoginOptions(*record), unsolicited);
    QarVersion version = login.retrieveMasterVersion();
    MasterLogin::SessionInfo session = login.registerConnect(version);
    benchmark::DoNotOptimize(session.sessionId);
  }
  state.SetLabel(kind == LoginKind::kPlain ? "plain" : kind == LoginKind::kTls ? "tls"
                                                                               : "kerberos");
}
BENCHMARK(BM_Login)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
