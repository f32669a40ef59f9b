/*
 * Gathers blocks of one chunk into stripes and writes them in attempts. Blocks pass from addBlock
 * into the assembler; prepareNextStripe completes one stripe at a time in currentStripe_ and moves
 * it to stripesInFlight_, and stripeFinished removes it once it is stored. A Session is one
 * attempt over the present locations: it starts the stripes already in flight, then carryOn
 * prepares new ones and collects finished ones. The stripes belong to the ChunkWriter, so they
 * outlive a failed Session. Worker threads reach the owner only through the session's shared Data,
 * under its mutex.
 */
#include "write/chunk_writer.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <string>

#include "qar_common/core/block_size.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"
#include "read/read_exceptions.h"
#include "write/task_splitter.h"

namespace qar {

namespace {

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.ChunkWriter"});

// Why no width of the chunk's locations can hold its data so that it reads back: a stripe needs at
// least as many distinct parts as it has data parts (any that many rebuild the others), and bytes
// written to fewer are lost even though every holder acknowledges them. Empty when one width can.
std::string holderShortage(uint64_t chunkId, const std::map<uint8_t, ChunkInfo>& byWidth) {
  if (byWidth.empty()) return "no locations for chunk " + std::to_string(chunkId);
  std::string shortage;
  for (const auto& [width, info] : byWidth) {
    // A set, so copies of one part count once: for 3 data parts, locations with parts 1, 1 and 2
    // give 2 distinct parts and fall short.
    std::set<ChunkPart> parts;
    for (const ChunkPartWithAddress& location : info.locations) parts.insert(location.chunkPart);
    // One sufficient width settles it; the text gathered for narrower widths is dropped.
    if (parts.size() >= width) return {};
    shortage += (shortage.empty() ? "" : ", ") + std::to_string(parts.size()) + " parts of a stripe of " +
                std::to_string(width) + " data parts";
  }
  return "the locations of chunk " + std::to_string(chunkId) + " hold " + shortage +
         ": too few to read its data back";
}

}  // namespace

std::map<uint8_t, ChunkInfo> groupByStripeWidth(const ChunkInfo& chunk) {
  std::map<uint8_t, ChunkInfo> byWidth;
  for (const ChunkPartWithAddress& location : chunk.locations) {
    // The first location of a width creates its entry with the chunk's id and version and no
    // locations; later ones find that entry and append to it.
    ChunkInfo& info =
        byWidth.try_emplace(location.chunkPart.blocksInStripe(), ChunkInfo{chunk.chunkId, chunk.version, {}})
            .first->second;
    info.locations.push_back(location);
  }
  return byWidth;
}

ChunkWriter::ChunkWriter(MasterClient& masterClient, uint32_t inode, uint32_t chunkIndex, uint32_t lockId,
                         MtimeUpdateMode mode, const Options& options, const WriteResources& resources,
                         Clock& clock)
    : masterClient_(masterClient),
      options_(options),
      resources_(resources),
      clock_(clock),
      inode_(inode),
      chunkIndex_(chunkIndex),
      lockId_(lockId),
      lockTimer_(clock),
      blockAddedTimer_(clock) {
  // Must come first: the locations it brings fix the combined stripe size, and the assembler is
  // built for that size. Neither changes on a later lock.
  lock(mode);
  for (const ChunkPartWithAddress& location : chunkInfo_.locations) {
    // Widths 2 and 3 give 6, so one combined stripe splits evenly into three stripes of 2 blocks
    // and two of 3.
    combinedStripeSize_ = std::lcm(combinedStripeSize_, uint32_t{location.chunkPart.blocksInStripe()});
  }
  stripeAssembler_ = std::make_unique<StripeAssembler>(
      combinedStripeSize_, static_cast<uint32_t>(masterClient_.chunkSize() / kQarBlockSize));
}

ChunkWriter::~ChunkWriter() = default;

void ChunkWriter::lock(MtimeUpdateMode mode) {
  // If this throws, the members below keep their old values and the chunk info stays marked as it
  // was. The lock id the master returns replaces the one passed in and goes along with the next
  // call.
  WriteChunkResult result = masterClient_.writeChunk(inode_, chunkIndex_, lockId_, mode);
  fileLength_ = result.fileLength;
  lockId_ = result.lockId;
  chunkInfo_ = ChunkInfo{result.chunkId, result.chunkVersion, std::move(result.locations)};
  isChunkInfoValid_ = true;
  lockTimer_.reset();
  // The lock moved the chunk to a new version, which a chunkserver that missed it does not have: a
  // reader of this client that asks for the version before would get the bytes from before the write.
  if (resources_.read.chunkVersionNotices != nullptr) {
    resources_.read.chunkVersionNotices->versionMoved(inode_, {chunkIndex_, chunkInfo_.chunkId, chunkInfo_.version});
  }
}

// A Session copies the locations when it is built, so it has to be built after this call to work
// with the renewed ones.
void ChunkWriter::renewChunkLockIfNeeded(MtimeUpdateMode mode) {
  if (!isChunkInfoValid_) lock(mode);
}

void ChunkWriter::addBlock(DataCacheBlock block) {
  massert(block.sizeInBlock > 0);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the assembler gets the block, so a thread asking about overlaps has no moment
    // in which a block handed over is missing. It is a count and not a flag because the same block
    // index can be handed over again while an earlier block is still in flight.
    ++blocksBeingProcessed_[block.blockIndex];
    ++blocksBeingProcessedCount_;
  }
  stripeAssembler_->addBlock(std::make_shared<DataCacheBlock>(std::move(block)));
  blockAddedTimer_.reset();
}

