#include "read/chunk_streams.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "qar_common/core/block_size.h"
#include "qar_common/core/massert.h"
#include "read/byte_ranges.h"
#include "read/file_reader_statistics.h"

namespace qar {

ChunkStreams::ChunkStreams(uint32_t maxStreams, const StripeReader::Options& options,
                           const ReadResources& resources, const Clock& clock)
    : limit_(std::max<size_t>(maxStreams, 1)), options_(options), resources_(resources), clock_(clock) {}

ChunkStreams::~ChunkStreams() {
  for (ChunkStream& stream : streams_) stream.endSession();
}

bool ChunkStreams::anyBusy() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const ChunkStream& s) { return s.isBusy(); });
}

bool ChunkStreams::chunkBusy(uint32_t chunkIndex) const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [chunkIndex](const ChunkStream& s) { return s.chunkIndex == chunkIndex && s.isBusy(); });
}

bool ChunkStreams::anyRequested() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const ChunkStream& s) { return s.hasBlocksRequested(); });
}

uint64_t ChunkStreams::stripesInFlight() const {
  uint64_t inFlight = 0;
  for (const ChunkStream& s : streams_) {
    auto [begin, end] = s.getRequestedBlockRange();
    inFlight += (end - begin) / s.blocksInStripe();
  }
  return inFlight;
}

ChunkStreams::iterator ChunkStreams::find(uint32_t chunkIndex, uint32_t blockIndex) {
  iterator idle = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (it->chunkIndex == chunkIndex) {
      if (it->versionMoved()) {
        if (!it->isBusy()) drop(it);
      } else if (!it->exists() || it->hasBlockRequested(blockIndex)) {
        return it;
      } else if (!it->hasBlocksRequested()) {
        idle = it;
      }
    }
    it = next;
  }
  return idle;
}

bool ChunkStreams::makeRoomFor(uint32_t chunkIndex, Use use, bool randomAccess,
                               const std::function<bool(uint32_t)>& readAheadReaches) {
  // An idle stream of another chunk: it may go to make room for this one.
  const auto mayGo = [chunkIndex](const ChunkStream& s) {
    return s.chunkIndex != chunkIndex && !s.isBusy() && !s.hasBlocksRequested();
  };
  // A sequential reader has left those chunks behind; a random one keeps them within the stream limit.
  // An idle stream of a chunk that the read-ahead range still reaches only waits for its next requests
  // (a hand-over took all it had asked for): dropped, it would be built again for them.
  const auto leftBehind = [&](const ChunkStream& s) { return mayGo(s) && !readAheadReaches(s.chunkIndex); };
  if (use == Use::kAhead && !randomAccess) {
    // Decided before anything goes, so that a stream ahead that is not opened costs no stream: the
    // limit below drops the farthest idle streams first, all of those ahead of this chunk before one
    // behind it, which it refuses to drop.
    size_t kept = 0;
    size_t idleAhead = 0;
    size_t idleBehind = 0;
    for (const ChunkStream& s : streams_) {
      if (leftBehind(s)) continue;
      ++kept;
      if (mayGo(s)) ++(s.chunkIndex > chunkIndex ? idleAhead : idleBehind);
    }
    if (kept >= limit_ && kept - limit_ + 1 > idleAhead && idleBehind > 0) return false;
  }
  for (auto it = streams_.begin(); it != streams_.end() && !randomAccess;) {
    if (leftBehind(*it)) {
      auto next = std::next(it);
      drop(it);
      it = next;
    } else {
      ++it;
    }
  }
  // Those kept for the read-ahead range still count against the stream limit: while the new stream
  // would pass it, the farthest of them goes (a busy stream's read may make read-ahead open ahead).
  // A stream opened ahead is needed later than an idle one of a chunk before it, which the read-ahead
  // still has blocks to request from: it takes the place only of one further ahead, and is not opened
  // rather than drop such a stream, which the next step would only build again (a chunkserver
  // connection more per chunk).
  while (!randomAccess && streams_.size() >= limit_) {
    auto farthest = streams_.end();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (!mayGo(*it)) continue;
      if (farthest == streams_.end() || it->chunkIndex > farthest->chunkIndex) farthest = it;
    }
    if (farthest == streams_.end()) break;
    massert(use == Use::kNow || farthest->chunkIndex > chunkIndex);
    drop(farthest);
  }
  return true;
}

