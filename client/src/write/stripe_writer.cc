/*
 * Turns the locations of a chunk into one block writer per part, each bound to one worker, and
 * feeds stripes to them. The constructor completes all the entries before it starts a worker,
 * because tasks and polls then use the writers through raw pointers. Each stripe takes the
 * standard or the erasure-coded path, and both end in queueBlock, which passes the sending to the
 * part's worker. Shutting down keeps the reverse order: workers finish before a session is ended
 * or a writer is freed.
 */
#include "write/stripe_writer.h"

#include <algorithm>
#include <map>
#include <utility>

#include "qar_common/core/block_size.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"
#include "write/stripe_parity.h"
#include "write/task_splitter.h"

namespace qar {

namespace {

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.StripeWriter"});

}  // namespace

uint32_t StripeWriter::workerCount(uint32_t parts, uint32_t maxConnPerSendThread, uint32_t minSendThreads) {
  // 0 would divide by zero; it is read as "one connection per worker".
  const uint32_t perWorker = std::max<uint32_t>(maxConnPerSendThread, 1);
  // For 6 parts, 4 connections per worker and a minimum of 3, this is max(2, 3) = 3. Capping the
  // minimum at the number of parts means there are never more workers than parts.
  return std::max((parts + perWorker - 1) / perWorker, std::min(parts, minSendThreads));
}

StripeWriter::StripeWriter(const ChunkInfo& chunkInfo, ErrorCallback errorCallback, const Options& options,
                           const Clock& clock, const WriteResources& resources)
    : workerPool_(resources.sendWorkers()), parityBuffers_(resources.writeBuffers) {
  massert(!chunkInfo.locations.empty());
  const uint32_t width = chunkInfo.locations.front().chunkPart.blocksInStripe();
  // Ordered by the part's two bytes: width, then parity flag and part number; the master's order
  // stays within each part.
  std::map<ChunkPart, std::vector<ChunkPartWithAddress>> organizer;
  for (const ChunkPartWithAddress& location : chunkInfo.locations) {
    massert(location.chunkPart.blocksInStripe() == width);
    organizer[location.chunkPart].push_back(location);
  }
  // Width 1 means a standard part, which must be the only part; several holders of it still form a
  // single chain.
  massert(width > 1 || organizer.size() == 1);

  const uint32_t workerCount = StripeWriter::workerCount(static_cast<uint32_t>(organizer.size()),
                                                         options.maxConnPerSendThread,
                                                         options.minSendThreadsPerWritebackThread);
  // Reserved first: the entries point into the vector.
  workers_.reserve(workerCount);
  for (uint32_t i = 0; i < workerCount; ++i) {
    workers_.push_back(workerPool_.get());
  }

  // One entry per data part, with or without a holder, so that the part number is the index and
  // the size is the stripe width.
  dataConns_.resize(width);
  for (auto& [part, chain] : organizer) {
    ConnectionEntry* entry = nullptr;
    size_t workerIndex = 0;
    if (part.isStandard()) {
      entry = &dataConns_[0];
    } else if (part.isErasureData()) {
      entry = &dataConns_[part.dataPartNumber()];
      workerIndex = part.dataPartNumber() % workerCount;
    } else {
      const size_t parity = part.parityPartNumber();
      if (parityConns_.size() <= parity) {
        // Grows to the highest parity part seen and leaves entries without a writer for the gaps:
        // parity part 2 alone gives three entries. The pointer to the entry is taken after this,
        // as resizing may move the entries.
        parityConns_.resize(parity + 1);
      }
      entry = &parityConns_[parity];
      // Continues where the data parts stopped: with width 3 and 2 workers, data parts use workers
      // 0, 1, 0, and parity parts 0 and 1 use workers 1 and 0.
      workerIndex = (parity + width) % workerCount;
    }
    entry->blockWriter = std::make_unique<MultiplexableBlockWriter>(
        chunkInfo.chunkId, chunkInfo.version, std::move(chain), clock, resources.read.connections.pool());
    entry->worker = &workers_[workerIndex];
  }
  for (const ConnectionEntry& entry : dataConns_) {
    dataHolders_.push_back(entry.blockWriter != nullptr);
  }
  for (const ConnectionEntry& entry : parityConns_) {
    parityHolders_.push_back(entry.blockWriter != nullptr);
  }

  // A separate pass, because a worker receives all its connections in one call to start.
  for (ConnectionEventWorker& worker : workers_) {
    std::vector<Multiplexable*> connections;
    for (const std::vector<ConnectionEntry>* entries : {&dataConns_, &parityConns_}) {
      for (const ConnectionEntry& entry : *entries) {
        if (entry.blockWriter && entry.worker == &worker) {
          connections.push_back(entry.blockWriter.get());
        }
      }
    }
    // Missing data parts can leave a worker with nothing to drive: if only data parts 0 and 2 have
    // holders and there are two workers, both parts go to worker 0.
    if (connections.empty()) {
      continue;
    }
    // Set before start, so that the first connection failure already has somewhere to go.
    worker.setErrorCallback(errorCallback);
    worker.start(std::move(connections), options.connectTimeout, options.receiveTimeout);
  }
}

StripeWriter::~StripeWriter() {
  // The workers first: their tasks and polls refer to the entries.
  for (ConnectionEventWorker& worker : workers_) {
    worker.finish();
    workerPool_.put(std::move(worker));
  }
  workers_.clear();
  parityConns_.clear();
  dataConns_.clear();
}

namespace {

// Hands one block to its part's writer on the writer's worker thread.
void queueBlock(MultiplexableBlockWriter* writer, ConnectionEventWorker* worker, std::shared_ptr<DataCacheBlock> block,
                uint32_t crc, std::function<void()> done) {
  // The task holds the writer as a raw pointer, which stays valid because the destructor finishes
  // the workers before it clears the entries. It is mutable because it moves the block and the
  // callback out of itself, so it can run just once.
  worker->addTask([writer, block = std::move(block), crc, done = std::move(done)]() mutable {
    writer->enqueueBlock(std::move(block), crc, std::move(done));
  });
}

}  // namespace

void StripeWriter::enqueueStripe(Stripe stripe, std::function<void()> callback) {
  massert(!stripe.blocks.empty());
  massert(stripe.blocks.size() == blocksInStripe());
  if (blocksInStripe() == 1) {
    enqueueStandardStripe(stripe, std::move(callback));
  } else {
    enqueueErasureCodedStripe(stripe, std::move(callback));
  }
}

void StripeWriter::enqueueStandardStripe(Stripe& stripe, std::function<void()> callback) {
  massert(parityConns_.empty());
  const ConnectionEntry& entry = dataConns_[0];
  massert(entry.blockWriter != nullptr);
  std::shared_ptr<DataCacheBlock>& block = stripe.blocks[0];
  if (!block || block->sizeInBlock == 0) {
    return;
  }
  // In width 1 a stripe is a single block, so both indices must agree.
  massert(block->blockIndex == stripe.stripeIndex);
  // Computed in its own statement because the call below moves the block away.
  const uint32_t crc = block->calculateCrc32(CrcPolynomial::kCrc32C);
  queueBlock(entry.blockWriter.get(), entry.worker, std::move(block), crc, std::move(callback));
}

void StripeWriter::enqueueErasureCodedStripe(Stripe& stripe, std::function<void()> callback) {
  // Parity and CRCs on the caller's thread; the workers only send.
  std::vector<OutgoingBlock> outgoing =
      prepareErasureCodedStripe(stripe, dataHolders_, parityHolders_, parityBuffers_);
  // Shares the one callback among the blocks: each gets a subtask that is done when its block is
  // acknowledged.
  TaskSplitter splitter(std::move(callback));
  for (OutgoingBlock& out : outgoing) {
    // Both lookups find a writer, since the preparation returns blocks just for parts marked as
    // having a holder.
    const ConnectionEntry& entry = out.isParity ? parityConns_[out.partNumber] : dataConns_[out.partNumber];
    queueBlock(entry.blockWriter.get(), entry.worker, std::move(out.block), out.crc,
               [subtask = splitter.makeSubtask()] { subtask.done(); });
  }
  // Comes after the last subtask is made, because the callback must wait for every block even if
  // the first is acknowledged while others are still being queued.
  splitter.release();
}

void StripeWriter::finish() {
  // Workers stop before any session is ended, so no worker thread uses a writer while this thread
  // closes it. The destructor finishes the same workers again, so that call must remain
  // repeatable.
  for (ConnectionEventWorker& worker : workers_) {
    worker.finish();
  }
  for (const std::vector<ConnectionEntry>* entries : {&dataConns_, &parityConns_}) {
    for (const ConnectionEntry& entry : *entries) {
      if (entry.blockWriter) {
        entry.blockWriter->endSession();
      }
    }
  }
}

int StripeWriter::workerIndexOf(const ConnectionEntry& entry) const {
  if (!entry.blockWriter) {
    return -1;
  }
  // The pointer refers to an element of workers_, so the difference is its index. This holds as
  // long as the vector is never reallocated.
  return static_cast<int>(entry.worker - workers_.data());
}

int StripeWriter::dataPartWorker(size_t k) const { return k < dataConns_.size() ? workerIndexOf(dataConns_[k]) : -1; }

// The vector ends at the highest parity part with a holder, so a larger j gives -1 just as a gap
// does.
int StripeWriter::parityPartWorker(size_t j) const {
  return j < parityConns_.size() ? workerIndexOf(parityConns_[j]) : -1;
}

}  // namespace qar
