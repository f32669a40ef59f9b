// The write protocol of the test chunkserver: sessions (1210 to 1213) with their bytes kept per
// chunk, part and block, chains passed on to the next holder, scripted faults on the statuses, a
// sink mode for benchmarks, and a record of everything a test may want to check.
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_HANDLERS_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_HANDLERS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/chunkserver/chunkserver_call.h"
#include "testbed/chunkserver/write_messages.h"
#include "testbed/engine/fault_script.h"

namespace qar::testbed {

// The status of the write with this id (the init's is 0): the write fault rules see a write's id in
// the message-id slot of the request view, its chunk and part, and its block in part as the block.
RequestPredicate onWriteId(uint32_t writeId);

// One way of misbehaving at one status (a write's or the init's).
struct WriteFault {
  enum class Kind {
    kErrorStatus,     // status `value` instead of the real one
    kDelay,           // the status goes out after `delay` on the server's clock
    kNoStatus,        // never sent
    kClose,           // the connection closes instead (what the write brought is stored); on
                      // write k + 1 it closes after k writes
    kWrongChunkId,    // names chunk id + 1 (and status `value` when it is not 0)
    kUnknownWriteId,  // names write id + `value`
    kDuplicate,       // sent twice
    kOtherType,       // packet type `value`
    kVersion,         // packet version `value`
    kTrailingByte,    // one byte more, counted in the length
    kCoalesce,        // held and sent in one segment together with the next status
    kDefer,           // held and sent after the next status, in a send of its own
    kDeferToEnd,      // held until the session's end message arrives
  };
  Kind kind = Kind::kErrorStatus;
  uint32_t value = 0;
  std::chrono::milliseconds delay{0};

  static WriteFault error(uint8_t status) { return {Kind::kErrorStatus, status, {}}; }
  static WriteFault delayed(std::chrono::milliseconds d) { return {Kind::kDelay, 0, d}; }
  static WriteFault noStatus() { return {Kind::kNoStatus, 0, {}}; }
  static WriteFault close() { return {Kind::kClose, 0, {}}; }
  static WriteFault wrongChunkId(uint8_t status = 0) { return {Kind::kWrongChunkId, status, {}}; }
  static WriteFault unknownWriteId(uint32_t plus) { return {Kind::kUnknownWriteId, plus, {}}; }
  static WriteFault duplicate() { return {Kind::kDuplicate, 0, {}}; }
  static WriteFault otherType(uint32_t type) { return {Kind::kOtherType, type, {}}; }
  static WriteFault version(uint32_t v) { return {Kind::kVersion, v, {}}; }
  static WriteFault trailingByte() { return {Kind::kTrailingByte, 0, {}}; }
  static WriteFault coalesce() { return {Kind::kCoalesce, 0, {}}; }
  static WriteFault defer() { return {Kind::kDefer, 0, {}}; }
  static WriteFault deferToEnd() { return {Kind::kDeferToEnd, 0, {}}; }
};

// What the server received and sent, in arrival order per kind.
struct WriteInitRecord {
  uint64_t connectionId = 0;
  WriteInitRequest request;
};
struct WriteDataRecord {
  uint64_t connectionId = 0;
  WriteDataHead head;
  bool crcMatches = false;
};
struct WriteEndRecord {
  uint64_t connectionId = 0;
  uint64_t chunkId = 0;
};
struct WriteStatusRecord {
  uint64_t connectionId = 0;
  uint64_t chunkId = 0;  // as sent (a fault may have changed it)
  uint32_t writeId = 0;
  uint8_t status = 0;
};

// Owns the written bytes, the sessions of the links (with their connections down the chain), the
// fault rules and the record. Handlers run on link threads; every public operation may be called
// from any thread. Waits take real time-outs (they are a test's).
//
// A write is checked (size 1 to 65,536 within the block, else status 24 or 25; polynomial 2, else a
// protocol error; CRC-32C, else status 29 and a recorded mismatch), stored at (chunk, part, block
// in part, offset) unless in sink mode, passed down the chain when the session has one, and answered
// after the own store and the downstream status. Reads (1200) of a part that got writes serve the
// written bytes, zeros elsewhere, whatever version they name (versions are recorded, not refused);
// reads of other parts go to the read handler.
class WriteHandlers {
 public:
  WriteHandlers();
  ~WriteHandlers();
  WriteHandlers(const WriteHandlers&) = delete;
  WriteHandlers& operator=(const WriteHandlers&) = delete;

  // Adds 1210, 1212 and 1213, and puts itself in front of the read handler already in the table.
  void install(ChunkserverHandlers& handlers);

  void addFault(WriteFault fault, RequestPredicate when = nullptr, int times = 1);
  void clearFaults();
  // Sink mode: CRCs are checked and statuses sent, the bytes are dropped.
  void setSink(bool sink) { sink_ = sink; }

  std::vector<WriteInitRecord> inits() const;
  std::vector<WriteDataRecord> writes() const;
  std::vector<WriteEndRecord> ends() const;
  std::vector<WriteStatusRecord> statuses() const;
  size_t crcMismatches() const;
  bool waitForInits(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForWrites(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForEnds(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForStatuses(size_t n, std::chrono::milliseconds timeout) const;

  // Whether any write reached block `blockInPart` of the part, and its 65,536 bytes (zeros where
  // nothing was written).
  bool holds(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const;
  std::vector<uint8_t> block(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const;
  // The versions the inits of a chunk named, in order.
  std::vector<uint32_t> versions(uint64_t chunkId) const;
  // Forgets the bytes, the record and the faults; sessions go on.
  void clear();

 private:
  using BlockKey = std::tuple<uint64_t, uint16_t, uint32_t>;  // chunk, part, block in part
  struct Session;
  struct Rule {
    WriteFault fault;
    RequestPredicate when;
    int remaining;
  };

  void handleInit(ChunkserverCall& call);
  void handleData(ChunkserverCall& call);
  void handleEnd(ChunkserverCall& call);
  // false: not a part this server got writes for.
  bool serveWrittenRead(ChunkserverCall& call);
  Session& sessionOf(uint64_t connectionId);
  // Sends the status of one write (or the init's) as the fault rules make it.
  void answer(ChunkserverCall& call, Session& session, uint32_t writeId, uint16_t blockInPart, uint8_t status);
  std::optional<WriteFault> faultFor(const RequestView& view);
  void store(const WriteDataHead& head, const ChunkPart& part, const uint8_t* bytes);
  void notify();
  // Waits under mutex_ until `done` holds.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  std::atomic<bool> sink_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<uint64_t, std::unique_ptr<Session>> sessions_;  // by link id
  std::map<BlockKey, std::vector<uint8_t>> blocks_;
  std::list<Rule> rules_;
  std::vector<WriteInitRecord> inits_;
  std::vector<WriteDataRecord> writes_;
  std::vector<WriteEndRecord> ends_;
  std::vector<WriteStatusRecord> statuses_;
  size_t crcMismatches_ = 0;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_HANDLERS_H_
