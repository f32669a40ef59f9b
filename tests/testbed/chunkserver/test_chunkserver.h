// A test chunkserver: one server on 127.0.0.1 that serves the read protocol from a ChunkStore, with
// scripted faults per server, part and block, and a record of every connection and request. See
// tests/testbed/README.md for how tests use it.
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_TEST_CHUNKSERVER_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_TEST_CHUNKSERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/chunkserver/chunk_faults.h"
#include "testbed/chunkserver/chunk_store.h"
#include "testbed/chunkserver/chunkserver_call.h"
#include "testbed/chunkserver/write_handlers.h"
#include "testbed/engine/packet_server.h"

namespace qar::testbed {

struct TestChunkserverOptions {
  std::string name = "test chunkserver";  // prefix of trace lines
  uint16_t port = 0;                      // 0: any free port on 127.0.0.1
  bool trace = false;                     // print every received packet on standard error
  // Keep every packet in server().log() and every request in reads() and crcNotices() (off for
  // long benchmarks).
  bool logPackets = true;
  Clock* clock = &realClock();  // what slow blocks wait on
  // Sink mode, for benchmarks: writes are checked (CRC-32C, sizes) and answered, their bytes dropped.
  bool sink = false;
  // Where written chunk parts are kept (made when missing; parts found there are served): empty,
  // in memory.
  std::string dataDir{};
  // Keep the bytes of every packet in server().log(); without, the log keeps each packet's head
  // (the fields before a write's bytes).
  bool logPayloads = false;
  // What each connection's socket may hold of the replies (SO_SNDBUF, which the kernel doubles); 0:
  // what the kernel gives, growing with the connection. Small, a client that stops reading holds a
  // reply back within a block.
  int sendBufferBytes = 0;
};

// Owns the packet server, the fault script, the record and the handler table; shares the store.
// Each connection is served by a thread of its own that answers its requests strictly in order,
// writing with blocking sends. Public operations may be called from any thread while it runs.
// start() throws std::system_error when the port cannot be bound; setListenMode() likewise.
class TestChunkserver : private PacketProtocol {
 public:
  static constexpr uint32_t kIp = 0x7F000001;

  // Throws std::runtime_error when options.dataDir cannot be made or read.
  explicit TestChunkserver(TestChunkserverOptions options = {},
                           std::shared_ptr<ChunkStore> store = nullptr);
  ~TestChunkserver() override;
  TestChunkserver(const TestChunkserver&) = delete;
  TestChunkserver& operator=(const TestChunkserver&) = delete;

  void start();
  // Closes every connection and the listener; idempotent. A slow block being waited for ends.
  void stop();
  uint16_t port() const { return server_.port(); }

  ChunkStore& store() { return *store_; }
  std::shared_ptr<ChunkStore> sharedStore() const { return store_; }
  // The chunk parts writes made (in memory, or in options.dataDir).
  PartStore& parts() { return writes_.parts(); }
  // Frees one version of a chunk (every part of it, written or put in the store), as the master
  // has a chunkserver do when no file refers to it any more.
  void releaseChunk(uint64_t chunkId, uint32_t version);
  // Makes version `version` of a chunk from version `from` (written parts are shared until written
  // again; contents in the store change version), as the master has a chunkserver do when it locks
  // a chunk for writing. A server that holds nothing of the chunk agrees (a new chunk: with `part`,
  // that part is made empty); one that holds it at neither `from` nor `version` refuses (false):
  // what it holds missed a version and must not be carried forward. With `cutAt` the new version
  // keeps only the chunk's first cutAt bytes, every part cut to its share of them (ChunkPart::getPartLength),
  // as a chunkserver is told when a truncation ends inside the chunk; the old version stays whole.
  bool newChunkVersion(uint64_t chunkId, uint32_t from, uint32_t version, std::optional<ChunkPart> part = std::nullopt,
                       std::optional<uint32_t> cutAt = std::nullopt);
  // Makes this server's part `part` of the chunk at `version` a copy of the same part at `source`
  // (a written part, or the store's contents), as a master has a chunkserver replicate a chunk to
  // bring it back to its goal. False when the source does not hold it.
  bool copyPartFrom(TestChunkserver& source, uint64_t chunkId, uint32_t version, const ChunkPart& part);
  // Every chunk version held, written or in the store, in order: what the master is told by a
  // server that comes back.
  std::vector<std::pair<uint64_t, uint32_t>> heldChunks() const;
  // Makes part `part` of chunk `chunkId` version `version` a copy of that part of another chunk (a
  // written part, or the store's contents), as the master has a chunkserver do when a file that
  // shared the other chunk with a snapshot is written. False when the source is not held.
  bool copyChunk(uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId, uint32_t version, const ChunkPart& part);

