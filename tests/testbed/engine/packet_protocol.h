// What a test server built on a PacketServer tells the engine about its protocol: how it answers a
// request, what the status and error forms of a reply are, and which fields of a request fault
// rules may match on.
#ifndef QAR_TESTS_TESTBED_ENGINE_PACKET_PROTOCOL_H_
#define QAR_TESTS_TESTBED_ENGINE_PACKET_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "testbed/engine/fault_script.h"
#include "testbed/engine/link.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// Implemented by each kind of test server. Every call but heartbeat() and forget() is made on the thread of the
// link the packet came on, for one packet at a time per link; calls for different links may run at
// once. answer() may throw WireFormatError (or any std::exception) for a malformed request: the
// server records a protocol error and closes the link.
class PacketProtocol {
 public:
  virtual ~PacketProtocol() = default;

  // Called as soon as a packet was read, before the fault script sees it (for example to hold
  // back unsolicited packets from the start of a TLS handshake on).
  virtual void arrived(Link& link, const TestbedPacket& packet) {
    (void)link;
    (void)packet;
  }
  // The normal answers to one request, in order (none answers nothing).
  virtual std::vector<TestbedPacket> answer(Link& link, const TestbedPacket& request) = 0;
  // Called after answer() once the request is logged, before its replies go out: for work that
  // talks with the client itself, such as a TLS handshake, which a test must be able to see
  // asked for while it runs. May throw like answer().
  virtual void answered(Link& link, const TestbedPacket& request) {
    (void)link;
    (void)request;
  }
  // Called by a link's thread once a batch of requests is handled and their replies are written;
  // also when the link ends. Unsolicited packets sent from here, to this link or to others, go out
  // behind those replies. May not throw.
  virtual void batchHandled(Link& link) { (void)link; }
  // The status form of the reply to `request`, for ScriptAction::withStatus.
  virtual std::vector<TestbedPacket> statusReply(const TestbedPacket& request, uint8_t status) = 0;
  // The protocol's error packet, for ScriptAction::error.
  virtual TestbedPacket errorReply(const TestbedPacket& request, uint8_t status) = 0;
  // Whether the request's first field is a message id the reply echoes (ScriptAction::wrongId).
  virtual bool carriesMessageId(const TestbedPacket& request) const = 0;
  // Fills the fields of `view` that this kind of request carries. Must not throw on a short or
  // malformed packet: it leaves the fields empty instead.
  virtual void describe(RequestView& view) const { (void)view; }
  // A finished link dropped out of the server's history: per-link state kept for it may go.
  // Called under the server's state lock (see PacketServer::changeState); must not call the server.
  virtual void forget(uint64_t linkId) { (void)linkId; }
  // Whether handling a request of this type may take the link's byte stream over (answered()
  // talking with the client, a stream of the link's own put in place): with
  // PacketServerOptions::batchPackets such a request is the last of its batch, and the replies
  // to the requests before it go out before answered() runs.
  virtual bool endsBatch(uint32_t type) const {
    (void)type;
    return false;
  }
  // Whether a request of a type endsBatch() names may in fact take the link's byte stream over now;
  // when not, a batch is received without looking at the socket first. Called by a link's thread
  // before each batch.
  virtual bool takesStreamsOver() const { return true; }
  // The packet sent on quiet links every heartbeat period; none: no heartbeats.
  virtual std::optional<TestbedPacket> heartbeat() const { return std::nullopt; }
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_PACKET_PROTOCOL_H_
