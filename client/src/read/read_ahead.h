// The read-ahead of a chunkserver file reader: its range, the reads it follows, its queries ahead.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "read/chunk_locations.h"
#include "read/chunk_streams.h"
#include "read/held_blocks.h"

namespace qar {

// What a chunkserver file reader reads ahead: the range [begin, end) from the last read's end (its
// begin, the position, moves over the blocks taken or held), whether a step is wanted, the reads it
// follows (their starts, and whether they jump about: random access), and the mark of its query for
// the locations of the chunks ahead. Decides where a read-ahead step requests and how far; the reader
// does the requesting. The design is in this folder's README, "Streams and read-ahead".
//
// Owns nothing but these values; has no lock: the reader's mutex guards it. Never throws but
// std::bad_alloc (a read remembered).
class ReadAhead {
 public:
  // Reads in a row that each start away from where the one before ended: from then on the access
  // counts as random until a read continues the one before. One seek of a sequential reader does not.
  static constexpr uint32_t kRandomAccessJumps = 3;

  ReadAhead(uint64_t chunkSize, uint32_t readsToRemember) : chunkSize_(chunkSize), readsToRemember_(readsToRemember) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The range, and whether a step is wanted.
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }
  bool requested() const { return requested_; }
  // Sets the range [begin, end) and wants a step.
  void request(uint64_t begin, uint64_t end);
  // No step is wanted until the range is set again.
  void stop() { requested_ = false; }
  // Ends the range within a file of `fileLength` bytes (empty at its end when it lies beyond).
  void clampTo(uint64_t fileLength);
  // An empty range at 0 (and the reads after it a new start).
  void clear() { begin_ = end_ = 0; }
  // Stops the read-ahead when the range overlaps [offset, end) (an invalidation there).
  void stopIfOverlapping(uint64_t offset, uint64_t end);

  // Whether the range is not empty and overlaps the block that starts at file offset `blockStart`: a
  // read that misses such a block leaves the read-ahead going, and a step reads ahead only into such a
  // block.
  bool overlapsBlock(uint64_t blockStart) const;
  // Whether a step is wanted and the range, from its position on, still has blocks of the chunk: a
  // sequential reader keeps that chunk's idle stream.
  bool reaches(uint32_t chunkIndex) const;
  // The chunk and block at the position.
  HeldBlocks::Key position() const;
  // Moves the position past the blocks held from it on.
  void skipHeld(HeldBlocks& held);
  // Moves the position to the end of a stripe of file offsets [stripeStart, stripeEnd) that holds it.
  // Only a stripe at the position moves it: one of a chunk further ahead leaves the blocks before it
  // still to be requested, which a position moved past them would never do.
  void passStripe(uint64_t stripeStart, uint64_t stripeEnd);
  // The block at the position is in the range and in a file of `fileLength` bytes, neither held, read
  // lately nor requested by a stream, and its chunk is not known to be a hole.
  bool positionAwaitsRequest(uint64_t fileLength, HeldBlocks& held, const ChunkStreams& streams) const;
  // Where a step that requests the chunk's blocks from `blockIndex` on stops: the end of the range in
  // the chunk, or before the first block held or read lately. At most blockIndex when nothing is to
  // be requested.
  uint32_t requestEnd(uint32_t chunkIndex, uint32_t blockIndex, HeldBlocks& held) const;
  // Whether a stream of the chunk, one past the first chunk ahead, may open: it is open already, or
  // the streams kept (every one of a random reader; else those with requests or of chunks the range
  // reaches) are fewer than `limit` and fewer stripes than twice the read window are in flight.
  bool roomForStreamAhead(uint32_t chunkIndex, const ChunkStreams& streams, uint32_t limit, uint32_t readWindow) const;
  // Where the fetch of a read that misses block `blockIndex` of the stream's chunk ends: the read's
  // own blocks end at readBlockEnd, the read-ahead it asked for at prefetchBlockEnd, which it takes
  // along unless another stream has requests out, up to the first block read lately or held.
  uint32_t readFetchEnd(const ChunkStream& stream, uint32_t blockIndex, uint32_t readBlockEnd,
                        uint32_t prefetchBlockEnd, const ChunkStreams& streams, HeldBlocks& held) const;
  // Whether the stream has requests outside the range, which a step serves before it requests the
  // position's block. A busy stream is its reader's to serve and counts for nothing.
  bool drains(const ChunkStream& stream) const;

  // Records a read that starts at `offset` and ends at `readEnd` for the access pattern.
  void noteRead(uint64_t offset, uint64_t readEnd);
  bool randomAccess() const { return randomAccess_; }
  // The first block of the chunk in [blockBegin, blockEnd) at which a read remembered started (a
  // block read lately is not read ahead again), else blockEnd.
  uint32_t firstRecentlyReadBlock(uint32_t chunkIndex, uint32_t blockBegin, uint32_t blockEnd) const;
  // Forgets the oldest read remembered (the expiry of the reader's resources).
  void forgetOldestRead();

  // The location query ahead: the first chunk from `firstChunk` on whose start lies in the range and
  // in a file of `fileLength` bytes, within `chunks` chunks, and whose information `known` does not
  // keep; none when a query is out or no step is wanted.
  std::optional<uint32_t> chunkToLocate(uint32_t firstChunk, uint64_t fileLength, uint32_t chunks,
                                        const ChunkLocations& known) const;
  // Marks the query out; returns the invalidation count its answer is checked against.
  uint64_t startLocationQuery();
  // Clears the mark; whether no invalidation came since the query started (its answer counts).
  bool endLocationQuery(uint64_t invalidationsBefore);
  // Counts an invalidation: a master answer asked for before it may be stale.
  void countInvalidation() { ++invalidations_; }

 private:
  const uint64_t chunkSize_;
  const uint32_t readsToRemember_;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  bool requested_ = false;
  std::deque<uint64_t> recentReadOffsets_;
  // Where the last read ended; how many reads in a row started elsewhere; whether that makes the
  // access random, whose reads keep the idle streams of other chunks (likely to be come back to).
  std::optional<uint64_t> lastReadEnd_;
  uint32_t jumpsInARow_ = 0;
  bool randomAccess_ = false;
  uint64_t invalidations_ = 0;
  bool locationQueryOut_ = false;
};

}  // namespace qar