  // Faults on blocks and statuses (see ChunkFault), for the blocks `when` accepts (none: all).
  void addFault(ChunkFault fault, RequestPredicate when = nullptr, int times = 1);
  // Forgets the block faults and the request rules.
  void clearFaults();
  // Rules on whole requests (type 1200 or 1214), applied as each arrives: drop (no answer),
  // close, goSilent, error(status) or withStatus(status) (a 1201 with that status at once).
  FaultScript& requestScript() { return server_.script(); }
  // Makes every connection silent (the server still reads and records) or lets it speak again.
  // (Not server().setSilent(): blocks do not pass through the engine's sends.)
  void setSilent(bool silent);
  bool silent() const { return silent_; }
  // Refused connects (kRefuse) or connects that never complete (kNeverAccept); open connections
  // go on.
  void setListenMode(ListenMode mode) { server_.setListenMode(mode); }

  // Every 1200 and 1214 received, decoded, with its connection.
  std::vector<ChunkReadRecord> reads() const { return record_.reads(); }
  std::vector<ChunkCrcNoticeRecord> crcNotices() const { return record_.crcNotices(); }
  bool waitForReads(size_t n, std::chrono::milliseconds timeout) const {
    return record_.waitForReads(n, timeout);
  }
  bool waitForCrcNotices(size_t n, std::chrono::milliseconds timeout) const {
    return record_.waitForCrcNotices(n, timeout);
  }
  // Requests (of any type) whose handling ended: their replies are sent.
  bool waitForServed(size_t n, std::chrono::milliseconds timeout) const {
    return record_.waitForServed(n, timeout);
  }
  // Sends made on every connection so far (a block and the status after it may share one).
  uint64_t sends() const { return record_.sends(); }
  // Sends of blocks viewed in a part file that the socket did not take at once, so that their rest
  // was copied before the send waited for room (see ChunkLinkWriter::sendGathered).
  uint64_t copiedSends() const { return record_.copiedSends(); }
  bool waitForCopiedSends(uint64_t n, std::chrono::milliseconds timeout) const {
    return record_.waitForCopiedSends(n, timeout);
  }
  // The engine: connections (links()), every packet (log()), protocolErrors(). Its setSilent()
  // and sendTo() are not for this server: blocks bypass its sends.
  PacketServer& server() { return server_; }
  const PacketServer& server() const { return server_; }

  // The handlers by message type; the write messages are added here.
  ChunkserverHandlers& handlers() { return handlers_; }
  // The write protocol: its faults, sink mode, written bytes and record.
  WriteHandlers& writes() { return writes_; }

 private:
  std::vector<TestbedPacket> answer(Link& link, const TestbedPacket& request) override;
  void answered(Link& link, const TestbedPacket& request) override;
  std::vector<TestbedPacket> statusReply(const TestbedPacket& request, uint8_t status) override;
  TestbedPacket errorReply(const TestbedPacket& request, uint8_t status) override;
  bool carriesMessageId(const TestbedPacket&) const override { return false; }
  void describe(RequestView& view) const override;

  TestChunkserverOptions options_;
  std::shared_ptr<ChunkStore> store_;
  ChunkFaultScript faults_;
  ChunkserverRecord record_;
  ChunkserverHandlers handlers_;
  WriteHandlers writes_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // under mutex_
  std::atomic<bool> silent_{false};
  PacketServer server_;  // last: its threads stop before the rest goes
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_TEST_CHUNKSERVER_H_