void ChunkWriter::addData(uint64_t offsetInChunk, uint64_t size, const uint8_t* data) {
  while (size > 0) {
    const uint32_t offsetInBlock = static_cast<uint32_t>(offsetInChunk % kQarBlockSize);
    // A piece ends at the block border or at the end of the data. With 10 bytes left in a block,
    // 30 bytes become a piece of 10 and then one of 20 at offset 0 of the next block.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kQarBlockSize - offsetInBlock, size));
    DataCacheBlock block(resources_.writeBuffers, chunkIndex_,
                         static_cast<uint32_t>(offsetInChunk / kQarBlockSize));
    block.expand(offsetInBlock, piece, data);
    addBlock(std::move(block));
    offsetInChunk += piece;
    data += piece;
    size -= piece;
  }
}

bool ChunkWriter::hasStripeToPick() const {
  // A flush also takes stripes that are not ready; otherwise a partial stripe stays in the
  // assembler to gather more blocks.
  return isFlushing_ ? stripeAssembler_->hasAnyStripe() : stripeAssembler_->hasReadyStripe();
}

bool ChunkWriter::wantsMoreBlocks() const {
  // A stripe picked but still waiting for its stored bytes holds back further input.
  if (currentStripe_) return false;
  return stripesInFlight_.size() < std::max<uint32_t>(options_.writeWindow, 1) && !isFlushing_ &&
         !stripeAssembler_->hasReadyStripe();
}

uint32_t ChunkWriter::numberOfBlocksBeingProcessed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return blocksBeingProcessedCount_;
}

bool ChunkWriter::mayBeProcessingOverlappingBlocks(uint32_t firstBlock, uint32_t lastBlock) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Entries are erased when their count reaches 0, so finding a key is enough. With blocks 3 and 9
  // present, the range 4 to 8 finds 9 and gives false, while 4 to 9 gives true.
  auto it = blocksBeingProcessed_.lower_bound(firstBlock);
  return it != blocksBeingProcessed_.end() && it->first <= lastBlock;
}

std::chrono::microseconds ChunkWriter::timeSinceBlockAdded() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(blockAddedTimer_.elapsedTime());
}

std::chrono::microseconds ChunkWriter::timeSinceChunkLocked() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(lockTimer_.elapsedTime());
}

bool ChunkWriter::canContinueWriteback() const {
  return !stripesInFlight_.empty() || currentStripe_.has_value() || hasStripeToPick();
}

