// The master's metadata-change notifications: applying them to the caches, recording them and handing
// them on; the subscriptions that ask for them.
#include <atomic>

#include "metadata/metadata_service.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/status_reply.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

constexpr uint16_t kCreate = MetadataChangeEvents::kCreate;
constexpr uint16_t kDelete = MetadataChangeEvents::kDelete;
// Events that change what a lookup of the changed entry or of the directory answers.
constexpr uint16_t kNamespaceEvents =
    MetadataChangeEvents::kCreate | MetadataChangeEvents::kDelete | MetadataChangeEvents::kMoveFrom |
    MetadataChangeEvents::kMoveTo;
// Events after which a cached access ACL still holds.
constexpr uint16_t kAclKeepingEvents =
    MetadataChangeEvents::kCreate | MetadataChangeEvents::kLengthChange | MetadataChangeEvents::kMetafileChange;
constexpr uint32_t kKeepCachesFlag = 0x1;

// A version this client cannot read is reported once per process: the master repeats it with every
// change, and the link must not be dropped for it.
std::atomic<bool> gUnknownVersionReported{false};

}  // namespace

const StringifiedMetawatchEventFlag kStringifiedMetawatchEventFlags[7] = {
    {MetadataChangeEvents::kCreate, "C"},
    {MetadataChangeEvents::kDelete, "D"},
    {MetadataChangeEvents::kPermChange, "P"},
    {MetadataChangeEvents::kLengthChange, "L"},
    {MetadataChangeEvents::kMoveFrom, "MF"},
    {MetadataChangeEvents::kMoveTo, "MT"},
    {MetadataChangeEvents::kMetafileChange, "W"},
};

std::string MetadataService::stringifyEvents(uint16_t events) {
  std::string letters;
  for (const StringifiedMetawatchEventFlag& flag : kStringifiedMetawatchEventFlags) {
    if ((events & flag.bit) != 0) letters += flag.letters;
  }
  return letters;
}

void MetadataService::resetUnknownVersionWarningForTesting() { gUnknownVersionReported = false; }

void MetadataService::handleMetadataChangedPacket(const NetworkPacket& packet) {
  const uint32_t version = packetVersion(packet);
  if (version > matocl::metadataChanged::kNewestVersion) {
    if (!gUnknownVersionReported.exchange(true)) {
      QAR_LOG_WARNING << "Ignoring metadata change notifications of unknown version " << version;
    }
    return;
  }
  MetadataChangeNotification decoded = matocl::metadataChanged::deserializeAnyVersion(packet);
  Notification notification;
  notification.inode = decoded.inode;
  notification.dirPath = std::move(decoded.dir_path);
  notification.changedPath = std::move(decoded.changed_path);
  notification.events = decoded.events;
  notification.flags = decoded.notificationFlags;
  handleMetadataChangeNotification(std::move(notification));
}

void MetadataService::handleMetadataChangeNotification(Notification n) {
  if (options_.decomposePaths) {
    normalizeInPlace(n.changedPath, Utf8NormalForm::kNfd);
    normalizeInPlace(n.dirPath, Utf8NormalForm::kNfd);
  }
  UsageStats::Counter* const counters[7] = {
      &statistics.metawatchCreate,
      &statistics.metawatchDelete,
      &statistics.metawatchPermChange,
      &statistics.metawatchLengthChange,
      &statistics.metawatchMoveFrom,
      &statistics.metawatchMoveTo,
      &statistics.metawatchMetafileChange,
  };
  for (int i = 0; i < 7; ++i) {
    if ((n.events & kStringifiedMetawatchEventFlags[i].bit) != 0) ++*counters[i];
  }
  ++statistics.metawatchTotal;
  const std::string letters = stringifyEvents(n.events);
  metadataChangesLog_.addEntry(std::to_string(n.inode) + " " + letters + " " + n.changedPath);
  if ((n.flags & kKeepCachesFlag) == 0) {
    // A name made elsewhere may drop nothing that a listing's answer is checked against (a creation
    // reported by the new entry's path, or by a node whose directory entry is a kept-node tombstone):
    // every complete listing goes, the master answers the next absent name.
    {
      std::lock_guard<std::mutex> lock(completeListingsMutex_);
      completeListings_.clear();
      publishListingCounts();
      ++completeListingsOutdated_;
    }
    // Whatever the events asked for and whatever paths came with them, a change of a node changes
    // what every name of it answers.
    if (n.inode != 0) {
      const std::vector<std::string> keys = lookupCache_.dropNode(n.inode);
      if (options_.cacheAcls && (n.events & ~kAclKeepingEvents) != 0) {
        for (const std::string& key : keys) aclCache_.dropEntry(key);
      }
    }
    const bool caseInsensitive = options_.caseInsensitiveLookup;
    if (!n.changedPath.empty()) {
      PathForLookup pfl(n.changedPath, caseInsensitive);
      invalidateSubtreeOnNotification(n.events, pfl.cacheCase());
    } else if (!n.dirPath.empty()) {
      PathForLookup pfl(n.dirPath, caseInsensitive);
      if (options_.dropCacheSubtreeOnExternalChanges) {
        invalidateSubtreeOnNotification(n.events, pfl.cacheCase());
      } else {
        invalidateDirectoryOnNotification(n.events, pfl.cacheCase());
      }
    }
  }
  // Once the caches follow the change: a reader of the log may take it that they do.
  if (!n.changedPath.empty()) {
    QAR_LOG_DEBUG << "Received external change notification for " << n.changedPath << " (" << letters << ")";
  } else {
    QAR_LOG_DEBUG << "Received external change notification in directory " << n.dirPath << " (" << letters << ")";
  }
  dispatcher_.enqueue(std::move(n));
}

