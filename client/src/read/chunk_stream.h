// One chunk's read stream of a chunkserver file reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "read/read_resources.h"
#include "read/stripe.h"
#include "read/stripe_reader.h"

namespace qar {

// One chunk's read stream: its StripeReader (none for a chunk that does not exist) and how many stripe
// requests to keep in flight for a block range.
//
// Owns its StripeReader; the resources and the clock must outlive it. No lock of its own: owned by a
// file reader and used under its mutex, the stripe read itself with the mutex released while the stream
// is marked busy (its one user then calls only readArrivedStripes and flushPendingRequests, and the
// others see the requested range as it stood when the mark was set). Throws what its StripeReader
// throws; misuse (no StripeReader, a busy stream prepared) is a fatal assertion.
class ChunkStream : public StatsCountable<ChunkStream> {
 public:
  static std::string className() { return "FileReader::Stream"; }

  using Stripes = std::vector<Stripe>;

  // Builds the StripeReader unless the chunk does not exist; throws what its constructor throws
  // (StripeReaderException "cannot read chunk - not enough parts available").
  ChunkStream(uint32_t chunkIndex, ChunkInfo chunkInfo, const StripeReader::Options& options,
              const ReadResources& resources, const Clock& clock);

  bool hasBlockRequested(uint32_t blockIndex) const;
  bool hasBlocksRequested() const;
  // [first, end) of the requested blocks; (0, 0) without a StripeReader.
  std::pair<uint32_t, uint32_t> getRequestedBlockRange() const;
  // Queues stripe requests so that blockIndex is requested, never past blockRangeEnd: first up to
  // twice the window, then one window more whenever at most one window is left in flight.
  void prepareForReadingBlock(uint32_t blockIndex, uint32_t blockRangeEnd, uint32_t readWindow);
  void flushPendingRequests(const Timeout& timeout);
  Stripe readNextStripe(const Timeout& timeout);
  // readNextStripe, then more stripes for as long as they have arrived completely, the requested range
  // is not exhausted and the blocks taken stay below maxBlocks.
  Stripes readArrivedStripes(const Timeout& timeout, uint32_t maxBlocks);
  // False while busy.
  bool isExpired() const;
  void endSession();
  bool isBusy() const { return busy_; }
  void setBusy(bool busy);
  // The chunk moved to a new version since the stream was opened: it takes no new requests.
  void markVersionMoved() { versionMoved_ = true; }
  bool versionMoved() const { return versionMoved_; }

  uint32_t blocksInStripe() const { return blocksInStripe_; }
  bool exists() const { return stripeReader_ != nullptr; }

  const uint32_t chunkIndex;
  const uint64_t chunkId;

 private:
  // The stripe reader's requested range, or the one it had when the stream became busy.
  std::pair<uint32_t, uint32_t> requestedStripes() const;

  uint32_t blocksInStripe_ = 1;
  std::unique_ptr<StripeReader> stripeReader_;
  bool busy_ = false;
  bool versionMoved_ = false;
  std::pair<uint32_t, uint32_t> rangeWhenBusy_{0, 0};
};

}  // namespace qar
