// The write protocol of the test chunkserver: sessions (1210 to 1213) with their bytes kept in a
// PartStore, chains passed on to the next holder, scripted faults on the statuses, a sink mode for
// benchmarks, and a record of everything a test may want to check.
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
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/chunkserver/chunkserver_call.h"
#include "testbed/chunkserver/part_store.h"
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

// Owns the sessions of the links (with their connections down the chain), the fault rules and the
// record; shares the part store. Handlers run on link threads; every public operation may be
// called from any thread. Waits take real time-outs (they are a test's).
//
// A write is checked (size 1 to 65,536 within the block, else status 24 or 25; polynomial 2, else a
// protocol error; CRC-32C, else status 29 and a recorded mismatch), stored at (chunk, version the
// init named, part, block in part, offset) unless in sink mode, and passed down the chain when the
// session has one. Down the chain, block i + 1 goes on while block i's status is outstanding (up
// to kForwardWindow blocks); each write is answered in order, once its own store is done and the
// next holder's status for it came. A session's first stored write into a version not held makes
// it from the newest older version held (which goes), else from the chunk's contents in the
// ChunkStore, else empty. Reads (1200) of
// a part that got writes serve the version they name, zeros where nothing was written; a version
// not held while another is gets status 19 (never another version's bytes); reads of other parts,
// and of the version the ChunkStore holds, go to the read handler.
class WriteHandlers {
 public:
  // Blocks forwarded down a chain whose statuses are outstanding, at most.
  static constexpr size_t kForwardWindow = 64;

  // Null: parts in memory.
  explicit WriteHandlers(std::shared_ptr<PartStore> parts = nullptr);
  ~WriteHandlers();
  WriteHandlers(const WriteHandlers&) = delete;
  WriteHandlers& operator=(const WriteHandlers&) = delete;

  // Adds 1210, 1212 and 1213, and puts itself in front of the read handler already in the table.
  void install(ChunkserverHandlers& handlers);

  void addFault(WriteFault fault, RequestPredicate when = nullptr, int times = 1);
  void clearFaults();
  // Sink mode: CRCs are checked and statuses sent, the bytes are dropped.
  void setSink(bool sink) { sink_ = sink; }
  PartStore& parts() { return *parts_; }
  const PartStore& parts() const { return *parts_; }
  std::shared_ptr<PartStore> sharedParts() const { return parts_; }

  std::vector<WriteInitRecord> inits() const;
  std::vector<WriteDataRecord> writes() const;
  std::vector<WriteEndRecord> ends() const;
  std::vector<WriteStatusRecord> statuses() const;
  size_t crcMismatches() const;
  bool waitForInits(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForWrites(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForEnds(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForStatuses(size_t n, std::chrono::milliseconds timeout) const;

  // Whether any write reached block `blockInPart` of the part's newest version, and its 65,536
  // bytes (zeros where nothing was written).
  bool holds(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const;
  std::vector<uint8_t> block(uint64_t chunkId, ChunkPart part, uint32_t blockInPart) const;
  // Makes a part exist without data, as the master's lock creates a new chunk on its holders: reads
  // of it serve zeros.
  void createPart(uint64_t chunkId, ChunkPart part, uint32_t version = 1);
  // The versions the inits of a chunk named, in order.
  std::vector<uint32_t> versions(uint64_t chunkId) const;
  // Forgets the parts, the record and the faults; sessions go on.
  void clear();

 private:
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
  // Stores one block of the session's part; false: the part's version has moved past the session's.
  bool store(ChunkserverCall& call, Session& session, const WriteDataHead& head, const uint8_t* bytes);
  // Answers the session's writes in order as their statuses are known, waiting for the next
  // holder's; with `untilRequest` it returns early once the client sent more (and the window has
  // room).
  void pump(ChunkserverCall& call, Session& session, bool untilRequest);
  void notify();
  // Waits under mutex_ until `done` holds.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  std::atomic<bool> sink_{false};
  const std::shared_ptr<PartStore> parts_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<uint64_t, std::unique_ptr<Session>> sessions_;  // by link id
  std::list<Rule> rules_;
  std::vector<WriteInitRecord> inits_;
  std::vector<WriteDataRecord> writes_;
  std::vector<WriteEndRecord> ends_;
  std::vector<WriteStatusRecord> statuses_;
  size_t crcMismatches_ = 0;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_WRITE_HANDLERS_H_