bool ChunkWriter::mustUnlockChunk() const {
  // Asks for any stripe, unlike canContinueWriteback: a partial stripe that is not ready gives no
  // work yet, but its data still needs the lock.
  if (!stripesInFlight_.empty() || currentStripe_ || stripeAssembler_->hasAnyStripe()) return false;
  return isFlushing_ || lockTimer_.elapsedTime() > options_.maxChunkLockTime / 2;
}

uint64_t ChunkWriter::unlockChunk(MtimeUpdateMode mode) {
  masterClient_.writeChunkEnd(chunkInfo_.chunkId, inode_, lockId_, writtenDataEnd_, mode);
  // A write inside the file does not shorten it: with length 1000 and a written end of 400 the
  // result is 1000.
  return std::max(fileLength_, writtenDataEnd_);
}

uint64_t ChunkWriter::existingBytesInChunk(uint64_t length, uint64_t chunkSize, uint32_t chunkIndex) {
  // Rounded up, so a partial last chunk counts. With a chunk size of 100 and length 250 there are
  // 3 chunks: index 1 gives 100, index 2 gives 50 and index 3 gives 0. Length 0 gives 0 for every
  // index.
  const uint64_t chunks = (length + chunkSize - 1) / chunkSize;
  if (chunkIndex + uint64_t{1} < chunks) return chunkSize;
  if (chunkIndex + uint64_t{1} == chunks) return length - chunkIndex * chunkSize;
  return 0;
}

uint64_t ChunkWriter::existingBytesInStripe(uint64_t chunkBytes, uint32_t combinedStripeSize, uint32_t stripeIndex) {
  const uint64_t stripeBytes = uint64_t{combinedStripeSize} * kQarBlockSize;
  // The same rounding one level down: with 2 blocks to a stripe, 5 existing blocks make 3 stripes,
  // and stripe 2 holds 1 block of them.
  const uint64_t stripes = (chunkBytes + stripeBytes - 1) / stripeBytes;
  if (stripeIndex + uint64_t{1} < stripes) return stripeBytes;
  if (stripeIndex + uint64_t{1} == stripes) return chunkBytes - stripeIndex * stripeBytes;
  return 0;
}

// Returns the end iterator when nothing can be prepared now. If the read-back throws, the stripe
// stays in currentStripe_ and the next call tries it again.
ChunkWriter::StripeList::iterator ChunkWriter::prepareNextStripe(const Timeout& timeout) {
  const uint64_t chunkSize = masterClient_.chunkSize();
  bool needsStoredData = true;
  // A stripe left from an earlier call was already found to need stored data, so it skips the
  // zero-fill choice and goes straight to the read-back.
  if (!currentStripe_) {
    if (!hasStripeToPick()) return stripesInFlight_.end();
    currentStripe_ = stripeAssembler_->pickStripe();
    massert(currentStripe_->blocks.size() == combinedStripeSize_);
    // The length from the lock does not know of stripes prepared since. Without preparedDataEnd_,
    // a later partial stripe over bytes just written past that length would be completed with
    // zeros instead of those bytes.
    const uint64_t length = std::max(fileLength_, preparedDataEnd_);
    const uint64_t existing = existingBytesInStripe(existingBytesInChunk(length, chunkSize, chunkIndex_),
                                                    combinedStripeSize_, currentStripe_->stripeIndex);
    if (combinedStripeSize_ == 1 || currentStripe_->coversPrefix(existing)) {
      fillMissingRegionsWithZeros(*currentStripe_);
      needsStoredData = false;
    }
  }
  if (needsStoredData) {
    for (const StripeWriter::Stripe& inFlight : stripesInFlight_) {
      // A read-back now could miss what the stripe in flight is writing. The new stripe waits in
      // currentStripe_ until the earlier one has finished.
      if (inFlight.stripeIndex == currentStripe_->stripeIndex) return stripesInFlight_.end();
    }
    const Timeout readTimeout(std::min<std::chrono::nanoseconds>(timeout.remainingTime(), kReadBackLimit), clock_);
    fillMissingRegionsWithStoredData(*currentStripe_, readTimeout);
  }
  StripeWriter::Stripe stripe = std::move(*currentStripe_);
  // Moving out of an optional leaves it engaged, so it must be reset for the next call to pick a
  // new stripe.
  currentStripe_.reset();
  preparedDataEnd_ = std::max(preparedDataEnd_, chunkIndex_ * chunkSize + stripe.dataEndPositionInChunk());
  // List iterators stay valid while other stripes come and go, which lets sessions keep them as
  // handles until stripeFinished.
  stripesInFlight_.push_back(std::move(stripe));
  return std::prev(stripesInFlight_.end());
}

