#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/socket.h"
#include "transport/writable.h"
#include "qar_common/core/network_packet.h"

namespace qar {

// Keeps a queue of outgoing byte ranges (packets, or data blocks shared without copying) and writes as
// much of it as the socket takes, in non-blocking steps or synchronously with a time-out.
//
// Owns the queued items; the socket is not owned and must outlive it. sendData, sendPacket,
// hasPendingData, wantsWrite, sendPacketFromCaller and the hold calls may be called from any
// thread (the hold calls by one holder at a time); writeData and sendPacketNow by one thread at a
// time (the writing thread). The mutex is never held across a socket call. writeData passes the
// socket's SocketException through; sendPacketNow also throws TimeoutException.
class PacketWriter {
 public:
  static constexpr size_t kMaxBuffersPerWrite = 32;
  // Gathered writes a caller makes of what others queued behind it before it hands the rest on.
  static constexpr int kCallerWriteRounds = 4;

  explicit PacketWriter(Socket& socket);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  void sendData(std::shared_ptr<const Writable> data);
  void sendPacket(NetworkPacket packet);
  bool hasPendingData() const;
  // Queued data that the writing thread may write now: none while another thread writes through
  // sendPacketFromCaller(), nor while a caller holds writes.
  bool wantsWrite() const;

  // Writes `packet` on the calling thread when nothing is queued and nobody else writes, so that a
  // request on an idle link costs no hand-over to the writing thread; otherwise, and for the part
  // the socket did not take, queues it behind what is queued. A caller that writes also writes what
  // other callers queued behind it meanwhile (a few gathered writes at most), so that under load
  // requests leave in batches from the callers' threads. Returns whether queued data is left for
  // the writing thread (whose poll must then be woken); a packet queued behind a caller that writes
  // is that caller's to send or to hand on. The socket's write must be safe against a concurrent
  // read on another thread, as a plain TCP socket's is. Throws what the socket's write throws, with
  // nothing of `packet` written.
  bool sendPacketFromCaller(NetworkPacket packet);
  // While held, sendPacketFromCaller() queues instead of writing, and leaves the queue to the
  // holder: a caller busy with the replies of others holds, so that the requests those others send
  // next leave in one gathered write when it lets go, rather than in one write each. One holder
  // at a time. releaseCallerWrites() writes what was queued (as sendPacketFromCaller() writes what
  // others queued behind it) and returns whether data is left for the writing thread; it throws
  // nothing but std::system_error of the mutex: a failing write leaves the rest queued.
  void holdCallerWrites();
  bool releaseCallerWrites();

  // One non-blocking write step of what is queued; nothing when a caller wrote it all meanwhile,
  // writes now, or holds writes (its release writes the queue, or hands it back to this thread).
  void writeData();
  // Queues the packet and waits at most `timeout` until everything queued has been written. Not while
  // a caller holds writes (writeData would then write nothing until the time-out): it serves a link
  // before it is handed to callers.
  void sendPacketNow(NetworkPacket packet, std::chrono::microseconds timeout);

 private:
  // The queued ranges, at most kMaxBuffersPerWrite, the first from offset_; requires queued data.
  void gatherLocked(std::vector<Socket::OutgoingData>& gather) const;
  static uint64_t totalSize(const std::vector<Socket::OutgoingData>& gather);
  // Drops the items `written` bytes (counted from offset_) finished.
  void consumeLocked(uint64_t written);
  // With callerWriting_ set by the calling thread: a few gathered writes of the queue, then
  // callerWriting_ cleared; whether data is left.
  bool writeQueuedAsCallerLocked(std::unique_lock<std::mutex>& lock);

  Socket& socket_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const Writable>> outgoing_;
  uint32_t offset_ = 0;
  // A caller writes in sendPacketFromCaller() or releaseCallerWrites(); writeData() keeps off the
  // socket meanwhile.
  bool callerWriting_ = false;
  // See holdCallerWrites().
  bool held_ = false;
  // The writing thread writes in writeData(): the queue's front is its until it is done.
  bool threadWriting_ = false;
  // Reused by every gathered write; touched only by the writing thread.
  std::vector<Socket::OutgoingData> gather_;
  // The same for a caller that writes what others queued; touched only while callerWriting_.
  std::vector<Socket::OutgoingData> callerGather_;
};

}  // namespace qar
