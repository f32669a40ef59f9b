// The client side of reading one chunk part from one chunkserver over one connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "qar_common/core/chunkserver_messages.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timer.h"
#include "qar_common/core/watch_stats.h"
#include "read/block_buffer_pool.h"
#include "read/data_cache_block.h"
#include "read/read_exceptions.h"
#include "read/read_resources.h"
#include "transport/apr_socket.h"
#include "transport/chunkserver_connections.h"
#include "transport/multiplexable.h"
#include "transport/packet_writer.h"

namespace qar {

// Reads runs of consecutive blocks of one chunk part from one chunkserver: queues read requests
// (several may be pending on the connection), receives each block's 65,536 bytes straight from the
// socket into a pooled block buffer (only the 21- or 36-byte message heads pass through a buffer of
// its own), checks its CRC when read CRC checking is on, and hands complete blocks to its owner one
// at a time. It does no blocking I/O: its owner registers it with a Multiplexer and drives it.
//
// One socket read takes as much of the stream as is there, up to the end of the head that follows
// the block being received: a data message's head, its block and what comes next (a status, the next
// head) all in one readv. Bytes read past the block wait in a small carry buffer for their turn, so
// that a block already in the socket costs one system call. The block buffer is taken when
// receiving starts, so that the block can follow its head in that same read.
//
// Calling order: construct (takes a pooled connection or starts a new one); register with a
// multiplexer; requestBlocks (any number of times, each while no block is being received); for each
// block wanted startReceivingBlock, drive the multiplexer until hasCompleteBlock, getCompleteBlock;
// after a failure resetSession (and request again) or destroy; at the end endSession, then destroy.
// It takes one block per startReceivingBlock, so a slow owner leaves data in the socket and TCP flow
// control holds the chunkserver back. The last block of a request is handed out only once the
// chunkserver has confirmed the request with status 0. Bytes carried over for the next message are
// taken by startReceivingBlock itself: the socket may hold nothing more for a message already read,
// so a poll would never report it, and an owner may poll right after starting a block.
//
// Blocks come from the resources' block-buffer pool, with chunk index 0 (the owner sets it), the
// whole block valid, and a block index in chunk terms: part block k is chunk block k of a standard
// copy, k * N + d of data part d of an N-part stripe, and k * N (the stripe's first block) of a parity
// part. The resources' check-read-crc is read anew for every block.
//
// Owns its socket, packet writer, pending requests and blocks. One thread at a time (the thread of
// its owner's multiplexer); no lock. Protocol failures are thrown from receiveData as
// ConnectionException, socket failures as SocketException, malformed heads as
// IncorrectDeserializationException, an unknown CRC polynomial as NotImplementedException; after
// any of them the reader keeps its state until resetSession or destruction. The constructor and
// resetSession pass the connection pool's exception on after marking the server failed. Misuse
// (requesting while receiving, receiving without a request, taking a block that is not there) is a
// fatal assertion.
//
// Its idle and stale ages read the Clock given at construction, which must outlive it; socket waits
// (of the CRC-mismatch notice) stay real.
class BlockReader : public Multiplexable, public StatsCountable<BlockReader> {
 public:
  static std::string className() { return "BlockReader"; }

  enum class ReadOperationState : uint8_t {
    kReceivingReadStatusMessage = 0,  // the 21 bytes of a read status
    kReceivingReadDataMessage = 1,    // the 36-byte head of a data message
    kReceivingDataBlock = 2,          // the 65,536 bytes of a block
    kFinished = 3,                    // nothing; new requests may be queued
  };

