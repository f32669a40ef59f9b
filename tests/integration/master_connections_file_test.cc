// "/.-master-connections" against test masters on loopback: a master without HA, an HA cluster with
// its topology advertiser, and the file as MasterClient hands it out.
#include "master/master_connections_file.h"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "master/master_client.h"
#include "integration/master_client_fixture.h"
#include "integration/session_test_configuration.h"
#include "mount/client_options.h"
#include "testbed/master/test_cluster.h"
#include "testbed/master/test_master.h"

namespace qar {

using namespace testbed;

namespace {

using session_test::patience;
using namespace std::chrono_literals;
using Row = std::vector<std::string>;

// Checks the connections table by turning its text back into rows of cells and comparing those
// with what test masters on loopback report about themselves. parseTable checks the layout of
// every text it splits, so each poll is also a format check. In the first fixture a test starts
// its master or cluster, calls connect, and then polls through rowsWhen, which needs that
// connection. The last fixture gets the file from a running client instead. APR is initialized
// here during static initialization, and SetUp refuses to go on if that failed.
const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

const Row kHeader = {"UUID", "Address", "Conn", "Sess. ID", "Role", "Conn. status", "Server status"};

// The table's rows split into cells; checks on the way that the text ends with one line feed,
// that every cell is followed by two blanks and that each column starts where the header's does.
std::vector<Row> parseTable(const std::string& text) {
  // The expectations in here are non-fatal, so a malformed text still yields rows and the caller
  // goes on with whatever could be split.
  std::vector<Row> rows;
  EXPECT_FALSE(text.empty());
  if (text.empty()) return rows;
  EXPECT_EQ(text.back(), '\n');
  // A text of one character is taken whole, because size() - 2 would wrap around and make substr
  // throw.
  EXPECT_NE(text.substr(text.size() < 2 ? 0 : text.size() - 2), "\n\n");
  std::vector<std::vector<size_t>> starts;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    EXPECT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() < 2 ? 0 : line.size() - 2), "  ") << line;
    Row row;
    std::vector<size_t> rowStarts;
    size_t pos = 0;
    while (pos < line.size()) {
      // Two blanks end a cell while a single one belongs to it, which keeps "Sess. ID" in one
      // piece. If the closing blanks are missing, end is npos: substr then takes the rest of the
      // line and the search below ends the loop.
      const size_t end = line.find("  ", pos);
      row.push_back(line.substr(pos, end - pos));
      rowStarts.push_back(pos);
      // Skips padding and separator together. An empty cell after the first would be swallowed
      // too, so its row comes out shorter; the row.size() == 8 checks in the tests notice that.
      pos = line.find_first_not_of(' ', end);
      if (pos == std::string::npos) break;
    }
    rows.push_back(row);
    starts.push_back(rowStarts);
    lineStart = lineEnd + 1;
  }
  for (size_t r = 1; r < starts.size(); ++r) {
    // The header names seven columns but data rows have eight cells, so only the columns both rows
    // share are compared; the eighth has no header position to match.
    for (size_t c = 0; c < std::min(starts[0].size(), starts[r].size()); ++c) {
      EXPECT_EQ(starts[r][c], starts[0][c]) << "row " << r << " column " << c << "\n"
                                            << text;
    }
  }
  return rows;
}

std::string readWhole(SpecialFile& file) {
  auto descriptor = file.open();
  std::string text;
  char buffer[16];
  // Small pieces, as tools read: all of them come from one text.
  for (uint64_t n; (n = descriptor->pread(buffer, text.size(), sizeof(buffer))) > 0;) {
    // Appending also moves the offset of the next pread, which is text.size(). With full reads a
    // 40-byte text is fetched at 0, 16 and 32, and the read at 40 returns 0 and ends the loop.
    text.append(buffer, n);
  }
  return text;
}

class MasterConnectionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gAprInitialized);
  }

  void TearDown() override {
    // The connection goes first, while the servers it talks to are still up. The null checks
    // matter because a test fills only one of master_ and cluster_, and a failed SetUp fills
    // nothing.
    if (connection_) connection_->shutdown();
    connection_.reset();
    cluster_.reset();
    if (master_) master_->stop();
  }

  static TestMasterOptions serverOptions() { return session_test::makeSessionServerOptions(200ms); }

  MasterConnection& connect(uint16_t port) {
    configuration_ = session_test::makeSessionConfiguration(port);
    MasterConnection::Options options = masterConnectionOptions(*configuration_);
    // Short intervals let a lost server or a new topology show up well within the patience that
    // rowsWhen allows.
    options.timing.socketPollTimeout = 20ms;
    options.timing.heartbeatSendInterval = 200ms;
    options.timing.reconnectIntervalStep = 10ms;
    options.timing.reconnectMaxInterval = 50ms;
    options.timing.topologyRequestInterval = 200ms;
    connection_ = std::make_unique<MasterConnection>([] {}, options);
    connection_->initialize();
    return *connection_;
  }

  // Rows of a fresh text (the cache is dropped first), waiting until `ready` holds for them.
  std::vector<Row> rowsWhen(MasterConnectionsFile& file, const std::function<bool(const std::vector<Row>&)>& ready) {
    std::vector<Row> rows;
    // The result of the wait is dropped: after a time-out the rows of the last poll are returned
    // although `ready` never held, so callers have to assert on them again.
    connection_->waitForState([&] {
      file.dropCachedContents();
      rows = parseTable(file.getDataStringWithCache());
      return ready(rows);
    },
                              patience());
    return rows;
  }

  std::unique_ptr<TestMaster> master_;
  std::unique_ptr<TestCluster> cluster_;
  // Outlives the connection, which reads its registration flags.
  std::unique_ptr<Configuration> configuration_;
  std::unique_ptr<MasterConnection> connection_;
};

