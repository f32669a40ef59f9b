// Writes one chunk of one file while the write-back holds the chunk's lock at the master.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "master/master_client.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/timer.h"
#include "read/data_cache_block.h"
#include "read/stripe_reader.h"
#include "write/stripe_assembler.h"
#include "write/stripe_writer.h"
#include "write/write_resources.h"

namespace qar {

// The chunk's locations split by stripe width, each keeping the master's order; narrowest first. A
// StripeWriter takes the locations of one width only. Throws only std::bad_alloc.
std::map<uint8_t, ChunkInfo> groupByStripeWidth(const ChunkInfo& chunk);

// One chunk of one inode for as long as its lock is held: locks the chunk at the master (learning
// the chunk id, version, part locations and file length), gathers the blocks handed to it into
// stripes of the combined stripe size C (the least common multiple of the locations' stripe widths),
// completes each partial stripe with zeros past the file's existing bytes or with the stored bytes
// read back, and writes the stripes through one StripeWriter per width in attempts (Session). The
// owner gives the lock back with unlockChunk when mustUnlockChunk says so.
//
// Owns its stripes (sharing their blocks with the stripe writers). One owner thread at a time calls
// everything except numberOfBlocksBeingProcessed and mayBeProcessingOverlappingBlocks, which any
// thread may call while the owner works: they and every change of the counts take mutex_. Lock and
// unlock pass the master client's QarError or Exception on; the session throws its attempt's failure
// (ConnectionException, the stripe writers' and the stripe reader's exceptions). Broken invariants
// (blocks without data, unbalanced counts) are fatal assertions.
class ChunkWriter : public StatsCountable<ChunkWriter> {
 public:
  static std::string className() { return "ChunkWriter"; }

  // Read-backs are cut to this.
  static constexpr std::chrono::nanoseconds kReadBackLimit = std::chrono::seconds(2);

  struct Options {
    // Stripes in flight at most (0 is taken as 1: nothing would ever be written).
    uint32_t writeWindow = option_defaults::kWriteWindow.count();
    // A lock older than half of it is given back once the writer runs empty.
    std::chrono::microseconds maxChunkLockTime = option_defaults::kMaxChunkLockTime.duration();
    StripeWriter::Options stripeWriter;
    StripeReader::Options stripeReader;
  };

  class Session;

  // Locks the chunk; passes the master client's failures on. `resources` give the blocks it makes and
  // reads back and everything its stripe writers and readers use; they and `clock` must outlive it.
  ChunkWriter(MasterClient& masterClient, uint32_t inode, uint32_t chunkIndex, uint32_t lockId, MtimeUpdateMode mode,
              const Options& options, const WriteResources& resources, Clock& clock);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();

  // Locks the chunk again when a failure invalidated the lock.
  void renewChunkLockIfNeeded(MtimeUpdateMode mode);
  void invalidateChunkInfo() { isChunkInfoValid_ = false; }

  // The block holds at least one byte of new data.
  void addBlock(DataCacheBlock block);
  // Cuts a byte range of the chunk into blocks of the write-buffer pool and adds them.
  void addData(uint64_t offsetInChunk, uint64_t size, const uint8_t* data);

  bool wantsMoreBlocks() const;
  uint32_t numberOfBlocksBeingProcessed() const;
  // Whether a block in [firstBlock, lastBlock] was handed over and is not stored yet.
  bool mayBeProcessingOverlappingBlocks(uint32_t firstBlock, uint32_t lastBlock) const;
  std::chrono::microseconds timeSinceBlockAdded() const;
  std::chrono::microseconds timeSinceChunkLocked() const;
  uint32_t chunkIndex() const { return chunkIndex_; }
  bool isFlushing() const { return isFlushing_; }
  void startFlushing() { isFlushing_ = true; }
  bool canContinueWriteback() const;
  bool mustUnlockChunk() const;
  // Gives the lock back reporting the written end; returns the file length to remember.
  uint64_t unlockChunk(MtimeUpdateMode mode);

