// The protected logins against the test master: the password login, the reclaim and the shadow
// registration inside TLS (OpenSSL on the master's side), and the Kerberos login against the test
// KDC.

#include <apr_general.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "master/master_exceptions.h"
#include "transport/apr_socket.h"
#include "config/configuration.h"
#include "qar_common/core/manual_clock.h"
#include "master/master_connection.h"
#include "master/master_login.h"
#include "transport/transport_test_util.h"
#include "integration/kerberos_test_util.h"
#include "integration/session_test_configuration.h"
#include "mount/client_options.h"
#include "integration/tls_test_util.h"
#include "integration/undecodable_key_chain.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/scoped_logger.h"
#include "testbed/master/gss_acceptor.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/test_master.h"
#include "testbed/master/tls_endpoint.h"

namespace qar {

using namespace testbed;

namespace {

using namespace std::chrono_literals;

// Runs during static initialization, before any fixture exists, since APR must be initialized
// before its other calls are used. A failure is only remembered here; SetUp() asserts on it.
const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

using tls_test::certificates;

bool startsWith(const std::string& text, const std::string& prefix) {
  // A search that may start at position 0 only compares the beginning of the text and does not
  // scan the rest. An empty prefix matches every text.
  return text.rfind(prefix, 0) == 0;
}

// A master answering with a token that is not a Kerberos reply.
class ForgingAcceptor : public KerberosAcceptor {
 public:
  std::vector<uint8_t> accept(const std::vector<uint8_t>&) override {
    // The client's token is ignored, so this master accepts any login; only the client's own check
    // of the reply can end it.
    return std::vector<uint8_t>(48, 0x5a);
  }
};

// Keeps the lines logged while it is the process logger, for a test to wait on. Any thread.
class RecordingLogger : public AbstractLevelAwareLogger {
 public:
  RecordingLogger() : AbstractLevelAwareLogger(LogSeverity::kInfo) {}

  BasicMessageBuilder<char> getEntryBuilder(int severity) override {
    // Below the threshold the builder gets no callback, so the text never reaches lines_.
    if (severity < minSeverity()) return BasicMessageBuilder<char>(nullptr);
    // The callback keeps a pointer to this logger, which must therefore outlive every builder it
    // hands out. The severity name is put in front of the text, so a test can ask for "WARNING" as
    // one of the parts of a line.
    return BasicMessageBuilder<char>([this, severity](std::string text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::string(LogSeverity::name(severity)) + " " + text);
      changed_.notify_all();
    });
  }
  std::string status() override { return "recording"; }

  // Whether a line containing every one of `parts` was logged within `timeout`; that line.
  std::optional<std::string> waitForLine(const std::vector<std::string>& parts,
                                         std::chrono::milliseconds timeout) {
    // Lines stay in lines_ for good and the predicate is checked before the first wait, so a line
    // logged before the call is found too. The timeout is real time, not the fixture's manual
    // clock.
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        bool all = true;
        // All parts must be in the same line, in any order. If several lines qualify, the last one
        // is returned, because the scan goes on and overwrites the earlier find.
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) found = line;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Runs a test master that can accept TLS. A test either drives single MasterLogin steps on sockets
// from connectTo(), or calls initialize() on connection_ to run the whole client with its
// reconnects. Both ways count bandwidth configurations in bandwidthPackets_.
class SecureLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion leaves SetUp() at once, with connection_ still null; TearDown() checks
    // for that.
    ASSERT_TRUE(gAprInitialized);
    TestMasterOptions options;
    options.user = "u";
    options.password = "p";
    options.heartbeatPeriod = 0ms;
    options.iolimitsGroups = {"gold"};
    master_ = std::make_unique<TestMaster>(options);
    master_->setTlsAcceptor(std::make_shared<TlsEndpoint>(certificates().server));
    master_->start();
    // Reads the master's port, so it comes after start(); the session options below are in turn
    // built from the record it makes.
    configure();
    MasterConnection::Options session = masterConnectionOptions(*configuration_);
    // These intervals are measured on clock_, so they pass only when a test advances it. A link
    // lost before it has lived 500 ms counts as young and is made again after the maximum of 200
    // ms; repeated failures wait 50 ms, then 100 ms, and so on up to 200 ms.
    session.timing.reconnectIntervalStep = 50ms;
    session.timing.reconnectMaxInterval = 200ms;
    session.timing.healthyConnectionLifespan = 500ms;
    session.clock = &clock_;
    connection_ = std::make_unique<MasterConnection>([] {}, session);
    connection_->registerSpecialPacket(1528, [this](const NetworkPacket&, const std::string&) {
      ++bandwidthPackets_;
    });
  }

