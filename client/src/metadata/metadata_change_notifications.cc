#include "metadata/metadata_change_notifications.h"

#include <atomic>
#include <utility>

#include "metadata/metadata_service_statistics.h"
#include "qar_common/core/exceptions.h"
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
  const std::pair<MasterConnection::RoutineRole, MasterConnection::Routine> routines[] = {
      {MasterConnection::kPreRegister, [this](Socket&, QarVersion) { beforeRegistration(); }},
      {MasterConnection::kPostRegister, [this](Socket& socket, QarVersion) { regainSubscriptions(socket); }},
      {MasterConnection::kPostReconnect,
       [this](Socket& socket, QarVersion version) { afterReclaim(socket, version); }},
  };
  for (const auto& [role, routine] : routines) {
    auto guard = masterClient_.addRoutine(role, routine);
    guard.enable();
    sessionRoutines_.push_back(std::move(guard));
  }
  masterChangeRoutine_.emplace(masterClient_.addMasterChangeRoutine([this] { afterMasterChange(); }));
  masterChangeRoutine_->enable();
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

void MetadataChangeNotifications::shutdown() {
  sessionRoutines_.clear();
  masterChangeRoutine_.reset();
}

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
  // What an earlier subscription told is no longer being told.
  lookups_.setChangeNoticesSubscribed(false);
  masterClient_.subscribeForChangesInRoot(socket, events, flags);
  {
    MutexLock lock(subscriptionsMutex_);
    rootSubscription_ = Subscription{events, flags};
  }
  lookups_.setChangeNoticesSubscribed(true);
}

void MetadataChangeNotifications::beforeRegistration() {
  // A new session holds no subscription until the root's is taken again, which a master too old for
  // notices, or one refusing it, never gives: until then nothing tells of names made elsewhere, and
  // no listing may answer for them.
  lookups_.setChangeNoticesSubscribed(false);
  MutexLock lock(subscriptionsMutex_);
  rootSubscription_.reset();
}

void MetadataChangeNotifications::afterReclaim(Socket& socket, QarVersion version) {
  // The master that took the session back may be another one (a failover), which need not know the
  // root's subscription, and what was sent while the link was down is lost: the subscription is
  // taken again, which drops every listing taken before.
  std::optional<Subscription> root;
  {
    MutexLock lock(subscriptionsMutex_);
    root = rootSubscription_;
  }
  lookups_.setChangeNoticesSubscribed(false);
  if (!root || version < kFirstVersionWithMetadataChangeNotifications) return;
  try {
    subscribeInRoot(socket, root->events, root->flags);
  } catch (const Exception& e) {
    // The session stands; its listings answer no absent name.
    QAR_LOG_WARNING << "Metadata change notifications could not be requested again after the session was "
                       "reclaimed: "
                    << e.what();
  }
}

void MetadataChangeNotifications::afterMasterChange() {
  // What the master had not pushed when the link went, or when another server took over, never
  // comes: every cached answer a notice would have dropped goes, as for a change of the whole tree.
  uint16_t everyEvent = 0;
  for (const StringifiedMetawatchEventFlag& flag : kStringifiedMetawatchEventFlags) everyEvent |= flag.bit;
  lookups_.applyChangeNotice(0, everyEvent, "/", "");
  QAR_LOG_DEBUG << "Dropped the cached metadata that notices keep fresh: notices of the master may have been lost";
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