void ChunkWriter::stripeFinished(StripeList::iterator position) {
  // Raised only for a finished stripe, so unlockChunk does not report an end that is merely
  // prepared.
  writtenDataEnd_ =
      std::max(writtenDataEnd_, chunkIndex_ * masterClient_.chunkSize() + position->dataEndPositionInChunk());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& block : position->blocks) {
      // Empty slots and blocks of size 0 from the read-back never went through addBlock; counting
      // them down would trip the assertion or release another block's count.
      if (!block || block->sizeInBlock == 0) continue;
      auto it = blocksBeingProcessed_.find(block->blockIndex);
      massert(it != blocksBeingProcessed_.end() && it->second > 0);
      if (--it->second == 0) blocksBeingProcessed_.erase(it);
      --blocksBeingProcessedCount_;
    }
  }
  stripesInFlight_.erase(position);
}

void ChunkWriter::fillMissingRegionsWithZeros(StripeWriter::Stripe& stripe) {
  for (const auto& block : stripe.blocks) {
    if (!block) continue;
    uint8_t* bytes = block->buffer.data();
    // Only buffer bytes outside the new data change. A block with offset 100 and size 50 gets
    // zeros in 0 to 99 and from 150 to its end, and its offset and size go on marking the new
    // data.
    std::memset(bytes, 0, block->offsetInBlock);
    const uint32_t end = block->offsetInBlock + block->sizeInBlock;
    std::memset(bytes + end, 0, kQarBlockSize - end);
  }
}

void ChunkWriter::fillMissingRegionsWithStoredData(StripeWriter::Stripe& stripe, const Timeout& timeout) {
  StripeWriter::Stripe read = readStripe(stripe.stripeIndex, timeout);
  for (uint32_t i = 0; i < combinedStripeSize_; ++i) {
    std::shared_ptr<DataCacheBlock>& stored = read.blocks[i];
    if (!stored) continue;
    std::shared_ptr<DataCacheBlock>& slot = stripe.blocks[i];
    if (!slot) {
      stored->offsetInBlock = 0;
      // Size 0 marks a block that carries stored bytes only, which stripeFinished relies on.
      stored->sizeInBlock = 0;
      slot = std::move(stored);
    } else if (slot->sizeInBlock < kQarBlockSize) {
      const uint32_t end = slot->offsetInBlock + slot->sizeInBlock;
      // Copies only around the new range, so stored bytes do not overwrite what was just written.
      std::memcpy(slot->buffer.data(), stored->buffer.data(), slot->offsetInBlock);
      std::memcpy(slot->buffer.data() + end, stored->buffer.data() + end, kQarBlockSize - end);
    }
  }
}