  void TearDown() override {
    // A test that shuts the connection down itself must set initialized_ back to false, or it
    // would be shut down a second time here.
    if (connection_ && initialized_) {
      connection_->shutdown();
    }
    // Destroyed before any member of the fixture or of a derived one, because the connection uses
    // clock_ and its packet handler points back to this fixture.
    connection_.reset();
  }

  // Each call starts again from the session defaults with TLS on, so changes made by an earlier
  // call do not add up. A later loginOn() sees the new record.
  void configure(const std::function<void(Configuration&)>& change = {}) {
    auto config = session_test::makeSessionConfiguration(master_->port());
    config->useTls = true;
    config->tlsCaFile = certificates().authorityFile;
    // Applied last, so that it can override the TLS settings above, even with empty paths.
    if (change) change(*config);
    if (configuration_) retiredConfigurations_.push_back(std::move(configuration_));
    configuration_ = std::move(config);
  }

  std::unique_ptr<AprSocket> connectTo(const TestMaster& server) {
    auto socket = std::make_unique<AprSocket>();
    socket->connect("127.0.0.1", server.port(), 2s);
    return socket;
  }

  // A login over `socket` under the current configuration, counting the master's bandwidth
  // configurations.
  MasterLogin loginOn(AprSocket& socket) {
    // The login refers to `socket`, which must outlive it. The handler returns true for a packet
    // it has taken; a packet it declines, such as 4006, makes a login that waits for the bandwidth
    // configuration fail.
    return MasterLogin(socket, masterLoginOptions(*configuration_), [this](const NetworkPacket& packet) {
      PacketHeader header;
      deserialize(packet.bytes(), header);
      if (header.type != 1528) return false;
      ++bandwidthPackets_;
      return true;
    });
  }

  // The packet types `server` received, heartbeats left out, in order.
  static std::vector<uint32_t> receivedTypes(const TestMaster& server) {
    // Covers everything since the log was last cleared, so a test with several steps clears it
    // between them. It does not wait: the caller must know that the last packet has arrived.
    std::vector<uint32_t> types;
    for (const LoggedPacket& p : server.log().all()) {
      if (p.packet.type != 0) types.push_back(p.packet.type);
    }
    return types;
  }

  // Logs in by password (inside TLS under the default configuration) and checks that the link
  // speaks plain afterwards.
  MasterLogin::SessionInfo loginAndCheckPlainAfterwards(AprSocket& socket) {
    // Each step builds a new MasterLogin on the same socket, so only the link itself carries state
    // from one to the next. The second version request would get no proper answer if either side
    // still spoke TLS.
    QarVersion version = loginOn(socket).retrieveMasterVersion();
    MasterLogin::SessionInfo session = loginOn(socket).registerConnect(version);
    EXPECT_EQ(loginOn(socket).retrieveMasterVersion(), version);
    return session;
  }

  // Outlives the connection, whose threads read it.
  ManualClock clock_;
  std::unique_ptr<TestMaster> master_;
  // The record of the last configure(), and the earlier ones, which the connection may still read.
  std::unique_ptr<Configuration> configuration_;
  // Grows by one record with each configure() after the first and is freed only with the fixture.
  std::vector<std::unique_ptr<Configuration>> retiredConfigurations_;
  std::unique_ptr<MasterConnection> connection_;
  bool initialized_ = false;
  // Atomic because the connection's handler may run on another thread than the test that reads it.
  std::atomic<int> bandwidthPackets_{0};
};

TEST_F(SecureLoginTest, PasswordLoginInsideTlsThenPlainOnTheSameLink) {
  auto socket = connectTo(*master_);
  MasterLogin::SessionInfo session = loginAndCheckPlainAfterwards(*socket);
  EXPECT_NE(session.sessionId, 0u);
  EXPECT_FALSE(session.token.empty());
  EXPECT_EQ(session.flags, 0xAu);
  EXPECT_EQ(bandwidthPackets_, 1);
  // 510 asks for the version in plain, 4402 starts TLS, 4400 is the login inside it, 4403 ends
  // TLS, and the last 510 is plain again.
  EXPECT_EQ(receivedTypes(*master_), (std::vector<uint32_t>{510, 4402, 4400, 4403, 510}));
  EXPECT_TRUE(master_->protocolErrors().empty());
}

