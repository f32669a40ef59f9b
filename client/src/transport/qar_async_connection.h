#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/apr_socket.h"
#include "transport/multiplexable.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/timer.h"

namespace qar {

// One TCP connection exchanging whole packets under a Multiplexer: reads ahead through a PacketReader,
// writes through a PacketWriter and times the last data in and out for the multiplexer's time-outs.
//
// A caller thread may also take the connection over for a while: write its packet itself
// (sendPacketFromCaller) and read the replies itself (beginCallerReceive ... endCallerReceive), so that
// a request on an idle link needs no hand-over to the multiplexer's thread and back. Meanwhile the
// multiplexer's thread keeps off the reader (and stops asking to read), and the caller learns at the
// end whether that thread must be woken to pick up what is left. With a receive watch
// (ReceiveWatch::kKeptByConnection) the caller waits in a descriptor of its own that takes the
// socket's wake-ups ahead of the watch the multiplexer polls, so that neither taking reading over
// nor giving it back needs a system call: the multiplexer hears of the socket only when no caller
// waits, and then takes its watch off the socket for as long as callers keep reading. Its thread
// must then call reviewReceiveWatch() now and then, which puts the watch back once the link has
// been left alone (see Watch in the .cc).
//
// Owns its socket, reader and writer; not movable (the reader and writer refer to the socket).
// enqueuePacket, enqueueObject, sendPacketFromCaller, wantSend, wantReceive, pickReceivedPacket,
// beginCallerReceive, receiveWatch, receiveWatchShown and shutdownSocket may be called from any
// thread (the reader is guarded by a mutex of its own); the other caller-receive calls and the
// caller-write hold by the caller that reads; receiveData, sendData, pickReceivedPacket and
// reviewReceiveWatch are the multiplexer's thread's while registered; the synchronous calls
// belong to the owner's thread while unregistered. Throws what the reader, writer and socket
// throw, and TimeoutException from the synchronous calls.
//
// The send timer reads the clock given at construction (which must outlive the connection), and so
// does the time of the last data received; the synchronous calls and the caller's wait for data bound
// real waits for the socket, so their limits are real time.
class QarAsyncConnection : public Multiplexable {
 public:
  enum class ReceiveWatch : uint8_t {
    // The multiplexer polls the socket's readability, asking wantReceive() before every poll.
    kAskedBeforePoll = 0,
    // The connection keeps an epoll descriptor watching its socket as its receiveWatch().
    kKeptByConnection = 1,
  };

  // The socket is connected already, or its asynchronous connect has been started. Throws
  // OsException when the receive watch cannot be made.
  explicit QarAsyncConnection(AprSocket socket, const Clock& clock = realClock(),
                              ReceiveWatch watch = ReceiveWatch::kAskedBeforePoll);
  ~QarAsyncConnection() override;
  QarAsyncConnection(const QarAsyncConnection&) = delete;
  QarAsyncConnection& operator=(const QarAsyncConnection&) = delete;

  void enqueuePacket(NetworkPacket packet) { writer_.sendPacket(std::move(packet)); }
  void enqueueObject(std::shared_ptr<const Writable> object) { writer_.sendData(std::move(object)); }
  // See PacketWriter::sendPacketFromCaller: true when the multiplexer's thread must be woken to write.
  bool sendPacketFromCaller(NetworkPacket packet) { return writer_.sendPacketFromCaller(std::move(packet)); }
  // See PacketWriter::holdCallerWrites: the reading caller holds while it hands replies out.
  void holdCallerWrites() { writer_.holdCallerWrites(); }
  bool releaseCallerWrites() { return writer_.releaseCallerWrites(); }

  bool hasReceivedPacket() const;
  NetworkPacket getReceivedPacket();
  // The oldest complete packet into `packet`; false when there is none, or while a caller reads.
  bool pickReceivedPacket(NetworkPacket& packet);

