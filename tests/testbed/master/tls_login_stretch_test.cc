// The TLS stretch of a login through the test master, played by an OpenSSL client on a raw
// socket: the packets inside TLS, silence until the end of TLS, and the switch back to plain.
#include "testbed/master/test_certificates.h"
#include "testbed/master/tls_endpoint.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "qar_common/core/manual_clock.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kWait{5000};

class ClientTlsStream : public PacketStream {
 public:
  ClientTlsStream(SSL_CTX* ctx, SSL* ssl) : ctx_(ctx), ssl_(ssl) {}
  ~ClientTlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  void readExact(uint8_t* buffer, size_t size) override {
    for (size_t done = 0; done < size;) {
      int n = SSL_read(ssl_, buffer + done, static_cast<int>(size - done));
      if (n <= 0) throw StreamClosedError("TLS read failed");
      done += static_cast<size_t>(n);
    }
  }
  void writeAll(const uint8_t* buffer, size_t size) override {
    if (SSL_write(ssl_, buffer, static_cast<int>(size)) != static_cast<int>(size)) {
      throw StreamClosedError("TLS write failed");
    }
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

// Connects TLS over the client's socket, trusting `caPem`; null when the handshake fails.
std::unique_ptr<PacketStream> connectTls(RawClient& client, const std::string& caPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, client.fd());
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<ClientTlsStream>(ctx, ssl);
}

TestbedPacket bare(uint32_t type) { return TestbedPacket::make(type, 0, WireWriter()); }

class TlsLoginStretchTest : public ::testing::Test {
 protected:
  TlsLoginStretchTest() : authority_("QAR Test CA") {}
  void SetUp() override {
    TestMasterOptions options;
    // Heartbeats start once the login is inside TLS (see the tests), never across a handshake.
    options.heartbeatPeriod = milliseconds(0);
    options.iolimitsFlags = 3;
    options.clock = &clock_;
    master_ = std::make_unique<TestMaster>(options);
    master_->setTlsAcceptor(
        std::make_shared<TlsEndpoint>(authority_.issueServerCertificate("testmaster")));
    master_->start();
  }
  // Switches heartbeats on and waits until the heartbeat thread waits for its first period.
  void startHeartbeats() {
    master_->updateOptions([](TestMasterOptions& o) { o.heartbeatPeriod = kPeriod; });
    ASSERT_TRUE(clock_.waitForPending(1));
  }
  // Lets `periods` heartbeat periods pass, each handled by the heartbeat thread before the next.
  void letPeriodsPass(int periods) {
    for (int i = 0; i < periods; ++i) {
      clock_.advance(kPeriod);
      ASSERT_TRUE(clock_.waitForPending(1));
    }
  }
  static constexpr milliseconds kPeriod{10};
  ManualClock clock_;  // outlives the master, whose threads use it until it stops
  TestCertificateAuthority authority_;
  std::unique_ptr<TestMaster> master_;
};

TEST_F(TlsLoginStretchTest, LoginInsideTlsThenPlainRightAfterTheEndRecord) {
  RawClient client(master_->port());
  client.send(bare(testbed_type::kStartTls));
  auto tls = connectTls(client, authority_.certificatePem());
  ASSERT_NE(tls, nullptr);
  client.setStream(std::move(tls));

  startHeartbeats();
  auto reply = client.exchange(passwordLoginRequest(8), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kRegisterClientReply);
  EXPECT_EQ(reply->packetVersion(), 2u);
  auto iolimits = client.receiveAny(kWait);
  ASSERT_TRUE(iolimits);
  EXPECT_EQ(iolimits->type, testbed_type::kIolimitsConfig);
  EXPECT_EQ(iolimits->data.size(), 16u);
  EXPECT_EQ(iolimits->fields().u64(), 3u);
  // The server says nothing more inside TLS, heartbeats included, however long it is quiet.
  letPeriodsPass(5);
  EXPECT_FALSE(client.receiveAny(milliseconds(0)));

  // The end of TLS and the next plain packet leave back to back: the server must not have read
  // the plain bytes into TLS.
  client.send(bare(testbed_type::kEndTls));
  client.setStream(nullptr);
  client.send(TestbedPacket(testbed_type::kInfo, {}));
  auto info = client.receive(kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, testbed_type::kInfoReply);
  EXPECT_EQ(info->data.size(), 76u);
  EXPECT_TRUE(master_->protocolErrors().empty());
  EXPECT_EQ(master_->log().count(testbed_type::kEndTls), 1u);
}

TEST_F(TlsLoginStretchTest, NoHeartbeatBetweenTheStartOfTlsAndTheHandshake) {
  startHeartbeats();
  RawClient client(master_->port());
  ASSERT_TRUE(master_->waitForAcceptedConnections(1, kWait));
  letPeriodsPass(1);
  auto heartbeat = client.receiveAny(kWait);  // heartbeats flow
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->type, testbed_type::kHeartbeat);
  client.send(bare(testbed_type::kStartTls));
  ASSERT_TRUE(master_->waitForConnections(
      [](const std::vector<ConnectionSnapshot>& links) {
        return links.size() == 1 && links[0].startedTls;
      },
      kWait));
  // While the server waits for the handshake, five quiet periods bring no heartbeat.
  letPeriodsPass(5);
  EXPECT_FALSE(client.receiveAny(milliseconds(0)));
  auto tls = connectTls(client, authority_.certificatePem());
  ASSERT_NE(tls, nullptr);
  client.setStream(std::move(tls));
  auto reply = client.exchange(passwordLoginRequest(8), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kRegisterClientReply);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

TEST_F(TlsLoginStretchTest, ShadowRegistrationInsideTlsHasNoIolimits) {
  RawClient login(master_->port());
  auto registered = login.exchange(passwordLoginRequest(0), kWait);
  ASSERT_TRUE(registered);
  WireReader in = registered->fields();
  in.version();
  uint32_t sessionId = in.u32();
  in.u8();
  std::string token = in.string();
  master_->setRole(TestMasterRole::kShadow);

  RawClient client(master_->port());
  client.send(bare(testbed_type::kStartTls));
  auto tls = connectTls(client, authority_.certificatePem());
  ASSERT_NE(tls, nullptr);
  client.setStream(std::move(tls));
  WireWriter body;
  body.version(kTestbedProtocolVersion).u32(sessionId).string("u").string(token);
  auto reply =
      client.exchange(TestbedPacket::make(testbed_type::kRegisterToShadow, 0, body), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields().u8(), testbed_status::kOk);
  // The next packet inside TLS answers the next request: no 1528 came between.
  client.send(TestbedPacket(testbed_type::kInfo, {}));
  auto next = client.receiveAny(kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, testbed_type::kInfoReply);
  client.send(bare(testbed_type::kEndTls));
  client.setStream(nullptr);
  auto info = client.exchange(TestbedPacket(testbed_type::kInfo, {}), kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, testbed_type::kInfoReply);
}

TEST_F(TlsLoginStretchTest, FailedHandshakeClosesTheLink) {
  TestCertificateAuthority stranger("Unrelated CA");
  RawClient client(master_->port());
  client.send(bare(testbed_type::kStartTls));
  EXPECT_EQ(connectTls(client, stranger.certificatePem()), nullptr);
  EXPECT_TRUE(client.waitForClose(kWait));
  EXPECT_EQ(master_->protocolErrors().size(), 1u);
}

}  // namespace

}  // namespace qar::testbed