// Returns exactly combinedStripeSize_ slots, empty past the end of the chunk. It may take several
// of the reader's narrower stripes to fill them.
StripeWriter::Stripe ChunkWriter::readStripe(uint32_t stripeIndex, const Timeout& timeout) {
  const uint32_t blocksPerChunk = static_cast<uint32_t>(masterClient_.chunkSize() / kQarBlockSize);
  uint32_t next = combinedStripeSize_ * stripeIndex;
  // Starts with no slots, so that blocks.size() counts the blocks read so far.
  StripeWriter::Stripe result(stripeIndex, 0);
  // The reader is given the parts of one stripe width, so that its stripes are of a known width;
  // the narrowest readable geometry wins.
  std::map<uint8_t, ChunkInfo> byWidth = groupByStripeWidth(chunkInfo_);
  std::unique_ptr<StripeReader> reader;
  uint32_t width = 1;
  std::exception_ptr refusal;
  // A width whose reader refuses is passed over for the next; if all refuse, the last refusal is
  // what the caller gets.
  for (auto& [w, info] : byWidth) {
    try {
      reader = std::make_unique<StripeReader>(info, options_.stripeReader, resources_.read, clock_);
      width = w;
      break;
    } catch (const StripeReaderException&) {
      refusal = std::current_exception();
    }
  }
  if (!reader) {
    if (refusal) std::rethrow_exception(refusal);
    throw StripeReaderException("cannot read chunk - not enough parts available");
  }
  while (next < blocksPerChunk && result.blocks.size() < combinedStripeSize_) {
    // With a combined size of 6, stripe 2 starts at block 12; at width 3 this asks for reader
    // stripes 4 and 5 in turn.
    reader->enqueueStripeRequests(next / width, 1);
    Stripe stripe = reader->readNextStripe(timeout);
    while (!stripe.empty() && stripe.firstBlockIndex() < next) stripe.removeFront();
    if (stripe.empty() || stripe.firstBlockIndex() != next) {
      throw StripeReaderException("stripe read back for chunk " + std::to_string(chunkInfo_.chunkId) +
                                  " does not hold block " + std::to_string(next));
    }
    while (!stripe.empty() && result.blocks.size() < combinedStripeSize_ && next < blocksPerChunk) {
      DataCacheBlock block = stripe.removeFront();
      block.changePool(resources_.writeBuffers);
      block.chunkIndex = chunkIndex_;
      massert(block.blockIndex == next);
      result.blocks.push_back(std::make_shared<DataCacheBlock>(std::move(block)));
      ++next;
    }
  }
  // Reached only after a full read; on an exception the reader is destroyed without this call.
  reader->endSession();
  result.blocks.resize(combinedStripeSize_);
  return result;
}

// ---- Session ----

ChunkWriter::Session::Session(ChunkWriter& writer) : data_(std::make_shared<Data>()) {
  data_->writer = &writer;
  const uint32_t combined = writer.combinedStripeSize_;
  for (const ChunkPartWithAddress& location : writer.chunkInfo_.locations) {
    // Locations may differ after the chunk is locked again, but the combined size is fixed. With
    // 6, a new width of 3 fits, while 4 leaves a remainder of 2 and fails the attempt.
    if (combined % location.chunkPart.blocksInStripe() != 0) {
      throw ConnectionException("unexpected new chunk part " + location.chunkPart.toString() + " " +
                                "appeared when retrying writing chunk with " + "combined stripe size " +
                                std::to_string(combined));
    }
  }
  std::map<uint8_t, ChunkInfo> byWidth = groupByStripeWidth(writer.chunkInfo_);
  shortage_ = holderShortage(writer.chunkInfo_.chunkId, byWidth);
  // With no data waiting the session may still open and finish; carryOn throws the kept shortage
  // if data turns up later.
  if (!shortage_.empty() && hasNewDataWaiting()) {
    // Without holders enough nothing can be stored: a failed attempt, so that retries and loss apply.
    throw ConnectionException(shortage_);
  }
  // The stripe writers live inside Data, so a shared pointer in their callbacks would form a cycle
  // and keep Data alive for good.
  std::weak_ptr<Data> weak = data_;
  for (auto& [width, info] : byWidth) {
    data_->stripeWriters.emplace_back(
        info,
        [weak](std::exception_ptr failure) {
          if (std::shared_ptr<Data> data = weak.lock()) {
            std::lock_guard<std::mutex> guard(data->mutex);
            data->error = failure;
            data->condition.notify_all();
          }
        },
        writer.options_.stripeWriter, writer.clock_, writer.resources_);
  }
  // Stripes left by a failed attempt are already completed, so they are sent again whole, to every
  // width.
  for (auto it = writer.stripesInFlight_.begin(); it != writer.stripesInFlight_.end(); ++it) startStripe(it);
}

