/*
 * Holds chunks in memory and serves any part of them as 64 KiB blocks with ready CRCs. ChunkStore
 * maps a chunk id to a version, a shared ChunkContents and the set of parts it may serve.
 * ChunkContents keeps the bytes padded to whole blocks and builds each PartBlocks on first
 * request, caching it under the part's hash. Data parts point into the padded bytes, while parity
 * parts own theirs, so both are usable only while their ChunkContents lives. The store's mutex
 * guards the map and each ChunkContents has a mutex for its cache; parts are built without the
 * store's lock.
 */
#include "testbed/chunkserver/chunk_store.h"

#include <stdexcept>
#include <string>

namespace qar::testbed {

namespace {

// One block shared by every reader past the end of some data. As a function-local static it is
// initialised once even when threads race, and its address stays valid.
const std::vector<uint8_t>& zeroBlock() {
  static const std::vector<uint8_t> zeros(kChunkserverBlockSize, 0);
  return zeros;
}

uint32_t zeroBlockCrc() {
  static const uint32_t crc = crc32cOf(zeroBlock().data(), kChunkserverBlockSize);
  return crc;
}

// Rounds up: 0 bytes need 0 blocks, 65,536 need 1 and 65,537 need 2.
uint32_t blocksFor(uint32_t length) {
  return (length + kChunkserverBlockSize - 1) / kChunkserverBlockSize;
}

// splitmix64: cheap, and every 8 bytes depend on the seed and their position only.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Splits the hash into the high byte, bit 7 as a flag and the low seven bits: 0x0283 gives 2, true
// and 3. cut() relies on this to get parts back from the hashes an entry stores.
ChunkPart partOfHash(uint16_t hash) {
  return ChunkPart(static_cast<uint8_t>(hash >> 8), (hash & 0x80) != 0, static_cast<uint8_t>(hash & 0x7f));
}

// An index past the held blocks yields the zero block, never null. crc() falls back in the same
// way, so bytes and checksum still agree.
const uint8_t* PartBlocks::block(uint32_t k) const {
  return k < blocks_.size() ? blocks_[k] : zeroBlock().data();
}

uint32_t PartBlocks::crc(uint32_t k) const { return k < crcs_.size() ? crcs_[k] : zeroBlockCrc(); }

ChunkContents::ChunkContents(std::vector<uint8_t> bytes) : length_(0), padded_(std::move(bytes)) {
  if (padded_.size() > kMaxLength) {
    throw std::invalid_argument("a chunk holds at most " + std::to_string(kMaxLength) +
                                " bytes, not " + std::to_string(padded_.size()));
  }
  // The true length is saved before the padding hides it: 65,537 bytes keep that length but occupy
  // 131,072.
  length_ = static_cast<uint32_t>(padded_.size());
  padded_.resize(static_cast<size_t>(blocksFor(length_)) * kChunkserverBlockSize, 0);
}

// Each eight-byte word depends only on the seed and its offset, so a shorter length with the same
// seed gives a prefix of the longer data. Taking bytes by shifts makes the result independent of
// the machine's byte order. For length 10 the second word supplies only two bytes.
std::vector<uint8_t> ChunkContents::generateBytes(uint32_t length, uint64_t seed) {
  std::vector<uint8_t> bytes(length);
  const uint64_t base = mix(seed);
  for (size_t i = 0; i < length; i += 8) {
    uint64_t word = mix(base + i);
    for (size_t j = 0; j < 8 && i + j < length; ++j) {
      bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  }
  return bytes;
}

std::shared_ptr<const ChunkContents> ChunkContents::generated(uint32_t length, uint64_t seed) {
  return std::make_shared<const ChunkContents>(generateBytes(length, seed));
}

const uint8_t* ChunkContents::chunkBlock(uint32_t b) const {
  if (b >= blocksFor(length_)) return zeroBlock().data();
  return padded_.data() + static_cast<size_t>(b) * kChunkserverBlockSize;
}

// The lock is held through the build, so concurrent callers wait and a part is built once. The
// cache holds pointers to PartBlocks, so a returned reference stays valid when other parts are
// added.
const PartBlocks& ChunkContents::part(ChunkPart part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = parts_.find(part.hash());
  if (found != parts_.end()) return *found->second;
  // The standard part is treated as a stripe one block wide, so the index arithmetic below picks
  // every block of the chunk.
  const uint8_t width = part.isStandard() ? 1 : part.blocksInStripe();
  if (!part.isStandard() &&
      (width < goal_limits::kMinDataParts || width > goal_limits::kMaxDataParts)) {
    throw std::invalid_argument("no chunk part " + part.toString());
  }
  if (part.isErasureParity()) {
    if (part.parityPartNumber() >= goal_limits::kMaxParityParts) {
      throw std::invalid_argument("no chunk part " + part.toString());
    }
    // Builds all parities of this width together, since one encoding pass yields them all; the
    // requested one is then in the cache.
    buildParity(width);
    return *parts_.at(part.hash());
  }
  const uint32_t index = part.isStandard() ? 0 : part.dataPartNumber();
  if (index >= width) throw std::invalid_argument("no chunk part " + part.toString());
  auto built = std::make_unique<PartBlocks>();
  built->capacity_ = part.getNumberOfBlocks(kChunkserverChunkBlocks);
  const uint32_t held = part.getNumberOfBlocks(blocksFor(length_));
  for (uint32_t k = 0; k < held; ++k) {
    // Blocks are dealt out in turn: with width 3 and index 1, k = 0, 1, 2 take chunk blocks 1, 4,
    // 7. The pointer goes into padded_, which must not be resized from here on.
    const uint8_t* block = chunkBlock(k * width + index);
    built->blocks_.push_back(block);
    built->crcs_.push_back(crc32cOf(block, kChunkserverBlockSize));
  }
  return *(parts_[part.hash()] = std::move(built));
}

// Expects the caller to hold mutex_, as part() does, because it writes parts_. The stripe count
// rounds up: 7 blocks at width 3 make 3 stripes, and the last one encodes block 6 with two zero
// blocks.
void ChunkContents::buildParity(uint8_t width) const {
  const uint32_t stripes = (blocksFor(length_) + width - 1) / width;
  std::vector<std::unique_ptr<PartBlocks>> parities;
  std::vector<uint8_t*> targets(goal_limits::kMaxParityParts);
  for (uint32_t p = 0; p < goal_limits::kMaxParityParts; ++p) {
    auto parity = std::make_unique<PartBlocks>();
    parity->capacity_ = ChunkPart::getParityChunkPart(width, static_cast<uint8_t>(p))
                            .getNumberOfBlocks(kChunkserverChunkBlocks);
    // Sized in full before any pointer into it is taken, since a later resize could move the bytes
    // that blocks_ refers to.
    parity->own_.resize(static_cast<size_t>(stripes) * kChunkserverBlockSize);
    parities.push_back(std::move(parity));
  }
  std::vector<const uint8_t*> data(width);
  for (uint32_t s = 0; s < stripes; ++s) {
    for (uint32_t d = 0; d < width; ++d) data[d] = chunkBlock(s * width + d);
    for (uint32_t p = 0; p < goal_limits::kMaxParityParts; ++p) {
      targets[p] = parities[p]->own_.data() + static_cast<size_t>(s) * kChunkserverBlockSize;
    }
    computeStripeParity(data, targets);
  }
  for (uint32_t p = 0; p < goal_limits::kMaxParityParts; ++p) {
    PartBlocks& parity = *parities[p];
    for (uint32_t s = 0; s < stripes; ++s) {
      const uint8_t* block = parity.own_.data() + static_cast<size_t>(s) * kChunkserverBlockSize;
      parity.blocks_.push_back(block);
      parity.crcs_.push_back(crc32cOf(block, kChunkserverBlockSize));
    }
    // Published only after every stripe is encoded, so an exception from the encoding leaves the
    // cache unchanged.
    parts_[ChunkPart::getParityChunkPart(width, static_cast<uint8_t>(p)).hash()] =
        std::move(parities[p]);
  }
}

void ChunkStore::put(uint64_t chunkId, uint32_t version,
                     std::shared_ptr<const ChunkContents> contents, std::vector<ChunkPart> parts) {
  Entry entry{version, std::move(contents), {}};
  // Built outside the store's lock: a large chunk's parity takes a while.
  for (const ChunkPart& part : parts) {
    // Called to fill the cache and to reject impossible parts: a throw here comes before the store
    // is touched, so an older entry under this id survives.
    entry.contents->part(part);
    entry.parts.insert(part.hash());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_[chunkId] = std::move(entry);
}

void ChunkStore::put(uint64_t chunkId, uint32_t version, std::vector<uint8_t> bytes,
                     std::vector<ChunkPart> parts) {
  put(chunkId, version, std::make_shared<const ChunkContents>(std::move(bytes)), std::move(parts));
}

std::shared_ptr<const ChunkContents> ChunkStore::putGenerated(uint64_t chunkId, uint32_t version,
                                                              uint32_t length, uint64_t seed,
                                                              std::vector<ChunkPart> parts) {
  std::shared_ptr<const ChunkContents> contents = ChunkContents::generated(length, seed);
  put(chunkId, version, contents, std::move(parts));
  return contents;
}

bool ChunkStore::remove(uint64_t chunkId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.erase(chunkId) > 0;
}

bool ChunkStore::remove(uint64_t chunkId, uint32_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chunks_.find(chunkId);
  if (found == chunks_.end() || found->second.version != version) return false;
  chunks_.erase(found);
  return true;
}

// Acts only if the chunk is still at `from`. The contents and the parts stay, so nothing is
// rebuilt.
bool ChunkStore::changeVersion(uint64_t chunkId, uint32_t from, uint32_t to) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chunks_.find(chunkId);
  if (found == chunks_.end() || found->second.version != from) return false;
  found->second.version = to;
  return true;
}

// Works in three steps: copy the entry under the lock, build the shortened contents without it,
// then lock again and swap them in. Contents are immutable and shared, so a reader that already
// holds the old ones keeps the full length.
bool ChunkStore::cut(uint64_t chunkId, uint32_t version, uint32_t length) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = chunks_.find(chunkId);
    if (found == chunks_.end() || found->second.version != version) return false;
    entry = found->second;
  }
  // A cut never lengthens a chunk; asking for the current length or more succeeds without a
  // change.
  if (length >= entry.contents->length()) return true;
  auto kept = std::make_shared<const ChunkContents>(
      std::vector<uint8_t>(entry.contents->bytes(), entry.contents->bytes() + length));
  // Built outside the store's lock, as put() does.
  for (uint16_t hash : entry.parts) kept->part(partOfHash(hash));
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chunks_.find(chunkId);
  // The chunk may have been removed or given another version during the build, in which case the
  // new contents are dropped.
  if (found == chunks_.end() || found->second.version != version) return false;
  found->second.contents = std::move(kept);
  return true;
}

std::optional<uint32_t> ChunkStore::version(uint64_t chunkId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chunks_.find(chunkId);
  if (found == chunks_.end()) return std::nullopt;
  return found->second.version;
}

std::vector<std::pair<uint64_t, uint32_t>> ChunkStore::chunks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint64_t, uint32_t>> held;
  for (const auto& [chunkId, entry] : chunks_) held.emplace_back(chunkId, entry.version);
  return held;
}

void ChunkStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.clear();
}

std::shared_ptr<const ChunkContents> ChunkStore::contents(uint64_t chunkId,
                                                          uint32_t version) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = chunks_.find(chunkId);
  if (found == chunks_.end() || found->second.version != version) return nullptr;
  return found->second.contents;
}

// `blocks` points into the contents that `holder` keeps alive, so the caller must keep `holder`
// for as long as it uses `blocks`, even if the chunk is removed meanwhile. `blocks` is set only
// when the result is kYes.
ChunkStore::Found ChunkStore::find(uint64_t chunkId, uint32_t version, ChunkPart part,
                                   std::shared_ptr<const ChunkContents>& holder,
                                   const PartBlocks*& blocks) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = chunks_.find(chunkId);
    if (found == chunks_.end()) return Found::kNoSuchChunk;
    const Entry& entry = found->second;
    if (entry.version != version) return Found::kWrongVersion;
    // An empty set means no restriction: any part that the contents can build is served.
    if (!entry.parts.empty() && entry.parts.count(part.hash()) == 0) return Found::kNoSuchPart;
    holder = entry.contents;
  }
  try {
    blocks = &holder->part(part);
  } catch (const std::invalid_argument&) {
    return Found::kNoSuchPart;
  }
  return Found::kYes;
}

}  // namespace qar::testbed
