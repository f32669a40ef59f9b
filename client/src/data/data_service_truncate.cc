// Truncation, synchronisation and exchange of data.
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "data/data_exceptions.h"
#include "data/data_service_implementation.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_chunk.h"
#include "write/chunk_writer.h"

namespace qar {

namespace {

constexpr uint64_t kMaxLength = uint64_t{1} << 60;
// The longest zero tail rewritten: what readers of the stripe may still hold past the new end.
constexpr uint64_t kMaxTruncateTail = 0x150000;
constexpr uint64_t kWholeFile = ~uint64_t{0};

}  // namespace

void DataService::Implementation::ftruncate(const Caller& caller, uint64_t descriptor, uint64_t length) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "ftruncate", "descriptor", descriptor, "length", length);
  recordingQarError(entry, [&] {
    if (length >= kMaxLength) throw QarError(QarStatus::kFileTooLarge);
    Timeout timeout(options_.requestTimeout, clock_);
    DescriptorData* d = getDescriptorData(descriptor);
    const uint32_t inode = d->inode;
    MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
    const auto inodeLock = lockInodeAgainstReadsBy(inodeMutex, inode, timeout, d->path, "truncated");
    invalidateDataCachedForReading(inode, 0, kWholeFile);
    writeCache_.wantTruncate(inode, length);

    // The failure that a time-out names as its cause, as it was thrown.
    std::exception_ptr lastFailure;
    QarTruncateResponse response;
    for (uint32_t attempt = 1;; ++attempt) {
      if (timeout.expired()) {
        if (!lastFailure) {
          throw DataServiceException("timeout while trying to truncate file: flush took longer than expected");
        }
        throw DataServiceException("timeout while trying to truncate file", lastFailure);
      }
      if (attempt >= 3) clock_.sleepFor(options_.masterRetryPause);
      try {
        response = client_.truncate(caller, inode, true, length);
        break;
      } catch (const QarError& e) {
        if (!MasterClient::isErrorRecoverable(e.status())) throw;
        retryWarnings_.warn("Failed to truncate file, will retry (attempt " + std::to_string(attempt) +
                            "): " + errorString(e.status()));
        lastFailure = std::make_exception_ptr(DataServiceException("error while trying to truncate file", e.status()));
      } catch (const Exception& e) {
        retryWarnings_.warn("Failed to truncate file " + d->path + ", will retry (attempt " +
                            std::to_string(attempt) + "): " + e.what());
        lastFailure = std::current_exception();
      }
    }
    if (response.lockId != 0) {
      prepareStripesToTruncate(inode, response, length, timeout);
      for (uint32_t attempt = 1;; ++attempt) {
        if (attempt >= 3) clock_.sleepFor(options_.masterRetryPause);
        try {
          client_.truncateEnd(caller, inode, length, response.lockId);
          break;
        } catch (const QarError& e) {
          if (timeout.expired() || !MasterClient::isErrorRecoverable(e.status())) {
            throw DataServiceException("failed to finish the truncation for file " + d->path, e.status());
          }
          retryWarnings_.warn("Failed to finish truncation for file " + d->path + ", will retry (attempt " +
                              std::to_string(attempt) + "): " + errorString(e.status()));
        }
      }
    }
    entry.resultOk();
  });
}

void DataService::Implementation::prepareStripesToTruncate(uint32_t inode, const QarTruncateResponse& response,
                                                           uint64_t newLength, const Timeout& timeout) {
  if (!(newLength < response.oldLength)) {
    throw DataServiceException(
        "internal error in the truncate operation, "
        "expected currentFileLength >= " +
        std::to_string(newLength) + ", but got " + "currentFileLength == " +
        std::to_string(response.oldLength));
  }
  const uint64_t chunkSize = client_.chunkSize();
  const auto chunkIndex = static_cast<uint32_t>(newLength / chunkSize);
  const uint64_t offset = newLength % chunkSize;
  const uint64_t tailSize = std::min({response.oldLength - newLength, kMaxTruncateTail, chunkSize - offset});
  const std::vector<uint8_t> zeros(tailSize, 0);

  std::optional<DataServiceException> lastFailure;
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
                                               MtimeUpdateMode::kUpdateMtime, options_.writeCache.chunkWriter,
                                               environment_.writeResources(), clock_);
        writer->addData(offset, tailSize, zeros.data());
        writer->startFlushing();
      }
      ChunkWriter::Session session(*writer);
      while (!timeout.expired() && !session.isFinished()) {
        session.carryOn(std::chrono::duration_cast<std::chrono::microseconds>(timeout.remainingTime()), timeout);
      }
      if (session.isFinished()) return;
      continue;  // the time-out ends the loop above
    } catch (const QarError& e) {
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
    if (attempt >= 4 && !timeout.expired()) {
      clock_.sleepFor(std::min<std::chrono::nanoseconds>(timeout.remainingTime(), options_.truncateRetryPause));
    }
  }
}

void DataService::Implementation::exchangeData(const Caller& caller, const std::string& lhsPath,
                                               const std::string& rhsPath) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "exchangeData", "lhsPath", lhsPath, "rhsPath", rhsPath);
  recordingQarError(entry, [&] {
    const uint32_t lhs = client_.lookupAbsolutePath(caller, lhsPath).inode;
    const uint32_t rhs = client_.lookupAbsolutePath(caller, rhsPath).inode;
    if (lhs == rhs) {
      entry.resultOk();
      return;
    }
    MutexPool::Mutex lhsMutex(inodeMutexes_, lhs);
    MutexPool::Mutex rhsMutex(inodeMutexes_, rhs);
    std::scoped_lock locks(lhsMutex, rhsMutex);
    // Until the exchange is done: a read starting beside it would cache the bytes it replaces.
    const ReadsBar lhsBar(*this, lhs);
    const ReadsBar rhsBar(*this, rhs);
    invalidateDataCachedForReading(lhs, 0, kWholeFile);
    invalidateDataCachedForReading(rhs, 0, kWholeFile);
    // Only the application's own sync points take a loss report.
    writeCache_.flush(lhs, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep);
    writeCache_.flush(rhs, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep);
    client_.exchangeData(caller, lhs, rhs);
    entry.resultOk();
  });
}

}  // namespace qar
