// Opening, closing and releasing descriptors.
#include <mutex>
#include <optional>

#include "data/data_exceptions.h"
#include "data/data_service_implementation.h"
#include "qar_common/core/divided_path.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/media_label.h"
#include "qar_common/core/qar_version.h"
#include "write/inode_write_state.h"

namespace qar {

namespace {

constexpr uint16_t kAttributeKeepCacheBit = 0x4000;
constexpr const char* kMetadataFilePrefix = "._";

}  // namespace

DataService::OpenResult DataService::Implementation::open(const Caller& caller, uint32_t inode, const std::string& path,
                                                          uint8_t mode, SharingInfo sharing) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "open", "path", path, "mode", mode, "accessMask",
                                                 sharing.accessMask, "shareMode", sharing.shareMode);
  return recordingQarError(entry, [&] {
    Timeout timeout(options_.requestTimeout, clock_);
    MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
    // In line behind a read that outlives its own time-out (every copy of the file dead), an open
    // gives up at its own deadline.
    if (!inodeMutex.try_lock_until(clock_, timeout.deadline())) {
      throw DataServiceException("timeout while trying to open " + path, QarStatus::kIoError);
    }
    std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex, std::adopt_lock);
    std::unique_lock<std::mutex> lock(descriptorsMutex_);
    auto found = openFiles_.find(inode);
    if (found != openFiles_.end()) {
      if (found->second.masterVersion < kFirstVersionWithWindowsSharing) sharing = SharingInfo();
    } else {
      if (openFiles_.size() >= options_.maxOpenInodes) throw QarError(QarStatus::kTooManyOpenFiles);
      const QarVersion masterVersion = client_.masterVersion();
      openFiles_.try_emplace(inode, masterVersion);
      locks_.addInode(inode, masterVersion);
    }
    // Whatever happens below, an entry that this open made and nothing uses does not stay behind.
    struct IdleEntryEraser {
      Implementation& owner;
      std::unique_lock<std::mutex>& lock;
      uint32_t inode;
      ~IdleEntryEraser() {
        if (!lock.owns_lock()) lock.lock();
        owner.eraseOpenFileIfIdle(inode);
      }
    } eraser{*this, lock, inode};
    lock.unlock();

    QarStatus lastStatus = QarStatus::kIoError;
    QarFileAttributes attributes;
    std::string mediaLabel;
    for (uint32_t attempt = 1;; ++attempt) {
      if (timeout.expired()) throw DataServiceException("timeout while trying to open " + path, lastStatus);
      if (attempt >= 3) clock_.sleepFor(options_.masterRetryPause);
      try {
        attributes = client_.open(caller, inode, mode, sharing, mediaLabel);
        break;
      } catch (const QarError& e) {
        if (!MasterClient::isErrorRecoverable(e.status()) || (mode & kNoOpenRetryMode) != 0) throw;
        retryWarnings_.warn("Failed to open " + path + ", will retry (attempt " + std::to_string(attempt) +
                            "): " + errorString(e.status()));
        lastStatus = e.status();
      }
    }
    const bool keepCache = (attributes.mode & kAttributeKeepCacheBit) != 0;

    // The reader is made with descriptorsMutex_ released (the inode lock keeps this inode's state
    // still): the master's handlers need that mutex, and building a reader may take a while.
    std::shared_ptr<FileReader> reader = readers_.readerFor(inode, path, mode, attributes);
    const bool metadataFile = dividePath(path).name.rfind(kMetadataFilePrefix, 0) == 0;
    const uint32_t flags = metadataFile ? DescriptorData::kMetadataFileFlag : 0;

    lock.lock();
    if (!(sharing == SharingInfo())) windowsSharingUsed_ = true;
    const uint64_t descriptor = nextDescriptor_++;
    auto [it, inserted] = descriptors_.try_emplace(descriptor, inode, path, mode, sharing, flags, std::move(reader),
                                                   mediaLabel);
    OpenFileData& file = openFiles_.at(inode);
    file.descriptors.emplace(descriptor, &it->second);
    file.sharing = foldSharing(file.sharing, sharing);
    entry.result("descriptor", descriptor);
    return OpenResult{inode, descriptor, keepCache, attributes};
  });
}

void DataService::Implementation::close(const Caller& caller, uint64_t descriptor) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "close", "descriptor", descriptor);
  recordingQarError(entry, [&] {
    DescriptorData* d = getDescriptorData(descriptor);
    MutexPool::Mutex inodeMutex(inodeMutexes_, d->inode);
    std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
    std::unique_lock<std::mutex> lock(descriptorsMutex_);
    d->sharing = SharingInfo();
    OpenFileData& file = openFiles_.at(d->inode);
    const SharingInfo previous = file.sharing;
    file.sharing = file.combinedSharing();
    if (!(file.sharing == previous) && file.masterVersion >= kFirstVersionWithWindowsSharing) {
      const SharingInfo now = file.sharing;
      lock.unlock();
      client_.updateInodeAccess(d->inode, now);
      lock.lock();
    }
    entry.resultOk();
  });
}

void DataService::Implementation::release(const Caller& caller, uint64_t descriptor) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "release", "descriptor", descriptor);
  recordingQarError(entry, [&] {
    DescriptorData* d = getDescriptorData(descriptor);
    {
      std::unique_lock<std::mutex> lock(descriptorsMutex_);
      locks_.dropLocksOfReleasedDescriptor(d->inode, descriptor, d->path, lock);
    }
    const uint32_t inode = d->inode;
    // The reader is kept until the release ends, after every lock is let go: its end may wait for
    // work in flight (an object-store reader's ranges ahead end at libcurl's next progress report,
    // up to a second later), and the opens, reads and releases of every other file need the
    // descriptor mutex.
    std::shared_ptr<FileReader> reader = d->fileReader();
    MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
    std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
    if (d->inodeWriteStateHandle() != nullptr) {
      writeCache_.flush(inode, WriteCache::SyncMode::kAsync);
      writeCache_.releaseHandle(d->releaseInodeWriteStateHandle());
    }
    if (d->isMetadataFile()) {
      try {
        // Waits without taking a loss report that an fdatasync of the file is owed.
        writeCache_.flush(inode, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep);
      } catch (const Exception& e) {
        QAR_LOG_WARNING << "Failed to flush data "
                        << "for metadata file " << d->path << " "
                        << "when releasing its descriptor: " << e.what();
      }
      try {
        client_.broadcastMetadataChange(inode, MetadataChangeEvents::kMetafileChange);
      } catch (const Exception& e) {
        QAR_LOG_WARNING << "Failed to notify master server about a change to the metadata file " << d->path << ": "
                        << e.what();
      }
    }
    bool closeAtMaster = false;
    {
      std::lock_guard<std::mutex> lock(descriptorsMutex_);
      OpenFileData& file = openFiles_.at(inode);
      file.descriptors.erase(descriptor);
      file.sharing = file.combinedSharing();
      if (file.descriptors.empty() && locks_.hasLocks(inode)) {
        // Only a lock request that still waited through the released descriptor leaves anything.
        QAR_LOG_WARNING << "Locks of " << d->path << " remain after its last descriptor was released";
      }
      descriptors_.erase(descriptor);  // d dangles from here on
      closeAtMaster = eraseOpenFileIfIdle(inode);
    }
    if (closeAtMaster) client_.close(inode);
    entry.resultOk();
  });
}

}  // namespace qar