  // Makes the calling thread the connection's reader (or whichever caller it hands reading on to)
  // until endCallerReceive(); false when another caller reads already, which that reader learns at
  // its end (kCallerTurnedAway). Never a system call.
  bool beginCallerReceive();
  // The reader's wait for data: false when `timeout` (real time, positive) passed first. Throws the
  // socket's failure, also when shutdownSocket() ended the wait.
  bool waitForDataAsCaller(std::chrono::microseconds timeout);
  // The reader's read step (never blocks). Throws PacketReaderException.
  void readAsCaller();
  // The reader takes the complete packets, oldest first, for as long as `wanted` says yes to the
  // oldest, into `taken`; returns whether packets are left. `wanted` runs under the reader's mutex.
  bool takeReceivedPackets(const std::function<bool(const NetworkPacket&)>& wanted, std::vector<NetworkPacket>& taken);
  // What the multiplexer's thread needs once a caller gave reading back.
  enum class CallerReceiveEnd : uint8_t {
    kNothing = 0,
    // It polls without this connection's data: a wake-up of that poll, if it is still in it. Never
    // with a receive watch.
    kWakeItsPoll = 1,
    // Complete packets wait in the reader, where a poll does not look: a wake-up in any case.
    kPacketsLeft = 2,
    // Reading was NOT given back: a caller was turned away by beginCallerReceive() since the last
    // end (or since this answer was last given), perhaps after the reader last looked for a caller
    // to hand reading on to, and may be waiting for a reply that nobody reads. The reader looks
    // again and hands reading on, or ends again. Never when complete packets are left.
    kCallerTurnedAway = 3,
  };
  // Gives reading back to the multiplexer's thread (but see kCallerTurnedAway). `repliesOwed`: the
  // reader leaves while replies may still come that no caller will read (packets left for the
  // multiplexer's thread while requests wait, callers that wait without reading); the multiplexer
  // must then hear of the socket, so the watch goes back, and reading is given back whoever was
  // turned away. With a receive watch, a system call only when the watch goes back: for
  // `repliesOwed`, for a caller turned away, after a review found this reading in progress, or when
  // the caller may have left data on the socket.
  CallerReceiveEnd endCallerReceive(bool repliesOwed = false);
  enum class WatchReview : uint8_t {
    // The watch holds the socket (again).
    kShown = 0,
    // Off while the same reading (with its hand-overs) as at the previous review goes on: its end
    // puts it back, no review is due before.
    kOffUntilReadingEnds = 1,
    // Off, and callers read since the previous review: another one is due.
    kOffReviewDue = 2,
  };
  // With a receive watch taken off the socket: puts it back when no caller reads now and none began
  // reading since the previous call, so that the multiplexer hears again of what comes on a link
  // the callers left; until then, data that comes when no caller reads waits for the next caller or
  // review. A reading found by two reviews in a row puts it back at its end instead. A system call
  // only when the watch goes back. Throws nothing.
  WatchReview reviewReceiveWatch();
  // Whether the multiplexer's watch holds the socket; false without a receive watch. For tests.
  bool receiveWatchShown() const;

  // Shuts the socket down both ways (see AprSocket::shutdownBothWays), for an owner that drops the
  // connection while a caller may still wait on it.
  void shutdownSocket() noexcept { socket_.shutdownBothWays(); }

  NetworkPacket receivePacketNow(std::chrono::microseconds timeout);
  void sendPacketNow(NetworkPacket packet, std::chrono::microseconds timeout);

  bool wantReceive() override;
  apr_file_t* receiveWatch() override;
  void receiveData() override;
  std::chrono::microseconds timeSinceDataReceived() const override;
  bool wantSend() override { return writer_.wantsWrite(); }
  void sendData() override;
  std::chrono::microseconds timeSinceDataSent() const override;
  AprSocket& getSocket() override { return socket_; }

 private:
  // Bits of readState_.
  static constexpr uint32_t kCallerReads = 1;
  static constexpr uint32_t kMultiplexerWaits = 2;
  // Set by a failed beginCallerReceive(); see CallerReceiveEnd::kCallerTurnedAway.
  static constexpr uint32_t kCallerTurnedAway = 4;
  // A review found the watch off while a caller read: the reading's end puts it back.
  static constexpr uint32_t kReviewWaitsForEnd = 8;

  // readMutex_ held: whether a caller reads; if so, notes that the multiplexer's thread polls without
  // this connection's data and must be woken when the caller ends.
  bool callerReadsNotingWaitLocked();
  // readMutex_ held, watch taken off: puts it back onto the socket.
  void showWatchLocked();
  void noteDataReceived();

  struct Watch;

  AprSocket socket_;
  const Clock& clock_;
  // Null without a receive watch; it holds the socket except from the time the multiplexer heard of
  // data that a caller reads until a reading's end or a review puts it back (changed under
  // readMutex_; see Watch in the .cc).
  std::unique_ptr<Watch> watch_;
  mutable std::mutex readMutex_;
  // Guarded by readMutex_.
  PacketReader reader_;
  uint32_t readState_ = 0;
  // Whether the reading caller was woken for data that it has not read to the end; see Watch.
  bool callerMayLeaveData_ = false;
  // The clock's time of the last data read, in nanoseconds since its epoch.
  std::atomic<int64_t> lastReceiveNs_;
  PacketWriter writer_;
  Timer sendTimer_;
};

}  // namespace qar
