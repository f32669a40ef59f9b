// The read streams of one chunkserver file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "qar_common/core/clock.h"
#include "read/chunk_stream.h"
#include "read/read_resources.h"
#include "read/stripe_reader.h"

namespace qar {

// The streams of one file reader, at most one per chunk with blocks requested, the most recently used
// first; which stream serves a block, which go to make room for a new one, which the read-ahead serves
// next, and what expiry and invalidation drop. A stream dropped has its session ended first; one
// forgotten has not (its stripe reader failed, or it goes unused with its requests).
//
// Owns its streams; the resources and the clock must outlive it. No lock of its own: its file reader's
// mutex guards it, as it does the streams. Throws what a StripeReader's constructor throws (add) and
// std::bad_alloc; a busy stream ended is a fatal assertion.
class ChunkStreams {
 public:
  using List = std::list<ChunkStream>;
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;
  // Who asks for a stream: a read or the read-ahead for the block it needs now, or the read-ahead for
  // a chunk ahead of its position.
  enum class Use { kNow,
                   kAhead };

  // `maxStreams` 0 keeps only the stream of the current read.
  ChunkStreams(uint32_t maxStreams, const StripeReader::Options& options, const ReadResources& resources,
               const Clock& clock);
  // Ends the session of every stream. Never throws.
  ~ChunkStreams();
  ChunkStreams(const ChunkStreams&) = delete;
  ChunkStreams& operator=(const ChunkStreams&) = delete;

  iterator begin() { return streams_.begin(); }
  iterator end() { return streams_.end(); }
  const_iterator begin() const { return streams_.begin(); }
  const_iterator end() const { return streams_.end(); }
  size_t size() const { return streams_.size(); }
  bool empty() const { return streams_.empty(); }

  bool anyBusy() const;
  bool chunkBusy(uint32_t chunkIndex) const;
  bool anyRequested() const;
  // Stripe requests in flight over every stream.
  uint64_t stripesInFlight() const;
  // The blocks requested by every stream.
  uint64_t requestedBlocks() const;

  // The stream of the chunk that has the block requested (or of a chunk that does not exist), else the
  // chunk's idle one; end() when the chunk has neither. A stream of the chunk whose version moved is
  // never found: one that is not busy is dropped on the way.
  iterator find(uint32_t chunkIndex, uint32_t blockIndex);
  // Before a new stream of the chunk is added: a sequential reader's idle streams of other chunks go,
  // except those of chunks the read-ahead range still reaches (`readAheadReaches`), and within the
  // stream limit the farthest of those. For kAhead it only replaces an idle stream of a chunk further
  // ahead: false, with no stream dropped, rather than drop an idle one of a chunk before it.
  bool makeRoomFor(uint32_t chunkIndex, Use use, bool randomAccess,
                   const std::function<bool(uint32_t)>& readAheadReaches);
  iterator add(uint32_t chunkIndex, ChunkInfo chunkInfo);
  void moveToFront(iterator stream) { streams_.splice(streams_.begin(), streams_, stream); }
  // Past the limit the least recently used streams that are not busy go; the front one always stays.
  void removeExcess();
  // The stream a read-ahead step serves: the one of the position's chunk, else the nearest ahead of
  // it, else one behind; end() when no stream that is not busy has blocks requested. Never one whose
  // chunk's version moved: those that are not busy are dropped first.
  iterator toServeAhead(uint64_t positionChunk);

  // Ends the stream's session, then forgets it. Never a busy one.
  void drop(iterator stream);
  void forget(iterator stream) { streams_.erase(stream); }
  // Forgets the streams with blocks requested (a reader that does not cache).
  void forgetRequesting();
  void dropAll();
  void dropExpired();
  // Drops the streams of the chunks that overlap the file's bytes [begin, end), whether they exist
  // or not.
  void dropOverlapping(uint64_t begin, uint64_t end, uint64_t chunkSize);
  // The chunk moved to a new version: its streams that are not busy go, the busy ones are marked, so
  // that no stream of it sends a request with the version it was opened with again.
  void dropVersionMoved(uint32_t chunkIndex);

 private:
  const size_t limit_;
  const StripeReader::Options options_;
  const ReadResources resources_;
  const Clock& clock_;
  List streams_;
};

}  // namespace qar