TEST_F(SecureLoginTest, SessionInsideTlsSurvivesTheLossOfItsLink) {
  connection_->initialize();
  initialized_ = true;
  const uint32_t sessionId = connection_->currentSessionId();
  ASSERT_NE(sessionId, 0u);
  EXPECT_EQ(bandwidthPackets_, 1);

  // The young link is made again after the longest reconnect interval, and the session reclaimed
  // on the new link.
  master_->closeAllConnections();
  // The reconnecting thread must already be waiting on the clock before it is advanced. Otherwise
  // it would start its wait after the jump and sleep on, since nothing else moves the time.
  ASSERT_TRUE(clock_.waitForBlocked(1));
  clock_.advance(200ms);
  ASSERT_TRUE(master_->waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& links) {
        // The master also lists closed links, so two entries with this id are the lost link and
        // the new one.
        return std::count_if(links.begin(), links.end(), [&](const ConnectionSnapshot& c) {
                 return c.sessionId == sessionId;
               }) == 2;
      },
      10s));
  EXPECT_EQ(master_->sessions().find(sessionId)->reclaims, 1);
  EXPECT_EQ(connection_->currentSessionId(), sessionId);
  // The end of TLS is the last packet of the reclaim. Once it has arrived, the 4402 before it is
  // in the log and the client has taken its bandwidth configuration, so the next two counts need
  // no wait.
  EXPECT_TRUE(master_->log().waitForCount(4403, 2, 5000ms));
  EXPECT_EQ(master_->log().count(4402), 2u);
  EXPECT_EQ(bandwidthPackets_, 2);
  // Nothing the client sent after the end of TLS was taken for garbage.
  EXPECT_TRUE(master_->protocolErrors().empty());
}

// A master that, once the session has lost its link, presents a chain with a key the client
// cannot decode: every reclaim is refused with the chain's verdict and logged, the connecting
// thread goes on trying, and the session is taken over again once the master's chain is sound.
TEST_F(SecureLoginTest, UndecodableKeyFromTheMasterIsARefusalAndTheClientKeepsTrying) {
  auto recorder = std::make_unique<RecordingLogger>();
  // Taken before the ownership moves away; it stays valid for as long as `logging` holds the
  // logger.
  RecordingLogger& log = *recorder;
  std::optional<ScopedLogger> logging(std::in_place, std::move(recorder));
  connection_->initialize();
  initialized_ = true;
  const uint32_t sessionId = connection_->currentSessionId();
  ASSERT_NE(sessionId, 0u);

  // Replaced before the links are closed, so that the very first reconnect already meets the bad
  // chain. Clearing the log makes the 4402 counts below equal the number of attempts since then.
  master_->setTlsAcceptor(std::make_shared<TlsEndpoint>(
      tls_test::serverBehindUndecodableKey(certificates().authority.certificatePem(),
                                           tls_test::UndecodableKey::kUnknownAlgorithm),
      /*allowWeakDigests=*/true));
  master_->log().clear();
  master_->closeAllConnections();
  // The young link waits the longest reconnect interval; the first refusal is retried at once, the
  // same refusal again after the first step of the back-off, and so on (50 ms steps up to 200 ms).
  ASSERT_TRUE(clock_.waitForPending(1));
  clock_.advance(200ms);
  // The refusal and its cause are logged as one entry, so a single part can span the line break
  // between them.
  std::optional<std::string> refusal = log.waitForLine(
      {"WARNING", "cannot reconnect to master server\n  caused by: TLS certificate validation failure: ",
       "Unknown or unavailable public key algorithm"},
      5000ms);
  ASSERT_TRUE(refusal.has_value());
  // Tried again and again, each attempt starting TLS anew.
  ASSERT_TRUE(master_->log().waitForCount(4402, 2, 5000ms));
  // The first two attempts ran without a wait between them. The third needs 50 ms on the clock,
  // and its timer must be set before the time moves.
  ASSERT_TRUE(clock_.waitForPending(1));
  clock_.advance(50ms);
  ASSERT_TRUE(master_->log().waitForCount(4402, 3, 5000ms));
  // The client gave up during the handshake, so no reclaim request was sent.
  EXPECT_EQ(master_->sessions().find(sessionId)->reclaims, 0);

  // Put in place before the clock moves, so that the next attempt finds the sound chain.
  master_->setTlsAcceptor(std::make_shared<TlsEndpoint>(certificates().server));
  ASSERT_TRUE(clock_.waitForPending(1));
  // The second step of the back-off: 50 ms + 50 ms.
  clock_.advance(100ms);
  EXPECT_TRUE(master_->waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& connections) {
        for (const ConnectionSnapshot& c : connections) {
          if (c.open && c.sessionId == sessionId) return true;
        }
        return false;
      },
      5000ms));
  EXPECT_EQ(master_->sessions().find(sessionId)->reclaims, 1);
  EXPECT_EQ(connection_->currentSessionId(), sessionId);
  // The master saw the handshakes the client broke off, and nothing else went wrong.
  for (const std::string& error : master_->protocolErrors()) {
    EXPECT_NE(error.find("TLS handshake failed"), std::string::npos) << error;
  }
  // The recording logger goes only once no thread of the connection can log any more.
  connection_->shutdown();
  initialized_ = false;
}

