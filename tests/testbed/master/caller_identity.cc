/*
 * Reads the uid and gids out of a request by stepping through its fields in wire order, discarding
 * those that come before the identity. callersIn applies callerOf to a whole log.
 */
#include "testbed/master/caller_identity.h"

#include "testbed/engine/wire_cursor.h"
#include "testbed/master/operation_table.h"

namespace qar::testbed {

std::optional<CallerIdentity> callerOf(const TestbedPacket& request) {
  try {
    WireReader in = request.fields();
    in.u32();  // message id
    CallerIdentity caller;
    switch (request.type) {
      case op::kExchangeData:
        in.u32();  // first inode
        in.u32();  // second inode
        caller.uid = in.u32();
        caller.gids.push_back(in.u32());
        return caller;
      case op::kSetPermissions: {
        in.u32();  // inode
        caller.uid = in.u32();
        const uint32_t count = in.u32();
        // The count comes from the packet itself: if it promises more gids than the fields hold, a
        // read throws WireFormatError and the partly filled caller is dropped for an empty result.
        for (uint32_t i = 0; i < count; ++i) caller.gids.push_back(in.u32());
        return caller;
      }
      case op::kSubtreeSetSpecialIds:
      case op::kSubtreeGetSpecialIds:
      case op::kSubtreeSetFlags:
      case op::kSubtreeGetFlags:
      case op::kCreateObjectStorageLink:
      case op::kGetObjectStorageLink:
      case op::kDeleteObjectStorageLink:
      case op::kFindObjectStorageLinks:
        in.u32();  // inode
        caller.uid = in.u32();
        caller.gids.push_back(in.u32());
        return caller;
      default:
        return std::nullopt;
    }
  } catch (const WireFormatError&) {
    return std::nullopt;
  }
}

std::vector<CallerIdentity> callersIn(const PacketLog& log) {
  std::vector<CallerIdentity> callers;
  for (const LoggedPacket& logged : log.all()) {
    // Requests without a readable identity leave no entry, so positions here need not match those
    // in log.all().
    if (std::optional<CallerIdentity> caller = callerOf(logged.packet)) callers.push_back(*caller);
  }
  return callers;
}

}  // namespace qar::testbed