TEST_F(MasterConnectionsFileTest, NonHaMasterIsOneMetadataRow) {
  TestMasterOptions options = serverOptions();
  options.version = TestbedVersion(2, 10, 0);
  master_ = std::make_unique<TestMaster>(options);
  master_->start();
  MasterConnection& mc = connect(master_->port());
  ASSERT_EQ(mc.masterUuid(), MasterConnection::kNonHaMasterUuid);

  MasterConnectionsFile file(mc);
  const Row expected = {MasterConnection::kNonHaMasterUuid,
                        "127.0.0.1:" + std::to_string(master_->port()),
                        "Yes",
                        std::to_string(mc.currentSessionId()),
                        "Master",
                        "Active",
                        "In-Cluster",
                        "Metadata"};
  // Waits for the complete row, since connection and session state may still be settling when the
  // first text is made. The assertions below repeat the condition to report a time-out.
  const std::vector<Row> rows = rowsWhen(file, [&](const auto& r) { return r.size() == 2 && r[1] == expected; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], kHeader);
  EXPECT_EQ(rows[1], expected);

  // The attributes report the length of the text the reads then return.
  const QarFileAttributes attributes = file.getattr();
  EXPECT_EQ(attributes.mode, 0444);
  const std::string text = readWhole(file);
  EXPECT_EQ(attributes.length, text.size());
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "UUID    Address" + std::string(std::to_string(master_->port()).size() + 10 - 7, ' ') +
                "  Conn  Sess. ID  Role    Conn. status  Server status  ");

  // A control file that shows state takes no writes.
  auto descriptor = file.open();
  try {
    descriptor->pwrite(Caller{}, "x", 0, 1);
    // Without this a write that throws nothing would let the test pass.
    FAIL() << "write accepted";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kOperationNotSupported);
  }
}

