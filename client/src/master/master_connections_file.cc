/*
 * Renders the state of the master connection as a text table, with a row for each metadata record
 * and a last one for the topology advertiser if there is one. The rows are built from a single
 * state view, so the master UUID and the records compared with it belong together.
 */
#include "master/master_connections_file.h"

#include "qar_common/table.h"

namespace qar {

namespace {

using RecordView = MasterConnection::RecordView;
using ConnectionRole = MasterConnection::ConnectionRole;

// The role is worked out by comparing UUIDs, so with no known master the metadata rows read
// "Shadow"; a topology row shows "-".
void addRecordRow(Table& table, const std::string& shownUuid, const RecordView& record,
                  const std::string& masterUuid) {
  const bool metadata = record.role == ConnectionRole::kMetadata;
  std::string role = "-";
  if (metadata) {
    role = record.uuid == masterUuid ? "Master" : "Shadow";
  }
  table.addRow(shownUuid, record.address.toString(), record.hasConnection ? "Yes" : "No", record.sessionId,
               role, MasterConnectionsFile::connectionStateName(record.connectionState),
               MasterConnectionsFile::clusterStateName(record.clusterState), metadata ? "Metadata" : "Topology");
}

}  // namespace

MasterConnectionsFile::MasterConnectionsFile(const MasterConnection& connection) : connection_(connection) {}

std::string MasterConnectionsFile::connectionStateName(MasterConnection::ConnectionState state) {
  using State = MasterConnection::ConnectionState;
  // Without a default case, compilers can warn when a new state is not named here. The empty text
  // below is reached only by a value outside the enumerators.
  switch (state) {
    case State::kIdle:
      return "Idle";
    case State::kConnecting:
      return "Connecting";
    case State::kGivenUp:
      return "Given-Up";
    case State::kConnected:
      return "Connected";
    case State::kActive:
      return "Active";
    case State::kError:
      return "Error";
    case State::kDiscarded:
      return "Discarded";
  }
  return "";
}

std::string MasterConnectionsFile::clusterStateName(MasterConnection::ClusterState state) {
  using State = MasterConnection::ClusterState;
  switch (state) {
    case State::kInCluster:
      return "In-Cluster";
    case State::kOutOfCluster:
      return "Out-Of-Cluster";
    case State::kSuperseded:
      return "Superseded";
  }
  return "";
}

std::string MasterConnectionsFile::getDataString() {
  Table table(0);
  table.addRow("UUID", "Address", "Conn", "Sess. ID", "Role", "Conn. status", "Server status");
  // Taken once, before the loop; asking again for each row could mix two moments.
  const MasterConnection::StateView state = connection_.state();
  for (const RecordView& record : state.records) {
    addRecordRow(table, record.uuid, record, state.masterUuid);
  }
  if (state.advertiser.has_value()) {
    // The advertiser is shown with "-" in place of a UUID.
    addRecordRow(table, "-", *state.advertiser, state.masterUuid);
  }
  const std::string text = table.toString("", Table::Align::kLeft) + "\n";
  return text;
}

}  // namespace qar
