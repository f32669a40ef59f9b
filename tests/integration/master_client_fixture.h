// A MasterClient with a session on a test master whose namespace answers every operation.
#ifndef QAR_TESTS_INTEGRATION_MASTER_CLIENT_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_MASTER_CLIENT_FIXTURE_H_

#include <apr_general.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "master/master_client.h"
#include "master/master_exceptions.h"
#include "mount/client_options.h"
#include "qar_common/caller.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"
#include "transport/transport_test_util.h"

namespace qar {

// Reaches the parts of the master client that only tests reset.
class MasterClientTestPeer {
 public:
  static void resetBroadcastRefusal() { MasterLookups::resetBroadcastRefusal(); }
};

using namespace testbed;

namespace master_client_test {

using std::chrono::milliseconds;

constexpr uint32_t kUid = 1000;
constexpr uint32_t kGid = 100;
// The user every operation of these tests acts for, unless a test names another.
constexpr Caller kCaller{kUid, kGid, 0};

// Sets the fields a session on 127.0.0.1:`port` needs; the rest keep what `configuration` held.
inline void fillConfiguration(Configuration& configuration, uint16_t port) {
  configuration.host = "127.0.0.1";
  configuration.port = port;
  configuration.mountPoint = "/mnt/test";
  configuration.subfolder = "/";
  configuration.localHostname = "localhost";
  configuration.registrationFlags = 0xA;
  configuration.requestTimeout = std::chrono::seconds(5);
  configuration.masterConnectTimeout = std::chrono::seconds(5);
  configuration.histogramBucketSize = std::chrono::microseconds(1000);
  configuration.histogramBucketCount = 100;
  configuration.maxSwiftReadConnectionsPerSecond = 10;
  configuration.maxSwiftReadConnectionsBurst = 500;
  configuration.clientSymlinks = FollowSymlinksMode::kServerDefault;
}

inline std::unique_ptr<Configuration> makeConfiguration(uint16_t port) {
  auto configuration = std::make_unique<Configuration>();
  fillConfiguration(*configuration, port);
  return configuration;
}

class MasterClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool aprInitialized = apr_initialize() == APR_SUCCESS;
    ASSERT_TRUE(aprInitialized);
    MasterClientTestPeer::resetBroadcastRefusal();
  }

  void TearDown() override {
    stopAll();
  }

  // Ends every session and stops the master.
  void stopAll() {
    for (auto& client : clients_) client->closeSession();
    clients_.clear();
    if (master_) master_->stop();
  }

  // Starts a master of the given version and makes a configuration record for it.
  void startMaster(TestbedVersion version = kTestbedProtocolVersion,
                   const std::function<void(Configuration&)>& tune = {}) {
    TestMasterOptions options;
    options.version = version;
    options.heartbeatPeriod = milliseconds(500);
    master_ = std::make_unique<TestMaster>(options);
    handlers_ = installMetadataHandlers(master_->operations());
    master_->start();
    auto configuration = makeConfiguration(master_->port());
    if (tune) tune(*configuration);
    adopt(std::move(configuration));
  }

  // Makes `configuration` the record the fixture's options are mapped from. Earlier records stay
  // alive for the clients built from them.
  void adopt(std::unique_ptr<Configuration> configuration) {
    configuration_ = configuration.get();
    records_.push_back(std::move(configuration));
  }

  // The product's options, except that a link dropped for a faulty reply comes back at once
  // instead of after the product's pause.
  static MasterConnection::Options connectionOptions() {
    MasterConnection::Options options;
    options.timing.reconnectIntervalStep = milliseconds(5);
    options.timing.reconnectMaxInterval = milliseconds(20);
    return options;
  }

  // The client's options from the record of startMaster(), with connectionOptions()'s timing.
  MasterClient::Options clientOptions() {
    MasterClient::Options options = masterClientOptions(*configuration_);
    options.connection.timing = connectionOptions().timing;
    options.chunkserverStatistics = &connections_.connections.statistics();
    return options;
  }

  // A client with its session on the master.
  MasterClient& connect() {
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    clients_.back()->initializeSession();
    return *clients_.back();
  }

