// Truncation, synchronisation and exchange of data.
#include <mutex>

#include "data/data_service_implementation.h"

namespace qar {

namespace {

constexpr uint64_t kMaxLength = uint64_t{1} << 60;
constexpr uint64_t kWholeFile = ~uint64_t{0};

}  // namespace

void DataService::Implementation::ftruncate(const Caller& caller, uint64_t descriptor, uint64_t length) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "ftruncate", "descriptor", descriptor, "length", length);
  recordingQarError(entry, [&] {
    if (length >= kMaxLength) throw QarError(QarStatus::kFileTooLarge);
    // Past the last chunk a 32-bit index names, a longer file could be read only through indexes that wrap.
    if (length > client_.addressableEnd()) throw QarError(QarStatus::kFileTooLarge);
    Timeout timeout(options_.requestTimeout, clock_);
    DescriptorData* d = getDescriptorData(descriptor);
    const uint32_t inode = d->inode;
    MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
    const InodeReadGate::LockAgainstReads inodeLock(readGate_, inodeMutex, inode, timeout, d->path, "truncated");
    invalidateDataCachedForReading(inode, 0, kWholeFile);
    writeCache_.wantTruncate(inode, length);
    truncator_.truncate(caller, inode, d->path, length, timeout);
    entry.resultOk();
  });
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