ChunkStreams::iterator ChunkStreams::add(uint32_t chunkIndex, ChunkInfo chunkInfo) {
  streams_.emplace_back(chunkIndex, std::move(chunkInfo), options_, resources_, clock_);
  return std::prev(streams_.end());
}

void ChunkStreams::removeExcess() {
  // The stream of the current read is at the front; it stays even with a limit of 0. Busy streams
  // stay too (their readers hold them): the least recently used of the others go.
  size_t kept = streams_.size();
  // `after` is the stream behind the next candidate (end() at first); erasing the candidate keeps it.
  auto after = streams_.end();
  while (kept > limit_ && after != streams_.begin() && std::prev(after) != streams_.begin()) {
    auto candidate = std::prev(after);
    if (candidate->isBusy()) {
      after = candidate;
      continue;
    }
    drop(candidate);
    --kept;
    FileReaderStatistics::count(FileReaderStatistics::instance().streamsDropped);
  }
}

ChunkStreams::iterator ChunkStreams::toServeAhead(uint64_t positionChunk) {
  // The stream at the read-ahead position first, then those ahead of it nearest first, then those
  // behind it: the reader needs the nearest blocks first, and a stream further ahead served first
  // keeps the worker (and every read that waits for the reader) on blocks needed later.
  auto rank = [positionChunk](const ChunkStream& s) {
    return std::make_tuple(s.chunkIndex < positionChunk, s.chunkIndex, s.getRequestedBlockRange().first);
  };
  // A stream marked while busy is done with once its reader let it go: its blocks are requested
  // anew by a stream of the new version.
  std::erase_if(streams_, [](ChunkStream& s) {
    if (!s.versionMoved() || s.isBusy()) return false;
    s.endSession();
    return true;
  });
  iterator chosen = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (!it->isBusy() && !it->versionMoved() && it->hasBlocksRequested() &&
        (chosen == streams_.end() || rank(*it) < rank(*chosen))) {
      chosen = it;
    }
  }
  return chosen;
}

void ChunkStreams::drop(iterator stream) {
  massert(!stream->isBusy());
  stream->endSession();
  streams_.erase(stream);
}

void ChunkStreams::forgetRequesting() {
  std::erase_if(streams_, [](const ChunkStream& stream) { return stream.hasBlocksRequested(); });
}

void ChunkStreams::dropAll() {
  for (ChunkStream& stream : streams_) stream.endSession();
  streams_.clear();
}

void ChunkStreams::dropExpired() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (it->isExpired()) drop(it);
    it = next;
  }
}

void ChunkStreams::dropOverlapping(uint64_t begin, uint64_t end, uint64_t chunkSize) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    const uint64_t chunkStart = it->chunkIndex * chunkSize;
    // A stream keeps the chunk's version it was opened with: a write anywhere in the chunk moves the
    // chunk on, and a chunkserver that missed that still serves the old version when asked for it.
    if (chunkSize != 0 && rangesOverlap(chunkStart, chunkStart + chunkSize, begin, end)) drop(it);
    it = next;
  }
}

void ChunkStreams::dropVersionMoved(uint32_t chunkIndex) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (it->chunkIndex == chunkIndex) {
      // A busy stream's reader holds it; its requests in flight were sent before the version moved.
      if (it->isBusy()) {
        it->markVersionMoved();
      } else {
        drop(it);
      }
    }
    it = next;
  }
}

uint64_t ChunkStreams::requestedBlocks() const {
  uint64_t blocks = 0;
  for (const ChunkStream& stream : streams_) {
    auto [begin, end] = stream.getRequestedBlockRange();
    blocks += end - begin;
  }
  return blocks;
}

}  // namespace qar