TEST_F(SecureLoginTest, TrustAnchorsChosenByTheOptions) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string caDir;
    std::string expected;  // empty: the login succeeds; otherwise the start of the message
  };
  const std::vector<Case> cases = {
      // The directory wins over the file, and is searched recursively.
      {"directory", certificates().strangerFile, certificates().directory.path() + "/tree", ""},
      {"untrusted authority", certificates().strangerFile, "",
       "cannot register a new metadata session\n  caused by: TLS certificate chain results in "
       "unknown/untrusted CA"},
      {"no authority at all", "", "",
       "cannot register a new metadata session\n  caused by: Constructing TLS client failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure([&](Configuration& config) {
      config.tlsCaFile = c.caFile;
      config.tlsCaDir = c.caDir;
    });
    master_->log().clear();
    auto socket = connectTo(*master_);
    // Asked in plain, before any certificate matters, so it succeeds in every case and only
    // registerConnect() can fail.
    QarVersion version = loginOn(*socket).retrieveMasterVersion();
    try {
      MasterLogin::SessionInfo session = loginOn(*socket).registerConnect(version);
      EXPECT_TRUE(c.expected.empty()) << "logged in with " << c.name;
      EXPECT_NE(session.sessionId, 0u);
    } catch (const MasterConnectionException& e) {
      // Needed besides the next check, because an empty expected text is a prefix of every message
      // and would let an unwanted failure pass.
      EXPECT_FALSE(c.expected.empty()) << e.what();
      EXPECT_TRUE(startsWith(e.what(), c.expected)) << e.what();
    }
    // Whatever the trust anchors, TLS was asked for before they were read.
    EXPECT_TRUE(master_->log().waitForCount(4402, 1, 5000ms));
  }
}

TEST_F(SecureLoginTest, ReclaimAndShadowRegistrationInsideTls) {
  TestMasterOptions shadowOptions = master_->options();
  shadowOptions.role = TestMasterRole::kShadow;
  // Replaces the port copied from the master's options, so the two servers do not compete for one;
  // connectTo() asks the shadow for its actual port.
  shadowOptions.port = 0;
  // With the session store shared, the shadow knows the session that is registered at the master
  // below.
  TestMaster shadow(shadowOptions, master_->sharedSessions());
  shadow.setTlsAcceptor(std::make_shared<TlsEndpoint>(certificates().server));
  shadow.start();

  auto first = connectTo(*master_);
  MasterLogin::SessionInfo session = loginAndCheckPlainAfterwards(*first);
  ASSERT_EQ(bandwidthPackets_, 1);
  master_->log().clear();

  auto second = connectTo(*master_);
  // The session's id and token are enough to take it over; no version request comes first, so the
  // log starts with 4402.
  loginOn(*second).registerReconnect(session);
  loginOn(*second).retrieveMasterVersion();
  EXPECT_EQ(bandwidthPackets_, 2);
  EXPECT_EQ(receivedTypes(*master_), (std::vector<uint32_t>{4402, 4400, 4403, 510}));
  EXPECT_EQ(master_->sessions().find(session.sessionId)->reclaims, 1);

  auto toShadow = connectTo(shadow);
  loginOn(*toShadow).registerToShadow(session);
  loginOn(*toShadow).retrieveMasterVersion();
  // No bandwidth configuration from a shadow.
  EXPECT_EQ(bandwidthPackets_, 2);
  // The same frame as at the master, with 4438 in the place of 4400.
  EXPECT_EQ(receivedTypes(shadow), (std::vector<uint32_t>{4402, 4438, 4403, 510}));
  EXPECT_TRUE(shadow.protocolErrors().empty());
}

