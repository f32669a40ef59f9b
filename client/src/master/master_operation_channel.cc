/*
 * Passes each request to the borrowed connection and pairs the reply with the UUID of the server
 * that sent it, so that a reply which can't be decoded is reported against that server.
 */
#include "master/master_operation_channel.h"

#include <utility>

namespace qar {

MasterReply MasterOperationChannel::exchange(NetworkPacket request, uint32_t replyType) {
  auto [reply, uuid] = connection_.sendAndReceiveResponse(std::move(request), replyType);
  return MasterReply{std::move(reply), std::move(uuid)};
}

MasterReply MasterOperationChannel::exchange(NetworkPacket request, uint32_t replyType,
                                             const MasterConnection::CallTime& call) {
  auto [reply, uuid] = connection_.sendAndReceiveResponse(std::move(request), replyType, call);
  return MasterReply{std::move(reply), std::move(uuid)};
}

NetworkPacket MasterOperationChannel::exchangeSync(Socket& socket, NetworkPacket request, uint32_t replyType) {
  return connection_.sendAndReceiveResponseSync(socket, std::move(request), replyType, requestTimeout_);
}

// The decoder keeps a reference to the reply and its sink captures this channel, so both must
// outlive it.
MasterReplyDecoder MasterOperationChannel::decoder(const MasterReply& reply) {
  return MasterReplyDecoder(reply, [this](const std::string& uuid) { connection_.protocolError(uuid); });
}

}  // namespace qar
