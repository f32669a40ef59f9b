// The connection's side of the synchronous exchanges on a socket not yet under the dispatcher: the
// login, and the exchange the session routines of other subsystems use.

#include "master/master_connection.h"

namespace qar {

NetworkPacket MasterConnection::sendAndReceiveResponseSync(Socket& socket, NetworkPacket request,
                                                           uint32_t expectedType, std::chrono::microseconds timeout) {
  return MasterLogin::sendAndReceiveResponseSync(
      socket, std::move(request), expectedType, timeout,
      [this](const NetworkPacket& packet) { return processSpecialPacket(packet, ""); });
}

MasterLogin MasterConnection::loginOn(AprSocket& socket) {
  return MasterLogin(socket, options_.login,
                     [this](const NetworkPacket& packet) { return processSpecialPacket(packet, ""); });
}

}  // namespace qar
