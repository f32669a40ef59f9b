// QarClient: files, data and locks.
#include <fcntl.h>
#include <sys/file.h>

#include <exception>
#include <functional>
#include <optional>

#include "mount/qar_client.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/qar_status.h"

namespace qar {

namespace {

constexpr uint8_t kSetMtimeNow = 0x10;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void logFailedMtimeFreeze(const std::string& path, const std::string& reason) {
  QAR_LOG_WARNING << "Failed to freeze mtime when flushing file " << path << reason << ". "
                  << "Ignoring the error; the mtime may not be updated correctly.";
}

// The reason `change` failed (": ..."), empty when it succeeded, and in `status` the master's status
// when it refused. Throws nothing.
std::string failureOf(const std::function<void()>& change, QarStatus* status) {
  try {
    change();
    return "";
  } catch (const QarError& e) {
    if (status != nullptr) *status = e.status();
    return ": " + errorString(e.status());
  } catch (const std::exception& e) {
    return std::string(": ") + e.what();
  } catch (...) {
    return " because of an unknown error";
  }
}

}  // namespace

uint8_t QarClient::accessByte(int openFlags) {
  uint8_t access;
  switch (openFlags & O_ACCMODE) {
    case O_WRONLY:
      access = kAccessWrite;
      break;
    case O_RDWR:
      access = kAccessRead | kAccessWrite;
      break;
    default:
      access = kAccessRead;
      break;
  }
  if (openFlags & (O_SYNC | O_DSYNC)) access |= kAccessSync;
  return access;
}

SharingInfo QarClient::sharingInfo(const std::string& path, uint8_t access) const {
  SharingInfo sharing;
  for (const std::string& suffix : configuration_.autolockSuffixes) {
    if (endsWith(path, suffix)) {
      sharing.accessMask = kAccessRead | kAccessWrite;
      sharing.shareMode = 0;
      return sharing;
    }
  }
  sharing.accessMask = configuration_.obeyWindowsSharing ? (access & (kAccessRead | kAccessWrite)) : 0;
  sharing.shareMode = 7;
  return sharing;
}

DataService::OpenResult QarClient::openInode(const Caller& caller, uint32_t inode, const std::string& path,
                                             uint8_t access) {
  try {
    return dataService_.open(caller, inode, path, access, sharingInfo(path, access));
  } catch (const QarError& e) {
    // The cached lookup named a node the master no longer has.
    if (e.status() == kNoSuchFileOrDirectory) metadataService_.invalidateCaches(path);
    throw;
  }
}

uint64_t QarClient::create(const Caller& caller, const std::string& path, mode_t mode, mode_t umask, int openFlags) {
  if ((mode & S_IFMT) != S_IFREG) throw QarError(kInvalidArgument);
  QarNodeInfo node;
  try {
    node = metadataService_.mknod(caller, path, static_cast<uint16_t>(mode & 07777), static_cast<uint16_t>(umask),
                                  QarFileType::kFile, 0);
  } catch (const QarError& e) {
    // The kernel asks for a creation when the name looked absent; another client may have made it
    // since. Without O_EXCL, open(2) opens what is there, and truncates it as asked (with write
    // permission, whatever the access mode): the kernel takes the file for a new one and truncates
    // nothing itself.
    if (e.status() != kFileExists || (openFlags & O_EXCL) != 0) throw;
    if ((openFlags & O_TRUNC) != 0) truncate(caller, path, 0);
    return open(caller, path, openFlags).descriptor;
  }
  const uint8_t access = accessByte(openFlags) | kAccessCreate;
  const FileEnds::Ticket ticket = fileEnds_.ticket();
  const DataService::OpenResult opened = dataService_.open(caller, node.inode, path, access, sharingInfo(path, access));
  kernelAttributes_.opened(opened.descriptor, path, node.inode);
  fileEnds_.opened(opened.descriptor, node.inode, opened.attributes.length, ticket);
  return opened.descriptor;
}

QarClient::OpenResult QarClient::open(const Caller& caller, const std::string& path, int openFlags) {
  QarLookupResult cached;
  MetadataService::StateBeforeOpen before;
  OpenResult result;
  FileEnds::Ticket ticket = 0;
  for (int attempt = 1;; ++attempt) {
    // The caches may name a file that another client replaced under the name (a rename over it, an
    // unlink and a create) before its notice came: the master has that file no more, or keeps it
    // without a name for the descriptors still open. The name was there all along: once, ask the
    // master what it names now. A lookup that finds the name absent ends the open: its answer is
    // the master's, fresh or as the caches keep it, and asking again would get the same.
    const bool last = attempt == 2;
    ticket = fileEnds_.ticket();
    cached = metadataService_.getattr(caller, path);
    // Close-to-open: what the master answers at the open replaces what this client cached of the
    // file before, so that an open after another client's close sees that client's data and length.
    before = metadataService_.stateBeforeOpen();
    try {
      result = OpenResult{openInode(caller, cached.inode, path, accessByte(openFlags))};
    } catch (const QarError& e) {
      if (last || e.status() != kNoSuchFileOrDirectory) throw;
      continue;
    }
    if (last || result.attributes.nlink != 0) break;
    releaseAfterFailure(caller, result.descriptor);
    metadataService_.invalidateCaches(path);
  }
  try {
    bool changedSinceCached = false;
    const QarFileAttributes opened =
        takeMasterAnswer(caller, path, cached, result.attributes, before, &changedSinceCached);
    // The kernel may keep older attributes than the client did: a lookup answered from the caches
    // before the change, or this open's own lookup may have asked the master after a change notice
    // dropped the cached entry.
    const KernelAttributeRecord::AtOpen kernel =
        kernelAttributes_.atOpen(path, result.inode, opened.length, opened.mtime);
    if (changedSinceCached || kernel.pagesMayBeStale) {
      // What this client and the kernel read of the file before is as old as what they were told.
      dataService_.dropDataCachedForReading(result.inode);
      result.keepCache = false;
    }
    result.directIo = kernel.readsMayBeCut || FileEnds::bypassesKernelPages(openFlags, opened.mode);
    result.kernelAttributesStale = kernel.pagesMayBeStale || kernel.readsMayBeCut;
    kernelAttributes_.opened(result.descriptor, path, result.inode);
    fileEnds_.opened(result.descriptor, result.inode, opened.length, ticket);
  } catch (...) {
    // The descriptor is the caller's only once the open succeeds.
    releaseAfterFailure(caller, result.descriptor);
    throw;
  }
  return result;
}

QarFileAttributes QarClient::takeMasterAnswer(const Caller& caller, const std::string& path,
                                              const QarLookupResult& cached, const QarFileAttributes& answered,
                                              const MetadataService::StateBeforeOpen& before, bool* changed) {
  *changed = metadataService_.refreshAttributesAtOpen(caller, path, cached, answered, before);
  // Data this client has not stored yet counts, as in what it was told.
  QarFileAttributes taken = answered;
  MetadataService::applyLengthLowerBound(taken, cached.inode, before.bounds);
  return taken;
}

bool QarClient::refreshAfterGrant(const Caller& caller, const std::string& path, uint64_t descriptor) noexcept {
  // The file may have changed on another client while this one waited for the lock, or since its
  // open: the previous holder's appends lie past the end this client knows, and its data may be
  // newer than what this client and the kernel read before. The lock's whole point is to see them.
  // One question to the master answers it; lock-heavy programs take a lock for every transaction.
  std::optional<uint32_t> inode;
  try {
    inode = fileEnds_.inodeOf(descriptor);
    if (!inode) return false;
    const FileEnds::Ticket ticket = fileEnds_.ticket();
    const std::optional<QarLookupResult> known =
        path.empty() ? std::nullopt : metadataService_.cachedLookup(caller, path);
    const MetadataService::StateBeforeOpen before = metadataService_.stateBeforeOpen();
    std::optional<QarLookupResult> fresh;
    if (!path.empty()) {
      try {
        fresh = services_.masterClient().lookupAbsolutePath(caller, path);
      } catch (const QarError&) {
        // Gone, or out of the caller's reach now: the file itself is asked below.
      }
    }
    std::optional<QarFileAttributes> answered;
    if (!fresh || fresh->inode != *inode) {
      // The name is gone or leads elsewhere (a rename here or on another client): what it names
      // says nothing of the locked file, and the cached entry is as stale. The file still has an
      // end, and the previous holder's appends lie before it: asked by its node, one more request.
      if (!path.empty()) metadataService_.invalidateCaches(path);
      // A master that resolves paths only from folders refuses a file's node: the end stays.
      if (const std::optional<QarLookupResult> node = metadataService_.askNode(caller, *inode)) {
        fileEnds_.answered(*inode, node->attributes.length, ticket);
        answered = node->attributes;
      }
    } else {
      // A cached entry of another file under the name is stale; the answer stands in for it.
      const std::optional<QarLookupResult> cached = known && known->inode == *inode ? known : std::nullopt;
      if (known && !cached) metadataService_.invalidateCaches(path);
      bool changed = false;
      const QarFileAttributes taken =
          takeMasterAnswer(caller, path, cached.value_or(*fresh), fresh->attributes, before, &changed);
      // The answer is as good as a lookup's: the stat that usually follows a lock needs no master.
      if (!cached) {
        metadataService_.offerLookup(caller, path, QarLookupResult(*inode, taken, fresh->name), before.generations);
      }
      fileEnds_.answered(*inode, taken.length, ticket);
      answered = fresh->attributes;
    }
    // Whatever the open's comparison said: another client's write of the same length within the
    // same second of mtime leaves the attributes as they were, until the file has settled.
    if (!answered) settledFiles_.forget(*inode);
    const bool drop = !answered || settledFiles_.mustDrop(*inode, *answered);
    if (drop) dataService_.dropDataCachedForReading(*inode);
    return drop;
  } catch (const QarError& e) {
    warnOfFailedRefresh(path, e.description());
  } catch (const std::exception& e) {
    warnOfFailedRefresh(path, e.what());
  } catch (...) {
    warnOfFailedRefresh(path, "unknown error");
  }
  // Nothing says the file stayed as it was.
  try {
    if (inode) {
      settledFiles_.forget(*inode);
      dataService_.dropDataCachedForReading(*inode);
    }
  } catch (...) {
    // The drop's own failure is no reason to lose the lock.
  }
  return inode.has_value();
}

void QarClient::warnOfFailedRefresh(const std::string& path, const std::string& cause) noexcept {
  // A user's lock loop on a file whose answer fails would write a line per grant; the key leaves out
  // the name, which he chooses.
  try {
    grantRefreshWarnings_.warn("after locking: " + LogRateLimiter::similarKey(cause),
                               "Could not ask for the attributes of " + path + " after locking it: " + cause +
                                   "; appends through it go where this client last knew the file's end");
  } catch (...) {
    // Out of memory for a log line: the grant stands without it.
  }
}

void QarClient::release(const Caller& caller, uint64_t descriptor) {
  kernelAttributes_.released(descriptor);
  fileEnds_.released(descriptor);
  dataService_.close(caller, descriptor);
  dataService_.release(caller, descriptor);
}

uint64_t QarClient::read(const Caller& caller, uint64_t descriptor, char* buffer, size_t size, off_t offset) {
  return dataService_.pread(caller, descriptor, static_cast<uint64_t>(offset), size,
                            reinterpret_cast<uint8_t*>(buffer));
}

uint32_t QarClient::write(const Caller& caller, const std::string& path, uint64_t descriptor, const char* data,
                          size_t size, off_t offset, WriteSource source, bool appends, uint64_t* placedAt) {
  const uint64_t kernelOffset = static_cast<uint64_t>(offset);
  // The kernel placed an append at the length it keeps, which may be older than the file's.
  const uint64_t at =
      appends && source == WriteSource::kDescriptor ? fileEnds_.appendAt(descriptor, kernelOffset) : kernelOffset;
  const uint64_t written = dataService_.pwrite(caller, descriptor, at, size, reinterpret_cast<const uint8_t*>(data));
  if (placedAt != nullptr) *placedAt = at;
  fileEnds_.written(descriptor, at + written);
  // The kernel grows its length to the end of the write as it placed it. It neither grows it for
  // its own pages nor asks for it after storing them: what it was told stays what it keeps, and an
  // open after another client's change must know that.
  if (source == WriteSource::kDescriptor) kernelAttributes_.writtenThrough(descriptor, kernelOffset + written);
  metadataService_.invalidateCaches(path);
  return static_cast<uint32_t>(written);
}

void QarClient::ftruncate(const Caller& caller, const std::string& path, uint64_t descriptor, off_t length) {
  dataService_.ftruncate(caller, descriptor, static_cast<uint64_t>(length));
  fileEnds_.truncatedThrough(descriptor, static_cast<uint64_t>(length));
  kernelAttributes_.truncatedThrough(descriptor);
  metadataService_.invalidateCaches(path);
}

void QarClient::truncate(const Caller& caller, const std::string& path, off_t length) {
  const uint32_t inode = metadataService_.getattr(caller, path).inode;
  const uint64_t descriptor = openInode(caller, inode, path, kAccessWrite).descriptor;
  try {
    ftruncate(caller, path, descriptor, length);
  } catch (...) {
    releaseAfterFailure(caller, descriptor);
    throw;
  }
  fileEnds_.truncated(inode, static_cast<uint64_t>(length));
  release(caller, descriptor);
}

void QarClient::releaseAfterFailure(const Caller& caller, uint64_t descriptor) noexcept {
  try {
    release(caller, descriptor);
  } catch (...) {
    // The failure that made the caller give the descriptor back is the one to report.
  }
}

void QarClient::flush(const Caller& caller, const std::string& path, uint64_t descriptor) {
  const auto mode = configuration_.flushOnClose ? WriteCache::SyncMode::kSync : WriteCache::SyncMode::kAsync;
  if (!dataService_.fdatasync(caller, descriptor, mode)) return;
  // Sets the modification time now and keeps the remaining write-back from moving it later.
  const std::string failure = freezeMtimeNow(caller, path);
  if (!failure.empty()) logFailedMtimeFreeze(path, failure);
}

std::string QarClient::freezeMtimeNow(const Caller& caller, const std::string& path, QarStatus* status) {
  return failureOf([&] { metadataService_.setattr(caller, path, kSetMtimeNow, 0, 0, 0, 0, 0, kClientSugidClearMode); },
                   status);
}

std::string QarClient::freezeMtimeOfNodeNow(const Caller& caller, uint32_t inode, QarStatus* status) {
  return failureOf(
      [&] { metadataService_.setattrOfNode(caller, inode, kSetMtimeNow, 0, 0, 0, 0, 0, kClientSugidClearMode); },
      status);
}

void QarClient::fsync(const Caller& caller, uint64_t descriptor) {
  dataService_.fdatasync(caller, descriptor, WriteCache::SyncMode::kSync);
}

void QarClient::exchangeData(const Caller& caller, const std::string& path1, const std::string& path2) {
  try {
    dataService_.exchangeData(caller, path1, path2);
  } catch (const QarError& e) {
    if (e.status() == kNoSuchFileOrDirectory) {
      metadataService_.invalidateCaches(path1);
      metadataService_.invalidateCaches(path2);
    }
    throw;
  }
  metadataService_.invalidateCaches(path1);
  metadataService_.invalidateCaches(path2);
}

}  // namespace qar