TEST_F(MasterConnectionsFileTest, ClusterShowsMasterShadowsAndAdvertiserLast) {
  TestClusterOptions options;
  options.servers = 3;
  options.serverOptions = serverOptions();
  cluster_ = std::make_unique<TestCluster>(options);
  cluster_->start();
  MasterConnection& mc = connect(cluster_->entryPort());
  const std::string masterUuid = cluster_->server(0).uuid();
  ASSERT_EQ(mc.masterUuid(), masterUuid);
  const std::string sessionId = std::to_string(mc.currentSessionId());

  MasterConnectionsFile file(mc);
  // Every server linked, registered and polled by the dispatcher.
  auto allLinked = [&](const std::vector<Row>& rows) {
    if (rows.size() != 5) return false;
    for (size_t i = 1; i < 4; ++i) {
      if (rows[i].size() != 8 || rows[i][2] != "Yes" || rows[i][3] != sessionId || rows[i][5] != "Active") {
        return false;
      }
    }
    return true;
  };
  const std::vector<Row> rows = rowsWhen(file, allLinked);
  ASSERT_TRUE(allLinked(rows)) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0], kHeader);

  std::vector<std::string> seenUuids;
  for (size_t i = 1; i < 4; ++i) {
    const Row& row = rows[i];
    seenUuids.push_back(row[0]);
    // 3 means that no server has this UUID; the assertion after the loop stops the test before
    // that value is used as an index.
    size_t server = 3;
    for (size_t s = 0; s < 3; ++s) {
      if (cluster_->server(s).uuid() == row[0]) server = s;
    }
    ASSERT_LT(server, 3u) << row[0];
    EXPECT_EQ(row[1], "127.0.0.1:" + std::to_string(cluster_->server(server).port()));
    // Server 0 was confirmed as the master right after connecting. The order of the server rows is
    // not assumed, hence the search by UUID.
    EXPECT_EQ(row[4], server == 0 ? "Master" : "Shadow");
    EXPECT_EQ(row[6], "In-Cluster");
    EXPECT_EQ(row[7], "Metadata");
  }
  // adjacent_find sees only neighbouring duplicates, so the list is sorted first. Three distinct
  // UUIDs that each belong to one of three servers mean that each server has exactly one row.
  std::sort(seenUuids.begin(), seenUuids.end());
  EXPECT_EQ(std::adjacent_find(seenUuids.begin(), seenUuids.end()), seenUuids.end());

  const Row& advertiser = rows[4];
  // allLinked does not look at this row, so its length is checked here before its cells are read.
  ASSERT_EQ(advertiser.size(), 8u);
  EXPECT_EQ(advertiser[0], "-");
  EXPECT_EQ(advertiser[1], "127.0.0.1:" + std::to_string(cluster_->advertiser()->port()));
  EXPECT_EQ(advertiser[4], "-");
  EXPECT_EQ(advertiser[3], "0");
  EXPECT_EQ(advertiser[6], "In-Cluster");

  // A shadow that went away keeps its row, without a link.
  const std::string lostShadow = cluster_->server(2).uuid();
  cluster_->kill(2);
  const std::vector<Row> lost = rowsWhen(file, [&](const std::vector<Row>& r) {
    for (const Row& row : r) {
      if (row.size() == 8 && row[0] == lostShadow && row[2] == "No") return true;
    }
    return false;
  });
  // Guards against a loop that matches nothing: if the row had vanished instead of losing its
  // link, none of the expectations inside would run.
  bool lostShown = false;
  for (const Row& row : lost) {
    if (row.size() == 8 && row[0] == lostShadow) {
      lostShown = true;
      EXPECT_EQ(row[2], "No") << ::testing::PrintToString(lost);
      EXPECT_EQ(row[4], "Shadow");
      // Which state the broken connection is in depends on when the text was made, so only Active
      // is ruled out.
      EXPECT_NE(row[5], "Active");
    }
  }
  EXPECT_TRUE(lostShown) << ::testing::PrintToString(lost);
  EXPECT_EQ(advertiser[7], "Topology");

  // After a failover the other server is shown as the master.
  cluster_->promote(1);
  const std::string newMaster = cluster_->server(1).uuid();
  const std::vector<Row> after = rowsWhen(file, [&](const std::vector<Row>& r) {
    for (const Row& row : r) {
      if (row.size() == 8 && row[0] == newMaster && row[4] == "Master") return true;
    }
    return false;
  });
  // The wait ends as soon as the new master is shown; counting also demands that server 0 no
  // longer appears as one.
  size_t masters = 0;
  for (const Row& row : after) {
    if (row.size() == 8 && row[4] == "Master") {
      ++masters;
      EXPECT_EQ(row[0], newMaster);
    }
  }
  EXPECT_EQ(masters, 1u) << ::testing::PrintToString(after);
}

TEST(MasterConnectionsFileNamesTest, StatusTexts) {
  using State = MasterConnection::ConnectionState;
  using Cluster = MasterConnection::ClusterState;
  // The last entry casts a number outside the listed states, for which the name has to be empty.
  // The cluster states below get the same check.
  const std::pair<State, const char*> states[] = {
      {State::kIdle, "Idle"},
      {State::kConnecting, "Connecting"},
      {State::kGivenUp, "Given-Up"},
      {State::kConnected, "Connected"},
      {State::kActive, "Active"},
      {State::kError, "Error"},
      {State::kDiscarded, "Discarded"},
      {static_cast<State>(7), ""},
  };
  for (const auto& [state, name] : states) {
    EXPECT_EQ(MasterConnectionsFile::connectionStateName(state), name);
  }
  const std::pair<Cluster, const char*> clusterStates[] = {
      {Cluster::kInCluster, "In-Cluster"},
      {Cluster::kOutOfCluster, "Out-Of-Cluster"},
      {Cluster::kSuperseded, "Superseded"},
      {static_cast<Cluster>(3), ""},
  };
  for (const auto& [state, name] : clusterStates) {
    EXPECT_EQ(MasterConnectionsFile::clusterStateName(state), name);
  }
}

class MasterClientConnectionsFileTest : public master_client_test::MasterClientFixture {};

TEST_F(MasterClientConnectionsFileTest, MasterClientHandsOutTheFile) {
  start();
  MasterClient& client = *client_;
  std::unique_ptr<SpecialFile> file = client.getMasterConnectionsFile();
  ASSERT_NE(dynamic_cast<MasterConnectionsFile*>(file.get()), nullptr);
  const std::string sessionId = std::to_string(client.currentSessionId());
  std::vector<Row> rows;
  // Each poll opens the file anew and reads it in small pieces, without dropping the cache as
  // rowsWhen does. The rows live outside the lambda so that a time-out can print the last ones.
  auto masterShown = [&] {
    rows = parseTable(readWhole(*file));
    for (const Row& row : rows) {
      if (row.size() == 8 && row[0] == client.masterUuid() && row[3] == sessionId && row[4] == "Master" &&
          row[5] == "Active") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(client.waitForConnectionState(masterShown, patience())) << ::testing::PrintToString(rows);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], kHeader);
}

}  // namespace

}  // namespace qar
