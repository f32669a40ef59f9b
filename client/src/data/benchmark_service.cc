/*
 * Queues read and write benchmarks, runs them on one worker thread and turns each outcome into a
 * line of text. The public calls only wrap a path in a request with a job closure; runBenchmark
 * later calls that job, formats its result or exception, hands the line to the callback and then
 * logs it. Both jobs collect chunk ids and locations from the master before they start their
 * timer. The write job shares a WriteProgress with the callbacks of its stripe writers and waits
 * on it until the stripes are done or one writer has failed.
 */
#include "data/benchmark_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "qar_common/core/block_size.h"
#include "qar_common/core/data_amount.h"
#include "qar_common/core/divided_path.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/timer.h"
#include "read/block_buffer_pool.h"
#include "read/data_cache_block.h"
#include "read/read_exceptions.h"
#include "write/chunk_writer.h"

namespace qar {

namespace {

constexpr uint16_t kCreatedFileMode = 0666;
constexpr uint16_t kCreatedFileUmask = 0002;
constexpr uint8_t kFillByte = 'x';

// Adds one when a remainder is left: 150 by 64 gives 2 + 1 = 3, 128 by 64 gives 2, and 0 gives 0.
// Unlike adding divisor - 1 first, this cannot overflow. The divisor must not be zero.
uint64_t divideRoundingUp(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0); }

// Where the stripe writers of a write benchmark meet the benchmark's thread.
struct WriteProgress {
  std::mutex mutex;
  std::condition_variable changed;
  // Raised by the benchmark's thread without the mutex, lowered by the writers' callbacks under
  // it.
  std::atomic<uint64_t> stripesInFlight{0};
  std::exception_ptr error;  // under mutex
};

}  // namespace

// The worker is the last member, so the mutex, callback and options its lambda uses exist before
// it can run. The capacity is read from options_, since the parameter has been moved from by then.
BenchmarkService::BenchmarkService(MasterClient& client, DataEnvironment& environment, Options options)
    : client_(client),
      environment_(environment),
      options_(std::move(options)),
      worker_(options_.queueCapacity, [this](BenchmarkRequest request) { runBenchmark(std::move(request)); }) {}

BenchmarkService::~BenchmarkService() { shutdown(); }

void BenchmarkService::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = std::move(callback);
}

void BenchmarkService::benchmarkReadStripes(const std::string& path) {
  // The job captures its own copy of the path, because it runs after this call has returned and
  // the caller's string may be gone.
  worker_.insert(BenchmarkRequest{"read_stripes", path, [this, path] { return readStripes(path); }});
}

void BenchmarkService::benchmarkWriteChunk(const std::string& path) {
  worker_.insert(BenchmarkRequest{"write_chunk", path, [this, path] { return writeChunk(path); }});
}

void BenchmarkService::cancelPendingRequests() { worker_.clear(); }

void BenchmarkService::shutdown() { worker_.shutdown(); }

std::string BenchmarkService::successText(const std::string& name, const std::string& path,
                                          const BenchmarkResult& result) {
  const double seconds = std::chrono::duration<double>(result.elapsed).count();
  // A data phase too quick for the clock to see has no speed to show.
  const double speed = seconds > 0 ? static_cast<double>(result.bytes) / seconds / (1024.0 * 1024.0) : 0.0;
  // Room enough for the extreme case: 2^64 bytes in one nanosecond is about 1.8e22 MiB/s, 23
  // digits before the point.
  char speedText[64];
  std::snprintf(speedText, sizeof(speedText), "%.3f", speed);
  return name + " succeeded: path=" + path + ", size=" + dataAmountToString(DataAmount(result.bytes)) +
         ", time_elapsed=" + std::to_string(result.elapsed.count() / 1000) + " us" + ", avg_speed=" + speedText +
         " MiB/s";
}

std::string BenchmarkService::failureText(const std::string& name, const std::string& path,
                                          const std::string& message) {
  return name + " failed: path=" + path + ", exception=" + message;
}

void BenchmarkService::runBenchmark(BenchmarkRequest request) {
  std::string text;
  bool succeeded = false;
  try {
    const BenchmarkResult result = request.job();
    text = successText(request.name, request.path, result);
    succeeded = true;
  } catch (...) {
    text = failureText(request.name, request.path, exceptionMessage(std::current_exception()));
  }
  {
    // Called under the mutex: once setCallback returns, the previous callback is not running and
    // never runs again, so its owner may go.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (callback_) callback_(text);
  }
  // Logged once the result is listed, so that whoever reads the log line finds the result listed.
  if (succeeded) {
    QAR_LOG_INFO << text;
  } else {
    QAR_LOG_WARNING << text;
  }
}

