// QarClient: attributes, the namespace and the volume statistics.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <limits>

#include "mount/qar_client.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/qar_status.h"

namespace qar {

namespace {

// Set-mask bits of MetadataService::setattr.
constexpr uint8_t kSetMode = 0x02;
constexpr uint8_t kSetUid = 0x04;
constexpr uint8_t kSetGid = 0x08;
constexpr uint8_t kSetMtimeNow = 0x10;
constexpr uint8_t kSetMtime = 0x20;
constexpr uint8_t kSetAtime = 0x40;
constexpr uint8_t kSetAtimeNow = 0x80;

constexpr uint32_t kNoOwnerChange = 0xFFFFFFFF;
constexpr uint64_t kReportedFiles = 4'294'967'294;

// All ones would read as "unknown" to some tools; the largest value short of it is reported instead.
uint64_t notAllOnes(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value - 1 : value;
}

// The wire carries a time as unsigned 32-bit seconds since 1970. A time outside that range goes to
// the nearer end, as Linux does for file systems with a limited time range, instead of wrapping
// (1965 would otherwise be stored as 2101).
uint32_t wireSeconds(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(time.tv_sec),
                                                  std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void QarClient::unpackAttributes(const QarFileAttributes& attributes, struct stat& out) const {
  std::memset(&out, 0, sizeof(out));
  mode_t type = 0;
  uint64_t size = 0;
  switch (attributes.type) {
    case 'f':
      type = S_IFREG;
      size = attributes.length;
      break;
    case 'd':
      type = S_IFDIR;
      if (configuration_.directorySizeSummary) size = attributes.length;
      break;
    case 'l':
      type = S_IFLNK;
      size = attributes.length;
      break;
    case 'X':
      type = S_IFLNK;
      break;
    case 'b':
      type = S_IFBLK;
      out.st_rdev = static_cast<dev_t>(attributes.length >> 32);
      break;
    case 'c':
      type = S_IFCHR;
      out.st_rdev = static_cast<dev_t>(attributes.length >> 32);
      break;
    case 'q':
      type = S_IFIFO;
      break;
    case 's':
      type = S_IFSOCK;
      break;
    default:
      break;
  }
  out.st_mode = static_cast<mode_t>((attributes.mode & 07777) | type);
  out.st_nlink = attributes.nlink;
  out.st_uid = configuration_.showRealOwners ? attributes.uid : configuration_.fakeUid;
  out.st_gid = configuration_.showRealOwners ? attributes.gid : configuration_.fakeGid;
  out.st_atim.tv_sec = attributes.atime;
  out.st_mtim.tv_sec = attributes.mtime;
  out.st_ctim.tv_sec = attributes.ctime;
  out.st_size = static_cast<off_t>(size);
  out.st_blocks = static_cast<blkcnt_t>(size / 512 + (size % 512 != 0));
}

uint32_t QarClient::opendir(const Caller& caller, const std::string& path) {
  return metadataService_.access(caller, path, 4).inode;
}

std::shared_ptr<const DirectorySnapshot> QarClient::listDirectory(const Caller& caller, const std::string& path,
                                                                  uint32_t inode) {
  std::vector<DirectorySnapshot::Entry> entries;
  {
    std::vector<QarDirEntry> listed = metadataService_.readDir(caller, path);
    entries.reserve(listed.size());
    struct stat attributes;
    for (QarDirEntry& entry : listed) {
      unpackAttributes(entry.attributes, attributes);
      entries.push_back({std::move(entry.name), entry.inode, attributes.st_mode});
    }
  }
  return directorySnapshots_.share(inode, caller.uid, caller.gid, std::move(entries));
}

void QarClient::access(const Caller& caller, const std::string& path, int mask) {
  metadataService_.access(caller, path, static_cast<uint8_t>(mask & 0xFF));
}

void QarClient::getattr(const Caller& caller, const std::string& path, struct stat* out) {
  const QarStatus status = findAttributes(caller, path, out);
  if (status != kOk) throw QarError(status);
}

QarStatus QarClient::findAttributes(const Caller& caller, const std::string& path, struct stat* out) {
  return answerAttributes(
      caller, path, out, [&](QarLookupResult& result) { return metadataService_.findAttributes(caller, path, result); },
      [&](QarStatus* refusal) { return freezeMtimeNow(caller, path, refusal); });
}

void QarClient::fgetattr(const Caller& caller, const std::string& path, uint64_t descriptor, struct stat* out) {
  // Another client may have removed the name since the open, renamed the file away or put another
  // file under it: the descriptor's file is the node it was opened on.
  const uint32_t inode = dataService_.descriptorInode(descriptor);
  const QarStatus status = answerAttributes(
      caller, path, out,
      [&](QarLookupResult& result) {
        result = metadataService_.getattrOfNode(caller, path, inode);
        return kOk;
      },
      [&](QarStatus* refusal) { return freezeMtimeOfNodeNow(caller, inode, refusal); });
  if (status != kOk) throw QarError(status);
}

QarStatus QarClient::answerAttributes(const Caller& caller, const std::string& path, struct stat* out,
                                      const std::function<QarStatus(QarLookupResult&)>& find,
                                      const std::function<std::string(QarStatus*)>& freezeMtime) {
  QarLookupResult result;
  FileEnds::Ticket ticket = fileEnds_.ticket();
  QarStatus status = find(result);
  if (status != kOk) return status;
  if (result.attributes.type == 'f' && dataService_.isMtimeLeftToWriteback(result.inode) &&
      !mtimeFreezeRefusals_.refused(result.inode, caller.uid) &&
      freezeMtimeBeforeShowingIt(caller, path, result.inode, freezeMtime)) {
    ticket = fileEnds_.ticket();
    status = find(result);
    if (status != kOk) return status;
  }
  unpackAttributes(result.attributes, *out);
  out->st_ino = result.inode;
  if (S_ISREG(out->st_mode)) {
    kernelAttributes_.told(path, result.inode, result.attributes.length, result.attributes.mtime);
    fileEnds_.answered(result.inode, result.attributes.length, ticket);
  }
  return kOk;
}

bool QarClient::freezeMtimeBeforeShowingIt(const Caller& caller, const std::string& path, uint32_t inode,
                                           const std::function<std::string(QarStatus*)>& freezeMtime) {
  // A program that stats a file it has just written (git records the answer in its index) must be
  // shown the times the file keeps: left to the close's flush, the freeze would move them later.
  QarStatus refusal = kOk;
  const std::string failure = freezeMtime(&refusal);
  if (!failure.empty()) {
    // A caller without write permission may not set the time; the close's flush still does. Asked
    // again at his every stat after a write, the master would refuse every one of them, each after
    // the buffered data was written back.
    if (refusal == kPermissionDenied || refusal == kOperationNotPermitted) {
      mtimeFreezeRefusals_.noteRefused(inode, caller.uid);
    }
    QAR_LOG_DEBUG << "The mtime of " << path << " stays to be frozen at its flush" << failure;
    return false;
  }
  mtimeFreezeRefusals_.forget(inode);
  // The time shown is one the buffered data must keep: nor may the close set it again before the
  // next write.
  dataService_.markMtimeGiven(inode);
  return true;
}

void QarClient::changeEndingFreezeRefusals(const Caller& caller, const std::string& path,
                                           const std::function<void()>& change) {
  uint32_t inode = 0;
  if (!mtimeFreezeRefusals_.empty()) {
    // Before the change: a removed name finds nothing after it, and the kernel's lookup of the path
    // has usually just filled the cache.
    QarLookupResult result;
    if (metadataService_.findAttributes(caller, path, result) == kOk) inode = result.inode;
  }
  change();
  if (inode != 0) mtimeFreezeRefusals_.forget(inode);
}

void QarClient::chmod(const Caller& caller, const std::string& path, mode_t mode) {
  if (!configuration_.allowChangingPermissions) return;
  changeEndingFreezeRefusals(caller, path, [&] {
    metadataService_.setattr(caller, path, kSetMode, static_cast<uint16_t>(mode & 07777), 0, 0, 0, 0,
                             kClientSugidClearMode);
  });
}

void QarClient::chown(const Caller& caller, const std::string& path, uid_t uid, gid_t gid) {
  if (!configuration_.allowChangingPermissions) return;
  uint8_t mask = 0;
  if (uid != kNoOwnerChange) mask |= kSetUid;
  if (gid != kNoOwnerChange) mask |= kSetGid;
  changeEndingFreezeRefusals(
      caller, path, [&] { metadataService_.setattr(caller, path, mask, 0, uid, gid, 0, 0, kClientSugidClearMode); });
}

void QarClient::utimens(const Caller& caller, const std::string& path, const struct timespec times[2]) {
  uint8_t mask = 0;
  if (times[0].tv_nsec != UTIME_OMIT) mask |= kSetAtime;
  if (times[0].tv_nsec == UTIME_NOW) mask |= kSetAtimeNow;
  if (times[1].tv_nsec != UTIME_OMIT) mask |= kSetMtime;
  if (times[1].tv_nsec == UTIME_NOW) mask |= kSetMtimeNow;
  metadataService_.setattr(caller, path, mask, 0, 0, 0, wireSeconds(times[0]), wireSeconds(times[1]),
                           kClientSugidClearMode);
}

void QarClient::statfs(const Caller& caller, const std::string& path, struct statvfs* out) {
  const QarVolumeStats stats = metadataService_.getStatistics(caller, path);
  const uint64_t fragment = configuration_.fragmentSize.count();
  if (fragment == 0) throw Exception("fragment-size must be at least 1", kInvalidArgument);
  std::memset(out, 0, sizeof(*out));
  out->f_bsize = notAllOnes(configuration_.blockSize.count());
  out->f_frsize = notAllOnes(fragment);
  // 64-bit counts: a cap at 32 bits would misreport every volume above 16 TiB at 4 KiB fragments.
  out->f_blocks = notAllOnes(stats.totalSpace / fragment);
  out->f_bfree = notAllOnes(stats.availableSpace / fragment);
  out->f_bavail = out->f_bfree;
  out->f_files = kReportedFiles;
  out->f_ffree = stats.inodeCount < kReportedFiles ? kReportedFiles - stats.inodeCount : 0;
  out->f_favail = out->f_ffree;
  out->f_fsid = 0;
  out->f_flag = 0;
  out->f_namemax = MasterClient::kMaximumFileNameLength;
}

void QarClient::mkdir(const Caller& caller, const std::string& path, mode_t mode, mode_t umask) {
  metadataService_.mkdir(caller, path, static_cast<uint16_t>(mode & 07777), static_cast<uint16_t>(umask), true);
}

void QarClient::readlink(const Caller& caller, const std::string& path, char* buffer, size_t size) {
  const std::string target = metadataService_.readlink(caller, path);
  if (size == 0) return;
  const size_t copied = std::min(size, target.size());
  std::memcpy(buffer, target.data(), copied);
  std::memset(buffer + copied, 0, size - copied);
  buffer[size - 1] = '\0';
}

void QarClient::symlink(const Caller& caller, const std::string& target, const std::string& linkPath) {
  metadataService_.symlink(caller, linkPath, target);
}

void QarClient::link(const Caller& caller, const std::string& existingPath, const std::string& newPath) {
  metadataService_.link(caller, newPath, existingPath);
}

void QarClient::mknod(const Caller& caller, const std::string& path, mode_t mode, mode_t umask, dev_t device) {
  // The five node types the kernel asks for; any other is refused before the master is asked.
  static constexpr std::pair<mode_t, QarFileType> kNodeTypes[] = {
      {S_IFIFO, QarFileType::kFifo},
      {S_IFCHR, QarFileType::kCharacterDevice},
      {S_IFBLK, QarFileType::kBlockDevice},
      {S_IFREG, QarFileType::kFile},
      {S_IFSOCK, QarFileType::kSocket}};
  const auto* node = std::find_if(std::begin(kNodeTypes), std::end(kNodeTypes),
                                  [&](const auto& entry) { return entry.first == (mode & S_IFMT); });
  if (node == std::end(kNodeTypes)) throw QarError(kInvalidArgument);
  const QarFileType type = node->second;
  metadataService_.mknod(caller, path, static_cast<uint16_t>(mode & 07777), static_cast<uint16_t>(umask), type,
                         static_cast<uint32_t>(device));
}

void QarClient::unlink(const Caller& caller, const std::string& path) {
  changeEndingFreezeRefusals(caller, path, [&] { metadataService_.unlink(caller, path); });
}

void QarClient::rmdir(const Caller& caller, const std::string& path) { metadataService_.rmdir(caller, path); }

void QarClient::rename(const Caller& caller, const std::string& oldPath, const std::string& newPath) {
  // A file replaced at the new name loses that name.
  changeEndingFreezeRefusals(caller, newPath, [&] { metadataService_.rename(caller, oldPath, newPath); });
}

}  // namespace qar