  void start(TestbedVersion version = kTestbedProtocolVersion,
             const std::function<void(Configuration&)>& tune = {}) {
    startMaster(version, tune);
    client_ = &connect();
  }

  TestNamespace& ns() { return handlers_->model(); }
  size_t count(uint32_t type) const { return master_->log().count(type); }

  // The last request of a type that the master received.
  TestbedPacket lastRequest(uint32_t type) const {
    std::vector<LoggedPacket> packets = master_->log().ofType(type);
    if (packets.empty()) {
      ADD_FAILURE() << "no request of type " << type;
      return TestbedPacket();
    }
    return packets.back().packet;
  }

  // The request's fields after its message id.
  std::vector<uint8_t> fieldsAfterId(const TestbedPacket& packet) const {
    const size_t offset = packet.fieldOffset() + 4;
    if (packet.data.size() < offset) return {};
    return std::vector<uint8_t>(packet.data.begin() + offset, packet.data.end());
  }

  // Answers the next requests of `type` with `reply` (its message id replaced by the request's).
  void answerWith(uint32_t type, TestbedPacket reply) {
    master_->operations().set(type, [reply](const OperationRequest& request) {
      TestbedPacket answer = reply;
      answer.setMessageId(request.messageId);
      return std::vector<TestbedPacket>{answer};
    });
  }

  // Waits until the connection that carried the last request of `type` is closed: the client drops
  // a link whose master sent an undecodable reply.
  bool waitForDroppedConnection(uint32_t type) const {
    std::vector<LoggedPacket> packets = master_->log().ofType(type);
    if (packets.empty()) return false;
    const uint64_t id = packets.back().connectionId;
    return master_->waitForConnections(
        [id](const std::vector<ConnectionSnapshot>& connections) {
          for (const ConnectionSnapshot& connection : connections) {
            if (connection.id == id) return !connection.open;
          }
          return false;
        },
        std::chrono::seconds(10));
  }

  // True while the connection that carried the last request of `type` is open.
  bool connectionOfLastRequestOpen(uint32_t type) const {
    std::vector<LoggedPacket> packets = master_->log().ofType(type);
    if (packets.empty()) return false;
    for (const ConnectionSnapshot& connection : master_->connections()) {
      if (connection.id == packets.back().connectionId) return connection.open;
    }
    return false;
  }

  // The record of the last startMaster(), and every one before it, which earlier clients still read;
  // declared first, so that they outlive every client.
  std::vector<std::unique_ptr<const Configuration>> records_;
  const Configuration* configuration_ = nullptr;
  std::unique_ptr<TestMaster> master_;
  std::shared_ptr<MetadataHandlers> handlers_;
  // The chunkserver connections of the fixture's client, with the limiter of makeConfiguration().
  transport_test::TestChunkserverConnections connections_{10, 500};
  std::vector<std::unique_ptr<MasterClient>> clients_;
  MasterClient* client_ = nullptr;
};

// New-style reply of `type` with `version`, a placeholder message id and the given fields.
inline TestbedPacket newStyleReply(uint32_t type, uint32_t version, const WireWriter& fields) {
  WireWriter body;
  body.u32(0).raw(fields.bytes());
  return TestbedPacket::make(type, version, body);
}

inline TestbedPacket legacyReply(uint32_t type, const WireWriter& fields) {
  WireWriter body;
  body.u32(0).raw(fields.bytes());
  return TestbedPacket::legacy(type, body);
}

// Runs `f` and returns the status of the QarError it throws (fails the test otherwise).
template <class F>
QarStatus statusThrownBy(F&& f) {
  try {
    f();
  } catch (const QarError& e) {
    return e.status();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return kIoError;
  }
  ADD_FAILURE() << "no QarError thrown";
  return kIoError;
}

// Runs `f` and returns the text of the MasterClientException it throws.
template <class F>
std::string messageThrownBy(F&& f) {
  try {
    f();
  } catch (const MasterClientException& e) {
    return e.what();
  } catch (const QarError& e) {
    ADD_FAILURE() << "unexpected QarError " << int(e.status());
    return "";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no MasterClientException thrown";
  return "";
}

}  // namespace master_client_test

}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_MASTER_CLIENT_FIXTURE_H_
