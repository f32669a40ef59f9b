/*
 * Shortens a file in up to three steps: the master's truncate call, a rewrite of the bytes just
 * past the new end with zeros, and the call that ends the truncation. The lock id in the master's
 * first reply links them, as the rewrite and the end both use it. The steps share the caller's one
 * deadline, so time spent in an early step is lost to the later ones. Each step has its own retry
 * loop, which gives up at once on a status that is not recoverable.
 */
#include "data/file_truncator.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "data/data_exceptions.h"
#include "master/master_client.h"
#include "qar_common/core/logging.h"

namespace qar {

namespace {

// The longest zero tail rewritten: what readers of the stripe may still hold past the new end.
constexpr uint64_t kMaxTruncateTail = 0x150000;

}  // namespace

FileTruncator::FileTruncator(MasterClient& client, const DataService::Options& options,
                             const WriteResources& resources, LogRateLimiter& retryWarnings)
    : client_(client),
      masterRetryPause_(options.masterRetryPause),
      truncateRetryPause_(options.truncateRetryPause),
      chunkWriterOptions_(options.writeCache.chunkWriter),
      resources_(resources),
      retryWarnings_(retryWarnings),
      clock_(*options.clock) {}

void FileTruncator::truncate(const Caller& caller, uint32_t inode, const std::string& path, uint64_t length,
                             const Timeout& timeout) {
  const QarTruncateResponse response = truncateAtMaster(caller, inode, path, length, timeout);
  // A lock id of 0 leaves nothing to rewrite or to end, so the master's first reply completes the
  // request.
  if (response.lockId == 0) return;
  prepareStripesToTruncate(inode, response, length, timeout);
  endTruncationAtMaster(caller, inode, path, length, response.lockId, timeout);
}

QarTruncateResponse FileTruncator::truncateAtMaster(const Caller& caller, uint32_t inode, const std::string& path,
                                                    uint64_t length, const Timeout& timeout) {
  // The failure that a time-out names as its cause, as it was thrown.
  std::exception_ptr lastFailure;
  for (uint32_t attempt = 1;; ++attempt) {
    // Checked before the first attempt too: the caller started this deadline before it took the
    // inode's lock, so it can be over with no failure to name as the cause.
    if (timeout.expired()) {
      if (!lastFailure) {
        throw DataServiceException("timeout while trying to truncate file: flush took longer than expected");
      }
      throw DataServiceException("timeout while trying to truncate file", lastFailure);
    }
    if (attempt >= 3) clock_.sleepFor(masterRetryPause_);
    try {
      return client_.truncate(caller, inode, true, length);
    } catch (const QarError& e) {
      if (!MasterClient::isErrorRecoverable(e.status())) throw;
      retryWarnings_.warn("Failed to truncate file, will retry (attempt " + std::to_string(attempt) +
                          "): " + errorString(e.status()));
      // Wrapped so that the time-out above can carry the status as its cause; an Exception is kept
      // as it was thrown.
      lastFailure = std::make_exception_ptr(DataServiceException("error while trying to truncate file", e.status()));
    } catch (const Exception& e) {
      retryWarnings_.warn("Failed to truncate file " + path + ", will retry (attempt " + std::to_string(attempt) +
                          "): " + e.what());
      lastFailure = std::current_exception();
    }
  }
}

void FileTruncator::endTruncationAtMaster(const Caller& caller, uint32_t inode, const std::string& path,
                                          uint64_t length, uint32_t lockId, const Timeout& timeout) {
  // The deadline is looked at only after a failure, so the end is sent at least once even when the
  // rewrite used up the time.
  for (uint32_t attempt = 1;; ++attempt) {
    if (attempt >= 3) clock_.sleepFor(masterRetryPause_);
    try {
      client_.truncateEnd(caller, inode, length, lockId);
      return;
    } catch (const QarError& e) {
      if (timeout.expired() || !MasterClient::isErrorRecoverable(e.status())) {
        throw DataServiceException("failed to finish the truncation for file " + path, e.status());
      }
      retryWarnings_.warn("Failed to finish truncation for file " + path + ", will retry (attempt " +
                          std::to_string(attempt) + "): " + errorString(e.status()));
    }
  }
}

void FileTruncator::prepareStripesToTruncate(uint32_t inode, const QarTruncateResponse& response,
                                             uint64_t newLength, const Timeout& timeout) {
  // Past this check the old length is larger by at least 1, so the subtraction below cannot wrap
  // and the tail is never empty.
  if (!(newLength < response.oldLength)) {
    throw DataServiceException(
        "internal error in the truncate operation, "
        "expected currentFileLength >= " +
        std::to_string(newLength) + ", but got " + "currentFileLength == " +
        std::to_string(response.oldLength));
  }
  const uint64_t chunkSize = client_.chunkSize();
  // With a chunk size of 1000, a cut from 2500 to 2300 gives index 2, offset 300 and a tail of
  // min(200, 1376256, 700) = 200 bytes. From 5000 the tail would be 700, ending with the chunk, so
  // one writer for one chunk is enough.
  const auto chunkIndex = static_cast<uint32_t>(newLength / chunkSize);
  const uint64_t offset = newLength % chunkSize;
  const uint64_t tailSize = std::min({response.oldLength - newLength, kMaxTruncateTail, chunkSize - offset});
  const std::vector<uint8_t> zeros(tailSize, 0);

  std::optional<DataServiceException> lastFailure;
  // Kept across attempts: the zeros are added once, and a later attempt renews the chunk lock and
  // carries on with the same writer. It stays null if its constructor throws, and the next attempt
  // then builds it anew.
  std::unique_ptr<ChunkWriter> writer;
  for (uint32_t attempt = 1;;) {
    if (timeout.expired()) {
      if (lastFailure) throw DataServiceException("timeout while trying to prepare data for truncation", *lastFailure);
      throw DataServiceException("timeout while trying to prepare data for truncation", QarStatus::kIoError);
    }
    try {
      if (writer != nullptr) {
        writer->renewChunkLockIfNeeded(MtimeUpdateMode::kUpdateMtime);
      } else {
        writer = std::make_unique<ChunkWriter>(client_, inode, chunkIndex, response.lockId,
                                               MtimeUpdateMode::kUpdateMtime, chunkWriterOptions_, resources_, clock_);
        writer->addData(offset, tailSize, zeros.data());
        writer->startFlushing();
      }
      // Lives only inside the try block, so it has ended before a handler below touches the
      // writer.
      ChunkWriter::Session session(*writer);
      while (!timeout.expired() && !session.isFinished()) {
        session.carryOn(std::chrono::duration_cast<std::chrono::microseconds>(timeout.remainingTime()), timeout);
      }
      // Asked before the deadline is looked at again, so a rewrite that finishes just as time runs
      // out still counts as done.
      if (session.isFinished()) return;
      continue;  // the time-out ends the loop above
    } catch (const QarError& e) {
      // Comes before the recoverability check, so the chunk information is dropped whether the
      // failure is retried or thrown on.
      if (writer != nullptr) writer->invalidateChunkInfo();
      if (!MasterClient::isErrorRecoverable(e.status())) throw;
      QAR_LOG_WARNING << "Error while trying to prepare stripes for truncate "
                      << "for inode #" << inode
                      << " (attempt " << attempt << "): " << errorString(e.status());
      lastFailure.emplace("error while trying to prepare data for truncation", e.status());
    } catch (const Exception& e) {
      if (writer != nullptr) writer->invalidateChunkInfo();
      QAR_LOG_WARNING << "Exception while trying to prepare stripes for truncate "
                      << "for inode #" << inode
                      << " (attempt " << attempt << "): " << e.what();
      lastFailure.emplace("exception while trying to prepare data for truncation", e);
    }
    ++attempt;
    // The count has already moved on, so the first two failures are retried at once and the third,
    // which makes it 4, is the first to pause. The pause is cut to the time left: with 50 ms
    // remaining and a pause of 200 ms it sleeps 50 ms, and the loop's check then reports the
    // time-out.
    if (attempt >= 4 && !timeout.expired()) {
      clock_.sleepFor(std::min<std::chrono::nanoseconds>(timeout.remainingTime(), truncateRetryPause_));
    }
  }
}

}  // namespace qar
