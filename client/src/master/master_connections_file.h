#pragma once

#include <string>

#include "control/special_file.h"
#include "master/master_connection.h"

namespace qar {

// "/.-master-connections": a table of this client's links to the metadata servers and to the
// topology advertiser, one row per connection record, taken under the connection's main mutex so
// that the rows form one consistent picture.
//
// Refers to the MasterConnection, which must outlive it; owns only its cached text. Any thread may
// call it, except one that already holds the connection's main mutex. Writes fail with kOperationNotSupported.
// Throws std::bad_alloc only, besides the refusals of its base.
class MasterConnectionsFile : public CachedReadSpecialFile {
 public:
  explicit MasterConnectionsFile(const MasterConnection& connection);

  // "Idle" ... "Discarded"; an empty text for a value outside the enumeration.
  static std::string connectionStateName(MasterConnection::ConnectionState state);
  // "In-Cluster", "Out-Of-Cluster", "Superseded"; an empty text for any other value.
  static std::string clusterStateName(MasterConnection::ClusterState state);

 protected:
  std::string getDataString() override;

 private:
  const MasterConnection& connection_;
};

}  // namespace qar