void MetadataService::invalidateSubtreeOnNotification(uint16_t events, const std::string& key) {
  if ((events & ~kCreate) != 0) {
    // A subtree drop leaves no tombstone where nothing was cached, and a listing of the parent on
    // its way meanwhile would then put the changed entry's old attributes: the key's own tombstone
    // refuses them.
    lookupCache_.dropEntry(key);
    lookupCache_.dropSubtree(key);
  } else if (events == kCreate) {
    // A creation makes only the "does not exist" answers below the path stale.
    lookupCache_.dropSubtreeWithFilter(
        key, [](const std::string&, const LookupCacheEntry& entry) { return entry.status != kOk; });
  }
  if (options_.cacheAcls && (events & ~kAclKeepingEvents) != 0) aclCache_.dropSubtree(key);
}

void MetadataService::invalidateDirectoryOnNotification(uint16_t events, const std::string& key) {
  if ((events & kNamespaceEvents) != 0) lookupCache_.dropEntry(key);
  if ((events & (kCreate | kDelete)) != 0) {
    const bool created = (events & kCreate) != 0;
    const bool deleted = (events & kDelete) != 0;
    // A direct child's key is the directory's key, a slash (none after the root's) and a name without
    // one; the scan runs under the cache's lock, so it allocates nothing.
    const bool root = key == "/";
    const size_t nameStart = root ? 1 : key.size() + 1;
    lookupCache_.dropSubtreeWithFilter(key, [&](const std::string& childKey, const LookupCacheEntry& entry) {
      if (childKey.size() <= nameStart || (!root && childKey[key.size()] != '/')) return false;
      if (childKey.find('/', nameStart) != std::string::npos) return false;
      return entry.status != kOk ? created : deleted;
    });
  }
}

bool MetadataService::handleFileSizeChangeNotification(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  // The length is the node's, under every name.
  return lookupCache_.dropEntryAndNode(pfl.cacheCase());
}

void MetadataService::subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags) {
  masterClient_.subscribeForChangesInRoot(socket, events, flags);
}

void MetadataService::subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags) {
  masterClient_.subscribeForChanges(inode, events, flags);
  std::lock_guard<std::mutex> lock(changeSubscriptionsMutex_);
  changeSubscriptions_[inode] = ChangeSubscription{events, flags};
}

void MetadataService::unsubscribeFromChanges(uint32_t inode) {
  {
    std::lock_guard<std::mutex> lock(changeSubscriptionsMutex_);
    changeSubscriptions_.erase(inode);
  }
  masterClient_.unsubscribeFromChanges(inode);
}

void MetadataService::regainChangeSubscriptions(Socket& socket) {
  std::map<uint32_t, ChangeSubscription> subscriptions;
  {
    std::lock_guard<std::mutex> lock(changeSubscriptionsMutex_);
    subscriptions = changeSubscriptions_;
  }
  for (const auto& [inode, subscription] : subscriptions) {
    try {
      masterClient_.subscribeForChangesSync(socket, inode, subscription.events, subscription.flags);
    } catch (...) {
      // One refused subscription must not keep the others from being re-sent.
    }
  }
}

ElementEraserGuard<MasterConnection::RoutineList> MetadataService::addPostRegisterRoutine(
    PostRegisterRoutine routine) {
  auto guard = masterClient_.addRoutine(MasterConnection::kPostRegister, std::move(routine));
  guard.enable();
  return guard;
}

void MetadataService::setMetadataChangeHandler(MetadataNotificationsDispatcher::Handler handler) {
  dispatcher_.setHandler(std::move(handler));
}

}  // namespace qar