ChunkWriter::Session::~Session() {
  // On this thread: the workers stop before the shared data can go with a late callback.
  data_->stripeWriters.clear();
}

bool ChunkWriter::Session::hasNewDataWaiting() const {
  const ChunkWriter& writer = *data_->writer;
  return !writer.stripesInFlight_.empty() || writer.currentStripe_ || writer.stripeAssembler_->hasAnyStripe();
}

void ChunkWriter::Session::startStripe(StripeList::iterator position) {
  std::weak_ptr<Data> weak = data_;
  TaskSplitter splitter([weak, position] {
    if (std::shared_ptr<Data> data = weak.lock()) {
      std::lock_guard<std::mutex> guard(data->mutex);
      data->finished.push_back(position);
      data->condition.notify_all();
    }
  });
  const StripeList::iterator stripeIterator = position;
  const StripeWriter::Stripe& stripe = *stripeIterator;
  for (StripeWriter& stripeWriter : data_->stripeWriters) {
    const uint32_t width = stripeWriter.blocksInStripe();
    massert(stripeIterator->blockCount() % stripeWriter.blocksInStripe() == 0);
    // Combined stripe 2 of 6 blocks becomes sub-stripes 4 and 5 at width 3, and 6, 7 and 8 at
    // width 2.
    const uint32_t parts = stripe.blockCount() / width;
    for (uint32_t i = 0; i < parts; ++i) {
      StripeWriter::Stripe subStripe(stripe.stripeIndex * parts + i, width);
      // Copies pointers, not bytes: the writers of all widths share the blocks, so their buffers
      // must not change while the stripe is in flight.
      std::copy_n(stripe.blocks.begin() + i * width, width, subStripe.blocks.begin());
      if (subStripe.isEmpty()) continue;
      TaskSplitter::Subtask subtask = splitter.makeSubtask();
      stripeWriter.enqueueStripe(std::move(subStripe), [subtask] { subtask.done(); });
    }
  }
  // Comes after the last makeSubtask, so that the stripe is not reported finished while
  // sub-stripes are still being queued.
  splitter.release();
}

void ChunkWriter::Session::carryOn(std::chrono::microseconds duration, const Timeout& timeout) {
  ChunkWriter& writer = *data_->writer;
  data_->madeProgress = false;
  // Nothing is left to write, so the writers end their sessions and are cleared, which is what
  // isFinished looks at.
  if (writer.stripesInFlight_.empty() && !writer.currentStripe_ && !writer.hasStripeToPick()) {
    for (StripeWriter& stripeWriter : data_->stripeWriters) stripeWriter.finish();
    data_->stripeWriters.clear();
    return;
  }
  if (!shortage_.empty()) throw ConnectionException(shortage_);
  // Reached when data arrives after an earlier call finished and cleared the writers; an empty
  // location list is already caught as a shortage.
  if (data_->stripeWriters.empty()) {
    throw ConnectionException("no locations for chunk " + std::to_string(writer.chunkInfo_.chunkId));
  }
  std::exception_ptr prepareFailure;
  bool started = false;
  try {
    for (auto p = writer.prepareNextStripe(timeout); p != writer.stripesInFlight_.end();
         p = writer.prepareNextStripe(timeout)) {
      startStripe(p);
      started = true;
    }
  } catch (...) {
    // Held back so that stripes finished meanwhile are still collected below.
    prepareFailure = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(data_->mutex);
  // Waits only when this call started nothing and met no failure; otherwise control returns to the
  // owner at once.
  if (!started && !prepareFailure) {
    writer.clock_.waitFor(data_->condition, lock, duration,
                          [this] { return !data_->finished.empty() || data_->error != nullptr; });
  }
  data_->madeProgress = !data_->finished.empty();
  // Done before any rethrow, so the next attempt does not write stored stripes again. The
  // iterators are dead afterwards, hence the clear.
  for (StripeList::iterator position : data_->finished) writer.stripeFinished(position);
  data_->finished.clear();
  if (data_->error) std::rethrow_exception(data_->error);
  if (prepareFailure) std::rethrow_exception(prepareFailure);
}

}  // namespace qar