TEST_F(SecureLoginTest, RefusalInsideTlsEndsTheLoginAtOnce) {
  master_->script().add(4400, ScriptAction::withStatus(testbed_status::kIncorrectPassword));
  {
    // The inner block destroys the socket at its end, which closes the link if the login has not
    // done so already.
    auto socket = connectTo(*master_);
    QarVersion version = loginOn(*socket).retrieveMasterVersion();
    try {
      loginOn(*socket).registerConnect(version);
      FAIL() << "a refused login succeeded";
    } catch (const QarError& e) {
      EXPECT_EQ(e.status(), testbed_status::kIncorrectPassword);
    }
  }
  // The client waited for no bandwidth configuration and sent no end of TLS.
  EXPECT_TRUE(master_->waitForConnections(
      [](const std::vector<ConnectionSnapshot>& connections) {
        for (const ConnectionSnapshot& c : connections) {
          if (c.open) return false;
        }
        return true;
      },
      5000ms));
  EXPECT_EQ(master_->openConnectionCount(), 0u);
  EXPECT_EQ(receivedTypes(*master_), (std::vector<uint32_t>{510, 4402, 4400}));
  EXPECT_EQ(bandwidthPackets_, 0);
}

TEST_F(SecureLoginTest, OnlyTheBandwidthConfigurationMayFollowTheAcceptingReply) {
  transport_test::LoopbackPair pair = transport_test::makeLoopbackPair();
  int fd = transport_test::descriptorOf(*pair.server);
  TlsEndpoint endpoint(certificates().server);
  // The peer plays the master on its own thread, because registerConnect() blocks this one until
  // the login ends.
  auto peer = std::async(std::launch::async, [&] {
    // Exactly the bytes of this packet: the TLS handshake follows on the same descriptor, and
    // reading further would take bytes that accept() needs.
    transport_test::readExactly(*pair.server, 12);  // 4402
    auto stream = endpoint.accept(fd, 5000ms);
    readPacket(*stream);  // 4400
    WireWriter body;
    body.version(kTestbedProtocolVersion).u32(77).u8(0).string("token");
    writePacket(*stream, TestbedPacket::make(testbed_type::kRegisterClientReply, 2, body));
    // Sent where the bandwidth configuration is due. The handler of loginOn() declines it, which
    // gives the error with 4006 below.
    writePacket(*stream, TestbedPacket::make(testbed_type::kChunkSizeBitsReply, 0, WireWriter()));
  });
  try {
    // The version is passed in rather than asked for, so the peer need not answer a 510 first.
    loginOn(pair.client).registerConnect(QarVersion(5, 13, 1));
    ADD_FAILURE() << "logged in without the bandwidth configuration";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(),
                 "cannot register a new metadata session\n  caused by: received unexpected packet 4006");
  }
  EXPECT_EQ(bandwidthPackets_, 0);
  // Waits for the peer and rethrows an exception from its thread, which would otherwise go
  // unnoticed.
  peer.get();
}

