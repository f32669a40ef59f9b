// Maintenance, the open-inodes report, the master's notices about open files, and the queries.
#include <mutex>
#include <set>
#include <vector>

#include "data/data_service_implementation.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

void DataService::Implementation::doMaintenance() {
  environment_.connections().cleanup();
  std::vector<uint32_t> idle;
  {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    for (auto& [number, descriptor] : descriptors_) {
      descriptor.fileReader()->releaseExpiredResources();
      if (fileChangeNotifier_ && lengthChangedInodes_.erase(descriptor.inode) != 0) {
        fileChangeNotifier_(descriptor.path);
        ++lengthNoticesPassedOn_;
        lengthNoticesPassedOnChanged_.notify_all();
      }
    }
    lengthChangedInodes_.clear();
    for (const auto& [inode, file] : openFiles_) {
      if (file.descriptors.empty() && !writeCache_.hasDataForInode(inode)) idle.push_back(inode);
    }
  }
  for (uint32_t inode : idle) {
    try {
      MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
      std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
      bool erased = false;
      {
        std::lock_guard<std::mutex> lock(descriptorsMutex_);
        erased = eraseOpenFileIfIdle(inode);
      }
      if (erased) client_.close(inode);
    } catch (...) {
      // A status from the master (a QarError) is no std::exception; it must not end the pass either.
      QAR_LOG_WARNING << "Error closing inode #" << inode << ": " << exceptionMessage(std::current_exception());
    }
  }
  if (qosGarbageCollectionTimeout_.expired()) {
    qosService_.garbageCollectLimiters();
    qosGarbageCollectionTimeout_.reset();
  }
}

NetworkPacket DataService::Implementation::generateReservedInodesPacket(QarVersion version) {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  if (windowsSharingUsed_ && version >= kFirstVersionWithWindowsSharing) {
    std::vector<InodeWithSharing> inodes;
    for (const auto& [inode, file] : openFiles_) {
      inodes.push_back(InodeWithSharing{
          inode, file.masterVersion < kFirstVersionWithWindowsSharing ? SharingInfo() : file.sharing});
    }
    return cltoma::reservedInodesWithSharing::build(inodes);
  }
  PrammVector<uint32_t> inodes;
  for (const auto& [inode, file] : openFiles_) inodes.push_back(inode);
  return cltoma::reservedInodes::build(inodes);
}

NetworkPacket DataService::Implementation::periodicReservedInodesPacket(QarVersion version) {
  {
    // Taken without waiting and held while the report is built, so no inode lock changes hands
    // meanwhile; the dispatcher thread never waits for an inode.
    std::unique_lock<std::mutex> pool = inodeMutexes_.tryLockInternalMutex();
    if (pool.owns_lock() && !inodeMutexes_.anyKeyHeldOrAwaited(pool)) {
      reportSkipsInARow_ = 0;
      return generateReservedInodesPacket(version);
    }
  }
  // Writes, opens and releases take an inode lock, so a busy client would otherwise never report: after
  // a few skips the report is built under descriptorsMutex_ alone, which is as exact as the master needs.
  if (reportSkipsInARow_ < kMaxReportSkipsInARow) {
    ++reportSkipsInARow_;
    UsageStats::getInstance().registerCounter(kReportSkipsCounter)++;
    return NetworkPacket();
  }
  reportSkipsInARow_ = 0;
  return generateReservedInodesPacket(version);
}

void DataService::Implementation::handleFileLengthChanged(const NetworkPacket& packet) {
  uint32_t inode = 0;
  uint64_t length = 0;
  matocl::fileLengthChanged::deserialize(packet, inode, length);
  {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    lengthChangedInodes_.insert(inode);
  }
  maintenanceThread_.wakeUp();
}

void DataService::Implementation::handleReservedInodesErrors(const NetworkPacket& packet) {
  std::vector<InodeWithStatus> errors;
  matocl::reservedInodesErrors::deserialize(packet, errors);
  std::set<uint32_t> refused;
  for (const InodeWithStatus& error : errors) {
    if (error.status == QarStatus::kFileSharingViolation) refused.insert(error.inode);
  }
  if (refused.empty()) return;
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  for (auto& [number, descriptor] : descriptors_) {
    if (refused.count(descriptor.inode) == 0) continue;
    descriptor.sharing = SharingInfo();
    OpenFileData& file = openFiles_.at(descriptor.inode);
    file.sharing = file.combinedSharing();
    QAR_LOG_WARNING << "Sharing restrictions for file " << descriptor.path << " were forcibly dropped";
  }
}

void DataService::Implementation::logOpenDescriptors() {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  // Who opened each descriptor is not kept: the lines name the client, not whoever started the log.
  for (const auto& [number, descriptor] : descriptors_) {
    ReplayLogEntry entry =
        replayLog_.logOperation(Caller::client(), "open", "path", descriptor.path, "mode", descriptor.mode);
    entry.result("descriptor", number);
  }
}

std::vector<DataService::DescriptorInfo> DataService::Implementation::describeOpenFiles() {
  struct Row {
    DescriptorInfo info;
    std::shared_ptr<FileReader> reader;
  };
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    for (const auto& [number, d] : descriptors_) {
      rows.push_back(Row{DescriptorInfo{number, d.inode, d.path, d.storageNodeGroup, d.mode, {}}, d.fileReader()});
    }
  }
  // A reader's information waits for its lock, which an object-store read holds for a whole
  // request: asked outside descriptorsMutex_, it stalls nobody else.
  std::vector<DescriptorInfo> result;
  result.reserve(rows.size());
  for (Row& row : rows) {
    row.info.readerInfo = row.reader->getInfo();
    result.push_back(std::move(row.info));
  }
  return result;
}

std::vector<SessionOpenFileInfo> DataService::Implementation::listOpenFiles(const Caller& caller,
                                                                            const std::string& path) {
  return client_.listOpenFiles(client_.lookupAbsolutePath(caller, path).inode);
}

}  // namespace qar
