// Reads successive stripes of one chunk from the chunkservers, racing slow servers with other
// locations of the same part, with parity parts and with parallel connections, and rebuilding missing
// data blocks from parity.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/option_defaults.h"
#include "master/master_client.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "read/block_reader.h"
#include "read/chunk_part_location_chooser.h"
#include "read/data_cache_block.h"
#include "read/read_exceptions.h"
#include "read/read_resources.h"
#include "read/stripe.h"
#include "transport/chunkserver_connections.h"
#include "transport/multiplexer.h"
#include "transport/server_statistics.h"

namespace qar {

// What a reader or writer needs to reach one chunk, as the master's readChunk reply gives it. Chunk id
// 0 (kEmptyChunkId) names a chunk that does not exist and reads as zeros.
struct ChunkInfo {
  static constexpr uint64_t kEmptyChunkId = 0;

  uint64_t chunkId = kEmptyChunkId;
  uint32_t version = 0;
  std::vector<ChunkPartWithAddress> locations;
};

// The reader of one chunk: one BlockReader per part on a multiplexer of its own, the standby locations
// that no reader uses, and the stripe range [begin, end) requested from the readers. Each stripe is
// returned as the data blocks of an erasure-coded stripe in part order (read or rebuilt), or as the one
// block of a standard copy; blocks carry chunk index 0.
//
// Owns its readers, their connections and its multiplexer. Not thread-safe: one thread at a time (the
// owner serialises the calls); all waiting happens inside readNextStripe and sendStripeRequests, on the
// caller's thread. Shares with other threads only the connection limiter, the server statistics, the
// counters and the histogram, each with its own lock or atomics.
//
// Throws StripeReaderException when the chunk cannot be read, ChunkVersionNotCurrentException when a copy
// refused the version and the options say it may be outdated, ChunkserversUnresponsiveException when no
// block came within the hard read time-out, TimeoutException at the caller's deadline, Exception when
// requests could not be sent in time; failures to start a connection and poll-set failures pass through.
// After any failure the owner is expected to end the session.
class StripeReader : public StatsCountable<StripeReader> {
 public:
  static std::string className() { return "StripeReader"; }

  // The reconnect interval is at least this many times the assumed TCP retransmission time-out.
  static constexpr double kReconnectTimeoutToTcpRtoRatio = 1.2;

  // The time limits of a stripe read, all in microseconds.
  struct Options {
    // How long a connection may take to complete, counted from its reader's last activity.
    std::chrono::microseconds connectTimeout = option_defaults::kCsConnectTimeout.duration();
    // Time after the start of a stripe read before standby locations are read too.
    std::chrono::microseconds readTimeout = option_defaults::kCsReadTimeout.duration();
    // The longest time a stripe read may go without receiving any block.
    std::chrono::microseconds hardReadTimeout = option_defaults::kCsHardReadTimeout.duration();
    // The assumed TCP retransmission time-out; bounds the reconnect interval from below.
    std::chrono::microseconds tcpRto = option_defaults::kCsTcpRto.duration();
    // Whether the chunk information may be older than the chunk's current version (a reader keeps
    // the master's answers for a while; a writer's comes with its lock). Then a copy that refuses the
    // version ends the read: a copy that missed the version move still holds the version asked for
    // and would serve its old bytes, and no other part or copy may stand in at that version.
    bool versionMayBeOutdated = false;
  };

  enum class BlockState : uint8_t {
    kIdle = 0,      // the part has standby locations but no reader
    kFetching = 1,  // at least one reader is fetching the part's block
    kFinished = 2,  // the block was delivered
    kFailed = 3,    // every reader of the part failed
  };

  // One part while one stripe is read.
  struct BlockInfo {
    BlockState state = BlockState::kIdle;
    uint32_t fetchers = 0;
    // In place: a block delivered costs no allocation of its own.
    std::optional<DataCacheBlock> block;
  };
  using BlockMap = std::map<ChunkPart, BlockInfo>;