  // For tests.
  uint32_t combinedStripeSize() const { return combinedStripeSize_; }
  uint32_t lockId() const { return lockId_; }
  uint64_t chunkId() const { return chunkInfo_.chunkId; }
  size_t stripesInFlight() const { return stripesInFlight_.size(); }
  uint64_t writtenDataEnd() const { return writtenDataEnd_; }
  uint64_t fileLength() const { return fileLength_; }
  // The file's existing bytes in this chunk and in one of its stripes, as the read-back decision
  // sees them.
  static uint64_t existingBytesInChunk(uint64_t length, uint64_t chunkSize, uint32_t chunkIndex);
  static uint64_t existingBytesInStripe(uint64_t chunkBytes, uint32_t combinedStripeSize, uint32_t stripeIndex);

 private:
  using StripeList = std::list<StripeWriter::Stripe>;

  void lock(MtimeUpdateMode mode);
  bool hasStripeToPick() const;
  StripeList::iterator prepareNextStripe(const Timeout& timeout);
  void stripeFinished(StripeList::iterator position);
  static void fillMissingRegionsWithZeros(StripeWriter::Stripe& stripe);
  void fillMissingRegionsWithStoredData(StripeWriter::Stripe& stripe, const Timeout& timeout);
  StripeWriter::Stripe readStripe(uint32_t stripeIndex, const Timeout& timeout);

  MasterClient& masterClient_;
  const Options options_;
  const WriteResources resources_;
  Clock& clock_;
  const uint32_t inode_;
  const uint32_t chunkIndex_;
  uint32_t lockId_;
  uint64_t fileLength_ = 0;
  ChunkInfo chunkInfo_;
  bool isChunkInfoValid_ = false;
  bool isFlushing_ = false;
  uint32_t combinedStripeSize_ = 1;
  std::unique_ptr<StripeAssembler> stripeAssembler_;
  std::optional<StripeWriter::Stripe> currentStripe_;
  StripeList stripesInFlight_;
  mutable std::mutex mutex_;
  std::map<uint32_t, uint32_t> blocksBeingProcessed_;  // under mutex_
  uint32_t blocksBeingProcessedCount_ = 0;             // under mutex_
  Timer lockTimer_;
  Timer blockAddedTimer_;
  uint64_t preparedDataEnd_ = 0;
  uint64_t writtenDataEnd_ = 0;
};

// One write attempt: opens one stripe writer per stripe width, starts every stripe in flight, and is
// driven in slices (carryOn) by the chunk writer's owner. A failed attempt leaves every unfinished
// stripe with the chunk writer for the next one.
//
// Owned by the chunk writer's owner thread; the stripe writers' callbacks run on their worker
// threads and take only the session's mutex (then, in carryOn, mutex_ of the chunk writer is taken
// under it). Throws ConnectionException "no locations for chunk <id>" when data waits and there is
// no stripe writer, "the locations of chunk <id> hold ...: too few to read its data back" when no
// width has as many distinct parts as its stripe has data parts, "unexpected new chunk part ..."
// for a width that does not divide C, and what the stripe writers' construction throws; carryOn
// rethrows the attempt's failure.
class ChunkWriter::Session {
 public:
  explicit Session(ChunkWriter& writer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Destroys the remaining stripe writers without ending their sessions.
  ~Session();

  void carryOn(std::chrono::microseconds duration, const Timeout& timeout);
  bool isFinished() const { return data_->stripeWriters.empty(); }
  bool madeProgress() const { return data_->madeProgress; }

 private:
  struct Data {
    ChunkWriter* writer = nullptr;
    std::list<StripeWriter> stripeWriters;
    bool madeProgress = false;
    std::mutex mutex;
    std::condition_variable condition;
    std::exception_ptr error;                    // under mutex
    std::vector<StripeList::iterator> finished;  // under mutex
  };

  void startStripe(StripeList::iterator position);
  bool hasNewDataWaiting() const;

  std::shared_ptr<Data> data_;
  // Why the locations cannot hold the chunk's data (too few holders); empty when they can.
  std::string shortage_;
};

}  // namespace qar