// The benchmarks run on the service's own worker, for no one caller: the master sees the client acting
// for itself, root's ids, and lets it make the benchmark's file anywhere.
BenchmarkService::BenchmarkResult BenchmarkService::readStripes(const std::string& path) {
  const QarLookupResult file = client_.lookupAbsolutePath(Caller::client(), path);
  const uint64_t length = file.attributes.length;
  const uint64_t chunkSize = client_.chunkSize();
  // An empty file has no chunks, so both loops are skipped and the result is zero bytes.
  const uint64_t chunks = divideRoundingUp(length, chunkSize);
  std::vector<ChunkInfo> infos;
  for (uint64_t i = 0; i < chunks; ++i) {
    const QarReadChunkResponse chunk = client_.readChunk(file.inode, static_cast<uint32_t>(i));
    infos.push_back(ChunkInfo{chunk.chunkId, chunk.chunkVersion, chunk.locations});
  }

  Timer timer(*options_.clock);
  for (uint64_t i = 0; i < chunks; ++i) {
    StripeReader reader(infos[i], options_.stripeReader, environment_.readResources(), realClock());
    const uint64_t stripeBytes = uint64_t{reader.blocksInStripe()} * kQarBlockSize;
    // The last chunk holds what is left: with length 150 and chunk size 64 there are 3 chunks and
    // the last has 150 - 128 = 22 bytes. A length of 128 gives 2 chunks, the last a full 64.
    const uint64_t bytesInChunk = i + 1 < chunks ? chunkSize : length - i * chunkSize;
    const auto stripes = static_cast<uint32_t>(divideRoundingUp(bytesInChunk, stripeBytes));
    // All stripes of the chunk are announced at once, then taken one by one below. Each gets a
    // fresh timeout, so a long chunk does not use up the time of its later stripes.
    reader.enqueueStripeRequests(0, stripes);
    for (uint32_t s = 0; s < stripes; ++s) {
      reader.readNextStripe(Timeout(options_.stripeReadTimeout, *options_.clock));
    }
    reader.endSession();
  }
  return {length, timer.elapsedTime()};
}