TEST_F(SecureLoginTest, PeerStallingMidHandshakeHitsTheDeadline) {
  configure([](Configuration& config) {
    // The two limits differ, so the message shows which one ended the handshake: 300 milliseconds
    // is the request timeout.
    config.masterConnectTimeout = 1s;
    config.requestTimeout = 300ms;
  });
  transport_test::LoopbackPair pair = transport_test::makeLoopbackPair();
  int fd = transport_test::descriptorOf(*pair.server);
  // Declared before `peer`: the thread uses it by reference, and the future's destructor waits for
  // that thread while the flag still exists.
  std::atomic<bool> stop{false};
  auto peer = std::async(std::launch::async, [&] {
    transport_test::readExactly(*pair.server, 12);  // 4402
    tls_test::trickleHandshakeRecord(fd, stop);
  });
  try {
    loginOn(pair.client).registerConnect(QarVersion(5, 13, 1));
    ADD_FAILURE() << "logged in through a stalled peer";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(),
                 "cannot register a new metadata session\n  caused by: timeout (300 milliseconds) "
                 "while performing TLS handshake");
  }
  // Set before get(), which blocks until the peer's thread has returned.
  stop = true;
  peer.get();
}

// With a ticket of the test user in a private cache.
class KerberosLoginTest : public SecureLoginTest {
 protected:
  void SetUp() override {
    // First, because the steps below need the running master and replace the configuration made
    // there.
    SecureLoginTest::SetUp();
    QAR_REQUIRE_KERBEROS_REALM(found);
    realm_ = found;
    realm_.obtainTicket(cacheDirectory_.path() + "/ccache");
    acceptor_ = std::make_shared<GssAcceptor>(realm_.keytab);
    master_->setKerberosAcceptor(acceptor_);
    // TLS stays on in the configuration, although a new Kerberos session does not use it; the
    // reclaims do.
    configureKerberos(true);
  }

  void configureKerberos(bool tls) {
    configure([&](Configuration& config) {
      config.useKerberos = true;
      config.useTls = tls;
      config.masterNetbiosName = realm_.serviceHost;
    });
  }

  KerberosTestRealm realm_;
  TestTemporaryDirectory cacheDirectory_;
  // Shared with the master, so a test can ask which principals were accepted.
  std::shared_ptr<GssAcceptor> acceptor_;
};

TEST_F(KerberosLoginTest, NewSessionByKerberosWithoutTlsWhileReclaimsUseTls) {
  auto socket = connectTo(*master_);
  MasterLogin::SessionInfo session = loginAndCheckPlainAfterwards(*socket);
  EXPECT_NE(session.sessionId, 0u);
  EXPECT_FALSE(session.token.empty());
  EXPECT_EQ(session.flags, 0xAu);
  EXPECT_EQ(acceptor_->acceptedPrincipals(), std::vector<std::string>{realm_.user});
  // No TLS and no bandwidth configuration around the Kerberos login.
  EXPECT_EQ(receivedTypes(*master_), (std::vector<uint32_t>{510, 4400, 510}));
  EXPECT_EQ(master_->log().ofType(4400).front().packet.packetVersion(), 9u);
  EXPECT_EQ(bandwidthPackets_, 0);
  EXPECT_FALSE(master_->sessions().find(session.sessionId)->closed);

  master_->log().clear();
  auto second = connectTo(*master_);
  loginOn(*second).registerReconnect(session);
  // No version request follows this reclaim, so nothing else shows that the master has already
  // received the end of TLS.
  ASSERT_TRUE(master_->log().waitForCount(4403, 1, 5000ms));
  EXPECT_EQ(receivedTypes(*master_), (std::vector<uint32_t>{4402, 4400, 4403}));
  EXPECT_EQ(bandwidthPackets_, 1);
}

