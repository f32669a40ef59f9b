#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "master/master_connection.h"
#include "master/master_reply.h"
#include "transport/socket.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"

namespace qar {

// What every group of master operations sends its requests through: one request and its reply over
// the session (or over a socket not yet under the dispatcher), the decoder that reports a bad reply
// as the answering server's fault, one-way packets, the wait for the session and the master's
// version that decides which form of a request to send.
//
// Borrows the MasterConnection, which must outlive it; owns nothing. Any thread, many at once.
// Throws what MasterConnection throws, unwrapped: the operations wrap it with their own name.
class MasterOperationChannel {
 public:
  MasterOperationChannel(MasterConnection& connection, std::chrono::microseconds requestTimeout)
      : connection_(connection), requestTimeout_(requestTimeout) {}
  MasterOperationChannel(const MasterOperationChannel&) = delete;
  MasterOperationChannel& operator=(const MasterOperationChannel&) = delete;

  QarVersion masterVersion() const { return connection_.masterVersion(); }

  // Sends a request carrying the message-id placeholder and returns the reply of `replyType`.
  MasterReply exchange(NetworkPacket request, uint32_t replyType);
  // Within the time of a call that began before, with a wait for the session.
  MasterReply exchange(NetworkPacket request, uint32_t replyType, const MasterConnection::CallTime& call);
  // The same on a socket the session routines are given, bounded by one request time-out.
  NetworkPacket exchangeSync(Socket& socket, NetworkPacket request, uint32_t replyType);
  // A one-way packet to the current master.
  void send(NetworkPacket packet) { connection_.sendPacket(std::move(packet)); }
  MasterReplyDecoder decoder(const MasterReply& reply);

  // The time of a call given no shorter allowance: one request time-out, the wait for the session
  // included.
  static constexpr std::chrono::nanoseconds kWholeTimeOut = std::chrono::nanoseconds::max();
  MasterConnection::CallTime startCall() const { return connection_.startCall(); }
  MasterConnection::CallTime startCall(std::chrono::nanoseconds allowed) const {
    return connection_.startCall(allowed);
  }
  void waitForSession() { connection_.waitForSession(requestTimeout_); }
  void waitForSession(const MasterConnection::CallTime& call) { connection_.waitForSession(call); }

 private:
  MasterConnection& connection_;
  const std::chrono::microseconds requestTimeout_;
};

}  // namespace qar