  // The CRC polynomials the reader accepts: CRC-32C alone.
  static constexpr uint32_t kAcceptedCrcPolynomials = static_cast<uint32_t>(CrcPolynomial::kCrc32C);
  // No activity for longer than these makes a reader idle or stale.
  static constexpr std::chrono::microseconds kIdleTime{1'000'000};
  static constexpr std::chrono::microseconds kStaleTime{3'000'000};
  // The bounds of the CRC-mismatch notice: for its connection to become writable, and for sending.
  static constexpr std::chrono::microseconds kNoticeTimeout{500'000};

  // One request sent, or queued to be sent, and not yet confirmed by its status.
  struct PendingRequestStatus {
    PendingRequestStatus(uint32_t firstBlock, uint32_t blockCount);

    uint32_t nextBlock;  // part block index of the next block to arrive
    uint32_t blocksRemaining;
    WatchStats::Watch::ScopedIncrement pendingRequests;  // "BlockReader.requests.pending"
  };

  // `resources` and `clock` must outlive the reader.
  BlockReader(uint64_t chunkId, uint32_t chunkVersion, const ChunkPart& chunkPart, const NetworkAddress& address,
              const ReadResources& resources, const Clock& clock);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() override;

  // Queues a request for part blocks [firstBlock, firstBlock + blockCount); requires state kFinished
  // and blockCount > 0.
  void requestBlocks(uint32_t firstBlock, uint32_t blockCount);
  // Starts receiving the next block of the first pending request and takes what was carried over
  // for it; requires hasPendingBlock(). Throws what receiveData throws when the carried bytes hold a
  // failure (an error status in place of the block, a malformed head).
  void startReceivingBlock();
  bool hasPendingBlock() const { return !pendingRequests_.empty(); }
  // The part block index that arrives next; requires a pending request with blocks remaining.
  uint32_t nextPendingBlockIndex() const;
  bool hasCompleteBlock() const { return !completeBlocks_.empty(); }
  // Whether nothing that is pending can have been answered yet: the one pending request has not
  // (wholly) gone out, so the socket holds nothing for it and a read of it would only fail.
  bool awaitsOnlyUnsentRequest() const { return pendingRequests_.size() == 1 && packetWriter_->hasPendingData(); }
  // Whether the next block can be had without waiting: it is complete already, or nothing is being
  // received and the socket holds its whole message (with the status that must follow the last block
  // of a request). Never reads; asks the kernel only when what it said last, less what was read
  // since, is too little: a stream that runs ahead leaves many blocks in the socket, and one question
  // then answers for all of them.
  bool nextBlockArrived() const;
  // Removes and returns the oldest complete block.
  DataCacheBlock getCompleteBlock();
  ChunkPart chunkPart() const { return chunkPart_; }
  ReadOperationState state() const { return state_; }
  // Whether the chunkserver refused a request with "Wrong chunk version": it does not hold the
  // version asked for (until resetSession).
  bool answeredWrongVersion() const { return answeredWrongVersion_; }

  // Starts over on a fresh connection to the same address: pending requests and complete blocks
  // are dropped (and counted), the owner requests again what it still needs.
  void resetSession();
  // Gives the socket back to the connection pool when nothing on it is left unanswered and it was
  // active within kStaleTime; otherwise leaves it to be closed with the reader.
  void endSession();

  bool isIdle() const { return timeSinceLastActivity() > kIdleTime; }
  bool isStale() const { return timeSinceLastActivity() > kStaleTime; }

  // Multiplexable.
  void doneConnecting() override;
  bool wantReceive() override;
  void receiveData() override;
  std::chrono::microseconds timeSinceDataReceived() const override;
  bool wantSend() override;
  void sendData() override;
  std::chrono::microseconds timeSinceDataSent() const override;
  AprSocket& getSocket() override { return socket_; }

 private:
  // Sets up the receive buffer (or block) for `state`; the previous piece must be complete.
  void moveTo(ReadOperationState state);
  void checkReceivedHeader();
  void processReadDataHead();
  void processDataBlock();
  void processReadStatus();
  [[noreturn]] void failCrcMismatch();
  void notifyCrcMismatch();
  bool checkReadCrc() const;
  uint32_t chunkBlockIndex(uint32_t partBlock) const;
  uint32_t receivedInBuffer() const;
  void dropRequestsAndBlocks();
  // Takes `count` bytes that are in place at receivePointer_: checks a head, and processes a piece
  // when it is complete.
  void advance(uint32_t count);
  // Moves carried bytes into the piece being received, as many as it takes, and advances.
  void takeCarried();
  // One readv into the piece being received (and, while a head is, the block after it) and the
  // carry buffer. Whether the socket may hold more: the read filled every buffer.
  bool receiveFromSocket();
  uint32_t carried() const { return carryEnd_ - carryBegin_; }

  const uint64_t chunkId_;
  const uint32_t chunkVersion_;
  const ChunkPart chunkPart_;
  const NetworkAddress address_;
  const ReadResources resources_;
  AprSocket socket_;
  ReadOperationState state_ = ReadOperationState::kFinished;
  bool answeredWrongVersion_ = false;
  Timer lastReceive_;
  Timer lastSend_;
  // The head of the message being received: a read status or the fixed part of a data message.
  std::array<uint8_t, kReadDataHeadSize> receiveBuffer_{};
  uint32_t receiveBufferSize_ = 0;
  bool headerChecked_ = false;
  std::optional<DataCacheBlock> currentBlock_;
  uint8_t* receivePointer_ = nullptr;
  uint32_t bytesLeft_ = 0;
  uint32_t receivedCrc_ = 0;
  CrcPolynomial receivedPolynomial_ = CrcPolynomial::kCrc32C;
  std::unique_ptr<PacketWriter> packetWriter_;
  // What may follow a block: the status that ends its request and the head of the next block.
  static constexpr uint32_t kCarrySize = kReadStatusPacketSize + kReadDataHeadSize;
  // Bytes read past the piece being received, [carryBegin_, carryEnd_) not yet taken.
  std::array<uint8_t, kCarrySize> carry_{};
  uint32_t carryBegin_ = 0;
  uint32_t carryEnd_ = 0;
  // Bytes the socket held at the kernel's last answer to nextBlockArrived, less those read since: at
  // most what it holds now, as only reads take bytes out of it. 0 for a fresh socket.
  mutable uint64_t knownInSocket_ = 0;
  std::list<PendingRequestStatus> pendingRequests_;
  // Rarely more than one: the owner takes each block before it asks for the next. A vector keeps its
  // room, so that no block costs an allocation here.
  std::vector<DataCacheBlock> completeBlocks_;
};

}  // namespace qar