TEST_F(KerberosLoginTest, RegistrationFormFollowsTheMasterVersion) {
  configureKerberos(false);
  struct Case {
    QarVersion version;
    uint32_t form;
    uint64_t flags;  // what the session remembers
  };
  // The versions sit on both sides of each change: 2.14.1 brings form 6 and the remembered flags,
  // 5.13.0 brings form 9. They are handed to the login directly, so one test master serves all
  // cases.
  const std::vector<Case> cases = {
      {QarVersion(2, 14, 0), 4, 0},
      {QarVersion(2, 14, 1), 6, 0xA},
      {QarVersion(5, 12, 9), 6, 0xA},
      {QarVersion(5, 13, 0), 9, 0xA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    master_->log().clear();
    auto socket = connectTo(*master_);
    MasterLogin::SessionInfo session = loginOn(*socket).registerConnect(c.version);
    EXPECT_EQ(session.flags, c.flags);
    EXPECT_EQ(session.version, c.version);
    std::vector<LoggedPacket> logins = master_->log().ofType(4400);
    ASSERT_EQ(logins.size(), 1u);
    const TestbedPacket& login = logins.front().packet;
    EXPECT_EQ(login.packetVersion(), c.form);
    if (c.form == 4) {
      // Version, protocol version, "/mnt/q", "/", then the token: 22 bytes besides the texts.
      const std::vector<uint8_t>& d = login.data;
      ASSERT_GE(d.size(), 29u);
      // Big-endian length of the token, the last field before it. The 22 fixed bytes include these
      // four, and the texts take 6 + 1, so the token starts at 29. Bytes 0, 0, 2, 16 would mean
      // 528 and a packet of 557 bytes. The casts keep the shifts unsigned.
      uint32_t tokenLength = uint32_t(d[25]) << 24 | uint32_t(d[26]) << 16 | uint32_t(d[27]) << 8 | d[28];
      EXPECT_EQ(d.size(), 22u + 6 + 1 + tokenLength);
    }
  }
  // The acceptor's list is not emptied with the log, so it holds one entry for each case.
  EXPECT_EQ(acceptor_->acceptedPrincipals().size(), cases.size());
}

TEST_F(KerberosLoginTest, NoTicketFailsBeforeAnythingIsSent) {
  // Replaces the ticket obtained in SetUp(), so it has to come after it.
  realm_.useEmptyCache(cacheDirectory_.path() + "/empty");
  configureKerberos(false);
  auto socket = connectTo(*master_);
  try {
    loginOn(*socket).registerConnect(QarVersion(5, 13, 1));
    FAIL() << "logged in without a ticket";
  } catch (const MasterConnectionException& e) {
    // The error comes from the client's own GSS-API call, which makes its first token, and so not
    // from a status sent by the master.
    EXPECT_TRUE(startsWith(e.what(),
                           "cannot register a new metadata session\n  caused by: "
                           "gss_init_sec_context failed: "))
        << e.what();
  }
  EXPECT_EQ(master_->log().count(4400), 0u);
}

TEST_F(KerberosLoginTest, DataReplyOfAnotherFormEndsTheLogin) {
  configureKerberos(false);
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    // Queued anew in each round, for the one login of that round; the client expects version 3 and
    // names the version it got.
    master_->script().add(4400, ScriptAction::wrongVersion(version));
    auto socket = connectTo(*master_);
    try {
      loginOn(*socket).registerConnect(QarVersion(5, 13, 1));
      ADD_FAILURE() << "logged in on a reply without the master's token";
    } catch (const MasterConnectionException& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot register a new metadata session\n  caused by: expected packet version 3, got " +
                    std::to_string(version));
    }
  }
}

TEST_F(KerberosLoginTest, MasterRefusesTheTicketOfAnotherService) {
  // This keytab has the keys of another service, so the client's ticket is sound but this master
  // cannot decrypt it.
  master_->setKerberosAcceptor(std::make_shared<GssAcceptor>(realm_.otherKeytab));
  auto socket = connectTo(*master_);
  try {
    loginOn(*socket).registerConnect(QarVersion(5, 13, 1));
    FAIL() << "logged in with a ticket the master cannot read";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kExternalAuthenticationError);
  }
  EXPECT_TRUE(master_->sessions().all().empty());
}

TEST_F(KerberosLoginTest, UnverifiedMasterGetsItsSessionClosed) {
  master_->setKerberosAcceptor(std::make_shared<ForgingAcceptor>());
  auto socket = connectTo(*master_);
  try {
    loginOn(*socket).registerConnect(QarVersion(5, 13, 1));
    FAIL() << "accepted a master that did not prove its identity";
  } catch (const QarError& e) {
    // The same status as when the master refuses a ticket, but here the client raises it, since
    // the forging acceptor turns nobody away.
    EXPECT_EQ(e.status(), kExternalAuthenticationError);
    EXPECT_TRUE(e.message().empty());
  }
  // The first 4400 is the login; the second closes the session that the master had already made
  // when the client rejected its token.
  ASSERT_TRUE(master_->log().waitForCount(4400, 2, 5000ms));
  std::vector<TestbedSession> sessions = master_->sessions().all();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.front().closed);
  EXPECT_EQ(master_->log().ofType(4400).back().packet.packetVersion(), 2u);
}

}  // namespace

}  // namespace qar
