// What the request handlers of a test chunkserver work with: the request, the link it came on
// with a writer that sends packets and blocks straight to the socket, the store, the fault script
// and the record. Handlers sit in a table by message type, so that each family of messages (reads
// and notices; writes) adds its own without touching the others.
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_CHUNKSERVER_CALL_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_CHUNKSERVER_CALL_H_

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/chunkserver/chunk_faults.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/chunkserver/chunk_store.h"
#include "testbed/engine/link.h"

namespace qar::testbed {

// One request a chunkserver received, with the connection it came on.
struct ChunkReadRecord {
  uint64_t connectionId = 0;
  ChunkReadRequest request;
};
struct ChunkCrcNoticeRecord {
  uint64_t connectionId = 0;
  ChunkCrcNotice notice;
};

// The decoded requests of one server, in arrival order (a request is in it before its first reply
// goes out), and how many sends its links made (clear() leaves that count). Thread-safe; waits take
// real time-outs (they are a test's).
class ChunkserverRecord {
 public:
  // A record that keeps nothing but the served count (for long benchmarks).
  explicit ChunkserverRecord(bool keep = true) : keep_(keep) {}
  void addRead(uint64_t connectionId, const ChunkReadRequest& request);
  void addCrcNotice(uint64_t connectionId, const ChunkCrcNotice& notice);
  std::vector<ChunkReadRecord> reads() const;
  std::vector<ChunkCrcNoticeRecord> crcNotices() const;
  bool waitForReads(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForCrcNotices(size_t n, std::chrono::milliseconds timeout) const;
  // Requests whose handling ended (every reply sent, or the request given up); with the loopback
  // delivering sends at once, what a served request sent can be read.
  void countServed();
  size_t served() const;
  bool waitForServed(size_t n, std::chrono::milliseconds timeout) const;
  // Calls of the link writers' send or sendGathered (one gathered piece of packets each, however many
  // system calls the kernel needed to take it), kept even when nothing else is: what a client is
  // woken for. Counted before the bytes go out, so a client that has read them finds them counted.
  void countSend() { sends_.fetch_add(1); }
  uint64_t sends() const { return sends_.load(); }
  // Gathered sends of bytes that may change which the socket did not take at once, so that the rest
  // was copied (a client slower than the server): counted once the copy is made, before the send
  // waits for room. Kept like sends.
  void countCopiedSend();
  uint64_t copiedSends() const;
  bool waitForCopiedSends(uint64_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ChunkReadRecord> reads_;
  std::vector<ChunkCrcNoticeRecord> notices_;
  size_t served_ = 0;
  std::atomic<uint64_t> sends_{0};
  uint64_t copiedSends_ = 0;
  const bool keep_;
};

// Sends on one link from its own thread, blocking until the socket took every byte (so TCP flow
// control holds the server back when the client reads slowly). Sends nothing once the link is
// silent. A send that fails shuts the link down and throws StreamClosedError, which ends the link.
class ChunkLinkWriter {
 public:
  // `stopping` and `wake` (under `mutex`) end pauses when the server stops; `serverSilent` makes
  // every link of the server silent.
  // Every send that goes out is counted in `record`.
  ChunkLinkWriter(Link& link, Clock& clock, std::mutex& mutex, std::condition_variable& wake,
                  const bool& stopping, const std::atomic<bool>& serverSilent, ChunkserverRecord& record);
  void send(const TestbedPacket& packet);
  // Gathered bytes, without a copy. `changing`: the pieces' bytes may be written over while they are
  // sent (a block viewed in a mapped file, whose CRC is already in a piece): what the socket does not
  // take at once is copied before the send waits, so that a client slow to read gets the bytes of
  // one moment, not a mix of old and new under the old CRC.
  void sendGathered(std::vector<iovec> pieces, bool changing = false);
  // Waits `delay` on the server's clock; throws StreamClosedError when the server stops meanwhile.
  void pause(std::chrono::milliseconds delay);
  // Closes the connection at once (what was sent stays sent); throws StreamClosedError.
  [[noreturn]] void closeNow(const char* why);
  bool silent() const { return link_.silent() || serverSilent_; }
  void goSilent() { link_.goSilent(); }
  // The link's socket, for waiting on the client's next request together with other sockets.
  int fd() const { return link_.fd(); }
  // Whether the client's next request (or a part of it) was read ahead already: then the socket
  // need not show it.
  bool inputBuffered() const { return link_.inputBuffered(); }

 private:
  Link& link_;
  Clock& clock_;
  std::mutex& mutex_;
  std::condition_variable& wake_;
  const bool& stopping_;
  const std::atomic<bool>& serverSilent_;
  ChunkserverRecord& record_;
};

// One request on its way through a handler. Used by the link's thread only.
struct ChunkserverCall {
  const TestbedPacket& request;
  uint64_t connectionId;
  ChunkLinkWriter& out;
  ChunkStore& store;
  ChunkFaultScript& faults;
  ChunkserverRecord& record;
};

// A handler may throw WireFormatError (or any std::exception) for a malformed request: the server
// records a protocol error and closes the link.
using ChunkserverHandler = std::function<void(ChunkserverCall&)>;

// Owns the handlers by message type. Thread-safe.
class ChunkserverHandlers {
 public:
  void set(uint32_t type, ChunkserverHandler handler);
  std::optional<ChunkserverHandler> find(uint32_t type) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, ChunkserverHandler> handlers_;
};

// Reads (1200) and CRC-mismatch notices (1214).
void addReadHandlers(ChunkserverHandlers& handlers);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_CHUNKSERVER_CALL_H_