  // Builds the read plan, chooses one location per part and starts a connection to each. The clock
  // measures every time-out and age of the reader and its block readers; the resources' limiter
  // rations the extra connections; both must outlive the reader.
  StripeReader(ChunkInfo chunkInfo, const Options& options, const ReadResources& resources, const Clock& clock);
  ~StripeReader();
  StripeReader(const StripeReader&) = delete;
  StripeReader& operator=(const StripeReader&) = delete;

  // Extends the requested range by `count` stripes from `firstStripeIndex` and asks every reader for
  // them. With nothing outstanding the range restarts at the given index; otherwise the index must be
  // the range's end (fatal assertion).
  void enqueueStripeRequests(uint32_t firstStripeIndex, uint32_t count);

  // Pushes the queued requests out and completes pending connects within `timeout`; throws Exception
  // "failed to prefetch data for chunk #<id>" when not everything went out.
  void sendStripeRequests(const Timeout& timeout);

  // The stripe at the start of the requested range, which then shrinks by one. Requires a non-empty
  // range whose first stripe every reader has pending (fatal assertions).
  Stripe readNextStripe(const Timeout& timeout);

  // Whether readNextStripe would find every block of the next requested stripe already arrived, so
  // that it returns without waiting; false with nothing requested.
  bool nextStripeArrived() const;

  // The data blocks of one stripe of the chosen parts (1 for a standard copy).
  uint32_t blocksInStripe() const { return blocksInStripe_; }

  // [begin, end) of the requested stripes.
  std::pair<uint32_t, uint32_t> requestedStripeRange() const;

  // Whether some reader had no activity for more than 1 s (or 3 s); false without readers.
  bool isIdle() const;
  bool isStale() const;

  // Gives clean connections back to the pool and destroys the readers; the object then only serves
  // its destruction.
  void endSession();

 private:
  struct ReaderEntry {
    ChunkPartWithAddress location;
    std::unique_ptr<BlockReader> reader;
    // 0: no connect recovery yet, 1: given a fresh connection once, 2: no further recovery.
    uint32_t recoveryState = 0;
    // Delivered the block of the stripe being read.
    bool delivered = false;
    // Failed during this stripe: out of the multiplexer, dropped when the stripe ends.
    bool failed = false;
  };
  class ReadPass;

  Stripe createStripe(BlockMap& blockMap, uint32_t stripeIndex);
  std::vector<ChunkPartWithAddress> bringLocationsFromStandby(const BlockMap& blockMap);
  size_t countStandbyLocations(const BlockMap& blockMap);
  void addStandbyLocations(BlockMap& blockMap);
  std::vector<ChunkPartWithAddress> getActiveLocations(const BlockMap& blockMap) const;
  void reconnectToActiveLocations(BlockMap& blockMap, const std::vector<ChunkPartWithAddress>& locations);
  void closeExtraConnections();
  bool canFinishReading(const BlockMap& blockMap) const;
  std::vector<NetworkAddress> getServersWithUnfinishedBlocks(const BlockMap& blockMap) const;

  // Opens a reader to `location`, registers it, asks it for the outstanding range and starts it on
  // the current stripe.
  ReaderEntry& openReaderForOutstandingRange(const ChunkPartWithAddress& location);
  // Moves the reader to a fresh connection and asks it for the requested stripes from
  // `firstStripeIndex` on.
  void restartReader(ReaderEntry& entry, uint32_t firstStripeIndex);
  std::unique_ptr<BlockReader> makeBlockReader(const ChunkPartWithAddress& location);

  const uint64_t chunkId_;
  const uint32_t version_;
  const std::vector<ChunkPartWithAddress> locations_;
  uint32_t blocksInStripe_ = 0;
  uint32_t requestedStripeIndexBegin_ = 0;
  uint32_t requestedStripeIndexEnd_ = 0;
  std::list<ReaderEntry> blockReaders_;
  // On the client's shared APR memory: a stream per chunk maps nothing.
  Multiplexer multiplexer_;
  ChunkPartLocationMap standbyLocations_;

  const Options options_;
  const ReadResources resources_;
  const Clock& clock_;
};

}  // namespace qar
