#include "metadata/metadata_change_notifications.h"

#include <atomic>
#include <utility>

#include "metadata/metadata_service_statistics.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/status_reply.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

constexpr uint32_t kMetadataChangedPacketType = matocl::metadataChanged::kType;
constexpr uint32_t kKeepCachesFlag = 0x1;

}  // namespace

std::atomic<bool> MetadataChangeNotifications::unknownVersionReported_{false};

const StringifiedMetawatchEventFlag kStringifiedMetawatchEventFlags[7] = {
    {MetadataChangeEvents::kCreate, "C"},
    {MetadataChangeEvents::kDelete, "D"},
    {MetadataChangeEvents::kPermChange, "P"},
    {MetadataChangeEvents::kLengthChange, "L"},
    {MetadataChangeEvents::kMoveFrom, "MF"},
    {MetadataChangeEvents::kMoveTo, "MT"},
    {MetadataChangeEvents::kMetafileChange, "W"},
};

MetadataChangeNotifications::MetadataChangeNotifications(const MetadataServiceOptions& options,
                                                         MetadataLookups& lookups, MasterClient& masterClient,
                                                         Oplog<char>& metadataChangesLog, Clock& clock)
    : options_(options),
      lookups_(lookups),
      masterClient_(masterClient),
      metadataChangesLog_(metadataChangesLog),
      dispatcher_(options.metawatchRepeatDelay, clock) {
  auto guard = masterClient_.addRoutine(MasterConnection::kPostRegister,
                                        [this](Socket& socket, QarVersion) { regainSubscriptions(socket); });
  guard.enable();
  postRegisterRoutines_.push_back(std::move(guard));
  masterClient_.registerSpecialPacket(kMetadataChangedPacketType, [this](const NetworkPacket& packet,
                                                                         const std::string&) {
    handlePacket(packet);
  });
}

MetadataChangeNotifications::~MetadataChangeNotifications() {
  // The session runs packet handlers under its handler lock, so once this returns no notification is
  // being applied to this object and none will be.
  masterClient_.registerSpecialPacket(kMetadataChangedPacketType, [](const NetworkPacket&, const std::string&) {});
}

void MetadataChangeNotifications::shutdown() { postRegisterRoutines_.clear(); }

std::string MetadataChangeNotifications::stringifyEvents(uint16_t events) {
  std::string letters;
  for (const StringifiedMetawatchEventFlag& flag : kStringifiedMetawatchEventFlags) {
    if ((events & flag.bit) != 0) letters += flag.letters;
  }
  return letters;
}

void MetadataChangeNotifications::handlePacket(const NetworkPacket& packet) {
  const uint32_t version = packetVersion(packet);
  if (version > matocl::metadataChanged::kNewestVersion) {
    if (!unknownVersionReported_.exchange(true)) {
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
  handle(std::move(notification));
}

void MetadataChangeNotifications::count(uint16_t events) {
  MetadataServiceStatistics& statistics = gMetadataServiceStatistics;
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
    if ((events & kStringifiedMetawatchEventFlags[i].bit) != 0) ++*counters[i];
  }
  ++statistics.metawatchTotal;
}

void MetadataChangeNotifications::handle(Notification n) {
  if (options_.decomposePaths) {
    normalizeInPlace(n.changedPath, Utf8NormalForm::kNfd);
    normalizeInPlace(n.dirPath, Utf8NormalForm::kNfd);
  }
  count(n.events);
  const std::string letters = stringifyEvents(n.events);
  metadataChangesLog_.addEntry(std::to_string(n.inode) + " " + letters + " " + n.changedPath);
  if ((n.flags & kKeepCachesFlag) == 0) lookups_.applyChangeNotice(n.inode, n.events, n.changedPath, n.dirPath);
  // Once the caches follow the change: a reader of the log may take it that they do.
  if (!n.changedPath.empty()) {
    QAR_LOG_DEBUG << "Received external change notification for " << n.changedPath << " (" << letters << ")";
  } else {
    QAR_LOG_DEBUG << "Received external change notification in directory " << n.dirPath << " (" << letters << ")";
  }
  dispatcher_.enqueue(std::move(n));
}

void MetadataChangeNotifications::subscribeInRoot(Socket& socket, uint16_t events, uint16_t flags) {
  // A new registration: what the old session's subscription told is no longer being told.
  lookups_.setChangeNoticesSubscribed(false);
  masterClient_.subscribeForChangesInRoot(socket, events, flags);
  lookups_.setChangeNoticesSubscribed(true);
}

void MetadataChangeNotifications::subscribe(uint32_t inode, uint16_t events, uint16_t flags) {
  masterClient_.subscribeForChanges(inode, events, flags);
  MutexLock lock(subscriptionsMutex_);
  subscriptions_[inode] = Subscription{events, flags};
}

void MetadataChangeNotifications::unsubscribe(uint32_t inode) {
  {
    MutexLock lock(subscriptionsMutex_);
    subscriptions_.erase(inode);
  }
  masterClient_.unsubscribeFromChanges(inode);
}

void MetadataChangeNotifications::regainSubscriptions(Socket& socket) {
  std::map<uint32_t, Subscription> subscriptions;
  {
    MutexLock lock(subscriptionsMutex_);
    subscriptions = subscriptions_;
  }
  for (const auto& [inode, subscription] : subscriptions) {
    try {
      masterClient_.subscribeForChangesSync(socket, inode, subscription.events, subscription.flags);
    } catch (...) {
      // One refused subscription must not keep the others from being re-sent.
    }
  }
}

ElementEraserGuard<MasterConnection::RoutineList> MetadataChangeNotifications::addPostRegisterRoutine(
    PostRegisterRoutine routine) {
  auto guard = masterClient_.addRoutine(MasterConnection::kPostRegister, std::move(routine));
  guard.enable();
  return guard;
}

void MetadataChangeNotifications::setHandler(MetadataNotificationsDispatcher::Handler handler) {
  dispatcher_.setHandler(std::move(handler));
}

}  // namespace qar
