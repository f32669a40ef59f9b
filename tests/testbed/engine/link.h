// One accepted client connection of a PacketServer: its socket, the stream packets go through
// (plain, or one the protocol put in place such as a TLS stretch) and the rules for what may be
// sent on it.
#ifndef QAR_TESTS_TESTBED_ENGINE_LINK_H_
#define QAR_TESTS_TESTBED_ENGINE_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/engine/packet_stream.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// Owns the descriptor (closed by finish()). Sending may be done from any thread; receiving,
// queueing and stream changes only by the link's own thread (the one its PacketServer runs it on).
// Sends never throw: a send that cannot go out returns false and shuts the socket down.
//
// Replies may be queued and sent together by flush(); every send, from whatever thread, writes
// the queued replies first, so nothing overtakes a reply to a request handled before it.
class Link {
 public:
  Link(uint64_t id, int fd, uint16_t peerPort, Clock& clock);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  uint64_t id() const { return id_; }
  uint16_t peerPort() const { return peerPort_; }
  int fd() const { return fd_; }

  // A reply: goes out unless the link is silent or closed.
  bool send(const TestbedPacket& packet);
  // A reply kept for the next flush(), or dropped at once if the link is silent: silence that
  // begins with a later request does not take back the replies to earlier ones. Link thread only.
  void queue(const TestbedPacket& packet);
  // Sends the queued replies in one write; false when they could not go out. Link thread only.
  bool flush();
  // A packet the client did not ask for (a heartbeat, a notification): held back inside a
  // protected stretch, and, with `onlyIfQuietSince`, when anything was sent since then.
  bool sendUnsolicited(const TestbedPacket& packet,
                       std::optional<Clock::TimePoint> onlyIfQuietSince = std::nullopt);

  // From now on until setStream(nullptr), unsolicited packets are held back (for example from the
  // request that starts a TLS handshake until the end of the TLS stretch).
  void beginProtectedStretch();
  // Reads and writes go through `stream` from now on; null goes back to plain and ends the
  // protected stretch. Link thread only.
  void setStream(std::unique_ptr<PacketStream> stream);
  bool hasOwnStream() const;
  // Reads the next packet through the current stream. Link thread only. Throws
  // StreamClosedError or WireFormatError.
  TestbedPacket receive();
  // Reads every whole packet the client has sent so far, at least one (waiting for it), and
  // appends them to `batch` in order. A packet of a type `endsBatch` names is the last one taken.
  // With `mayTakeOver` (the protocol may put a stream of its own in place while handling such a
  // packet) the bytes after it are left on the socket, for that stream to read from the descriptor
  // itself: the socket is looked at before it is read, and a packet not yet whole is read alone as
  // it arrives. Without, one receive takes everything the socket holds, and the bytes after the
  // batch (whole packets behind one that ended it, a packet not yet whole) are kept for the next
  // call, which takes the whole ones without waiting. Link thread only. Throws like receive().
  void receiveBatch(std::vector<TestbedPacket>& batch, const std::function<bool(uint32_t type)>& endsBatch,
                    bool mayTakeOver = true);
  // Hands back the data of a packet whose handling is done, for the next receive() to fill
  // without allocating and zeroing them anew. Link thread only.
  void recycle(std::vector<uint8_t> data);
  // See PlainPacketStream::setReadAhead; before the first receive(). Link thread only.
  void setReadAhead(size_t bytes) { plain_.setReadAhead(bytes); }
  // Whether bytes the client sent are read ahead and not yet received as a packet (so the socket
  // may not show them as readable). Link thread only.
  bool inputBuffered() const { return plain_.buffered() > 0; }

  // Stops the link: the link thread's receive fails soon after. Any thread.
  void shutdown();
  // Ends reading only: the link's thread finds the stream's end after what it has read, and what
  // it answers still goes out.
  void shutdownReading();
  bool silent() const { return silent_; }
  void goSilent() { silent_ = true; }
  // The server's silence applies to every link at once.
  void setServerSilence(const std::atomic<bool>* serverSilent) { serverSilent_ = serverSilent; }
  // Closes the descriptor; later sends return false. Link thread only, once, at its end.
  void finish();
  // Packets whose handling is done: raised by the link thread, read by any thread without a lock.
  size_t packetsHandled() const { return packetsHandled_.load(); }
  void countHandled() { packetsHandled_.fetch_add(1); }
  // Receives into a batch that brought bytes: what the peer wrote at once comes in one (unless it is
  // larger than the inbox), so a test sees in how many writes at least its requests came. Read by
  // any thread without a lock.
  size_t receives() const { return receives_.load(); }

 private:
  bool sendLocked(const TestbedPacket& packet);
  // receiveBatch without a look first: takes the whole packets carried from the batch before, or
  // else receives what the socket holds behind the carried bytes.
  void receiveAvailable(std::vector<TestbedPacket>& batch, const std::function<bool(uint32_t type)>& endsBatch);
  // Writes the queued bytes through the current stream and empties the queue; false (and the
  // socket shut down) when the write failed.
  bool writeQueuedLocked();

  const uint64_t id_;
  const int fd_;
  const uint16_t peerPort_;
  Clock& clock_;
  const std::atomic<bool>* serverSilent_ = nullptr;
  std::atomic<bool> silent_{false};
  std::atomic<size_t> packetsHandled_{0};
  std::atomic<size_t> receives_{0};

  mutable std::mutex writeMutex_;  // guards the fields below and every write on fd_
  PlainPacketStream plain_;
  std::unique_ptr<PacketStream> own_;  // changed only by the link thread
  std::vector<uint8_t> spare_;         // the link thread's
  std::vector<uint8_t> inbox_;         // the link thread's: bytes of a batch
  size_t carried_ = 0;                 // the link thread's: bytes at the front of inbox_ kept for the next batch
  std::vector<uint8_t> queued_;        // replies queued and not yet sent
  bool closed_ = false;
  bool protectedStretch_ = false;
  Clock::TimePoint lastSent_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_LINK_H_