BenchmarkService::BenchmarkResult BenchmarkService::writeChunk(const std::string& path) {
  const DividedPath divided = dividePath(path);
  const QarLookupResult directory = client_.lookupAbsolutePath(Caller::client(), divided.directory);
  const QarNodeInfo created = client_.mknod(Caller::client(), directory.inode, divided.name, kCreatedFileMode,
                                            kCreatedFileUmask, QarFileType::kFile, /*rdev=*/0);
  const uint32_t inode = created.inode;
  const WriteChunkResult lock =
      client_.writeChunk(inode, /*chunkIndex=*/0, /*lockId=*/0, MtimeUpdateMode::kUpdateMtime);
  // Hands the chunk lock back with the length to report: 0 when the write failed, the whole chunk
  // size when it succeeded.
  const auto giveBack = [&](uint64_t fileLength) {
    client_.writeChunkEnd(lock.chunkId, inode, lock.lockId, fileLength, MtimeUpdateMode::kUpdateMtime);
  };

  // One stripe writer takes the parts of one stripe width only; a chunk kept both as a standard copy
  // and as a stripe is written through one writer per width, each given the whole chunk.
  const std::map<uint8_t, ChunkInfo> byWidth =
      groupByStripeWidth(ChunkInfo{lock.chunkId, lock.chunkVersion, lock.locations});
  // This check stands before the try block, so it has to give the lock back itself before
  // throwing.
  if (byWidth.empty()) {
    giveBack(0);
    throw ConnectionException("no locations for chunk " + std::to_string(lock.chunkId));
  }

  // The callbacks hold only weak pointers, so one that runs after this function has dropped its
  // progress does nothing.
  auto progress = std::make_shared<WriteProgress>();
  const std::weak_ptr<WriteProgress> weak = progress;
  const uint64_t chunkSize = client_.chunkSize();
  const uint32_t blocks = static_cast<uint32_t>(chunkSize / kQarBlockSize);
  // Counted apart from the write buffers: a benchmark does not take the write cache's room.
  BlockBufferPool bufferPool(nullptr, environment_.idleBlockBuffers());
  // A list, because work keeps pointers to the writers and adding to a list never moves its
  // elements. Both are declared after the buffer pool and so are destroyed before it.
  std::list<StripeWriter> writers;
  std::vector<std::pair<StripeWriter*, std::vector<StripeWriter::Stripe>>> work;
  std::chrono::nanoseconds elapsed{0};
  try {
    std::vector<std::shared_ptr<DataCacheBlock>> chunkBlocks;
    for (uint32_t b = 0; b < blocks; ++b) {
      auto block = std::make_shared<DataCacheBlock>(bufferPool, /*chunkIndex=*/0, b);
      // The blocks are filled before the timer starts, and the writers of all widths share the
      // same ones.
      std::fill_n(block->buffer.data(), kQarBlockSize, kFillByte);
      block->offsetInBlock = 0;
      block->sizeInBlock = kQarBlockSize;
      chunkBlocks.push_back(std::move(block));
    }
    for (const auto& [width, info] : byWidth) {
      writers.emplace_back(
          info,
          [weak](std::exception_ptr failure) {
            if (std::shared_ptr<WriteProgress> shared = weak.lock()) {
              std::lock_guard<std::mutex> guard(shared->mutex);
              // Only the first failure is kept, and that is the one rethrown to the benchmark.
              if (!shared->error) shared->error = failure;
              shared->changed.notify_all();
            }
          },
          options_.stripeWriter, realClock(), environment_.writeResources());
      StripeWriter& writer = writers.back();
      const uint32_t w = writer.blocksInStripe();
      const uint32_t stripeCount = std::max<uint32_t>(1, static_cast<uint32_t>(divideRoundingUp(blocks, w)));
      std::vector<StripeWriter::Stripe> stripes;
      for (uint32_t s = 0; s < stripeCount; ++s) {
        StripeWriter::Stripe stripe(s, w);
        // The last stripe may be partly filled: 10 blocks at width 4 make 3 stripes, and stripe 2
        // gets blocks 8 and 9 while its other two slots stay as constructed. The 64-bit product
        // keeps the comparison from wrapping.
        for (uint32_t j = 0; j < w && uint64_t{s} * w + j < blocks; ++j) stripe.blocks[j] = chunkBlocks[s * w + j];
        stripes.push_back(std::move(stripe));
      }
      work.emplace_back(&writer, std::move(stripes));
    }

    Timer timer(*options_.clock);
    for (auto& [writer, stripes] : work) {
      for (StripeWriter::Stripe& stripe : stripes) {
        // Counted before the stripe is handed over, as its callback may run before enqueueStripe
        // returns and would otherwise take the counter below zero.
        progress->stripesInFlight.fetch_add(1);
        writer->enqueueStripe(std::move(stripe), [weak] {
          if (std::shared_ptr<WriteProgress> shared = weak.lock()) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            // fetch_sub returns the old value, so 1 means this was the last stripe in flight.
            // Lowering it under the mutex keeps the wake-up from falling between the waiter's
            // check and its sleep.
            if (shared->stripesInFlight.fetch_sub(1) == 1) shared->changed.notify_all();
          }
        });
      }
    }
    {
      std::unique_lock<std::mutex> guard(progress->mutex);
      // Waiting starts after every stripe has been queued, so a counter that touched zero earlier
      // cannot end it too soon. An error ends the wait even with stripes still in flight.
      progress->changed.wait(guard, [&] { return progress->stripesInFlight.load() == 0 || progress->error; });
      if (progress->error) std::rethrow_exception(progress->error);
    }
    // Finishing the writers is part of the measured time.
    for (StripeWriter& writer : writers) writer.finish();
    elapsed = timer.elapsedTime();
    // The workers stop before the blocks and their pool go.
    writers.clear();
  } catch (...) {
    writers.clear();
    // A failure to give the lock back is only logged, so that the exception rethrown below is
    // still the one that ended the write.
    try {
      giveBack(0);
    } catch (const Exception& e) {
      QAR_LOG_WARNING << "benchmark: could not give back the lock of chunk " << lock.chunkId << ": " << e.what();
    }
    throw;
  }
  // Outside the try block: if this call throws, the benchmark fails without a second attempt to
  // give the lock back.
  giveBack(chunkSize);
  return {chunkSize, elapsed};
}

}  // namespace qar
