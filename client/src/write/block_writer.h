// The client end of one write session with one chunkserver for one part of one chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/watch_stats.h"
#include "read/data_cache_block.h"
#include "transport/connection_pool.h"
#include "transport/connection_pool.h"
#include "transport/multiplexable.h"
#include "transport/qar_async_connection.h"
#include "write/write_exceptions.h"

namespace qar {

// Failures are BlockWriterException (qar_common/core/exceptions.h), always wrapped in "error encountered
// when writing <part> part of chunk <id> to <address>".
//
// Writes blocks of one chunk part to the last chunkserver of the part's chain (the chain's other
// holders are named in the init message, and the chunkserver passes the data on): each block goes
// out as one writeData message followed by the block's bytes, shared with the caller, never copied.
// The init message travels with the first block. Statuses are matched to writes by write id, in any
// order; each write's callback runs when its status arrives. At the end of the session the end
// message goes out and the socket returns to the chunkserver connection pool.
//
// Calling order: construct (takes a pooled socket or starts a connect); enqueueBlock any number of
// times; a Multiplexer (a ConnectionEventWorker) drives sending and receiving; once every callback
// has run and nothing drives the writer any more, endSession; destroy. A writer destroyed with
// writes pending runs none of their callbacks.
//
// Owns its connection and pending writes; shares the queued blocks. One thread at a time, no lock:
// while driven, only the driving thread (enqueueBlock runs as a task on it); callbacks run inside
// receiveData. receiveData and sendData throw BlockWriterException; endSession throws what the
// synchronous send of the end message throws; the constructor passes the connection pool's
// SocketException on. Misuse (an empty chain or one of mixed parts, an empty block, ending with data
// writes pending) is a fatal assertion.
//
// Activity times read the Clock given at construction; sockets come from and go back to the
// connection pool given there (the process-wide chunkserver pool by default); both must outlive the
// writer. The end message's send is bounded in real time, as socket waits are.
class MultiplexableBlockWriter : public Multiplexable, public StatsCountable<MultiplexableBlockWriter> {
 public:
  static std::string className() { return "MultiplexableBlockWriter"; }

  // How long the end message may take to be sent.
  static constexpr std::chrono::microseconds kEndMessageTimeout{1'000'000};
  // A session idle for longer gives its socket up instead of pooling it.
  static constexpr std::chrono::microseconds kPoolingIdleLimit{2'000'000};

  using Callback = std::function<void()>;

  MultiplexableBlockWriter(uint64_t chunkId, uint32_t chunkVersion, std::vector<ChunkPartWithAddress> chain,
                           const Clock& clock, ConnectionPool& connectionPool);
  MultiplexableBlockWriter(const MultiplexableBlockWriter&) = delete;
  MultiplexableBlockWriter& operator=(const MultiplexableBlockWriter&) = delete;
  ~MultiplexableBlockWriter() override;

  // Queues one block (its sizeInBlock bytes from offsetInBlock, at least one) with its CRC-32C;
  // `callback` runs on the driving thread once the chunkserver has stored it.
  void enqueueBlock(std::shared_ptr<DataCacheBlock> block, uint32_t crc, Callback callback);

  // Ends the session: sends the end message if the init went out, then pools the socket when it
  // was active within kPoolingIdleLimit. Requires that no data write is pending; when only the init's
  // status is still outstanding, the end message goes out and the socket is closed instead of pooled,
  // so that the late status cannot reach the next session on it.
  void endSession();

  const ChunkPart& chunkPart() const { return chunkPart_; }
  const NetworkAddress& address() const { return address_; }
  // Writes (the init included) awaiting their status.
  size_t pendingWriteCount() const { return pendingWrites_.size(); }
  std::vector<uint32_t> pendingWriteIds() const;

  // Multiplexable.
  bool wantReceive() override { return !pendingWrites_.empty(); }
  void receiveData() override;
  std::chrono::microseconds timeSinceDataReceived() const override;
  bool wantSend() override { return connection_->wantSend(); }
  void sendData() override;
  std::chrono::microseconds timeSinceDataSent() const override;
  AprSocket& getSocket() override { return connection_->getSocket(); }

 private:
  // A write awaiting its status; counted in "BlockWriter.requests.pending" while it exists.
  struct PendingWriteEntry {
    explicit PendingWriteEntry(Callback callback);
    Callback callback;
    WatchStats::Watch::ScopedIncrement pending;
  };

  void handleStatus(const NetworkPacket& packet);
  std::string failureContext() const;

  const uint64_t chunkId_;
  ConnectionPool& connectionPool_;
  ChunkPart chunkPart_;
  NetworkAddress address_;
  std::unique_ptr<QarAsyncConnection> connection_;
  std::optional<NetworkPacket> initPacket_;
  uint32_t nextWriteId_ = 1;
  std::map<uint32_t, PendingWriteEntry> pendingWrites_;
};

}  // namespace qar
