// The master's metadata-change notifications: the subscriptions that ask for them, and what each one
// does to the caches, the counters and the metadata-change log before it is handed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "diagnostics/oplog.h"
#include "master/master_client.h"
#include "metadata/metadata_lookups.h"
#include "metadata/metadata_notifications_dispatcher.h"
#include "metadata/metadata_service_options.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/element_eraser_guard.h"
#include "transport/socket.h"

namespace qar {

// One event bit of a change notification with its letter in the metadata-change log.
struct StringifiedMetawatchEventFlag {
  uint16_t bit;
  const char* letters;
};
// The seven event bits in their order: C, D, P, L, MF, MT, W.
extern const StringifiedMetawatchEventFlag kStringifiedMetawatchEventFlags[7];

// Receives packet 4558 on the master session's reading thread, applies each notification to the
// caches of MetadataLookups, counts and logs it, and hands it to the dispatcher, whose thread runs
// the consumer installed with setHandler. Records the change subscriptions and re-sends them on every
// new master connection.
//
// Owns the subscriptions, the dispatcher with its thread and its session routines; holds references
// to the options, the lookups, the master client and the metadata-change log, which must outlive it.
// The constructor registers the packet handler and the session routines: before a registration the
// listings learn that notices stopped, after it the recorded subscriptions are sent again, a
// reclaimed session takes the root's subscription again, and after a reclaim or a change of master
// what notices keep fresh is dropped, since the notices the master had not pushed never come; the destructor silences the handler first, and must not run on
// the master session's thread or the dispatcher's. Any other method may be called from any thread, many at once.
//
// A 4558 of a version other than 0 to 3 is dropped with one WARNING per process and never throws (a
// throw would drop the master link); malformed packets of versions 0 to 3 throw.
class MetadataChangeNotifications {
 public:
  using Notification = MetadataNotificationsDispatcher::Notification;
  using PostRegisterRoutine = std::function<void(Socket&, QarVersion)>;

  MetadataChangeNotifications(const MetadataServiceOptions& options, MetadataLookups& lookups,
                              MasterClient& masterClient, Oplog<char>& metadataChangesLog, Clock& clock);
  ~MetadataChangeNotifications();
  MetadataChangeNotifications(const MetadataChangeNotifications&) = delete;
  MetadataChangeNotifications& operator=(const MetadataChangeNotifications&) = delete;

  // Unregisters the session routines; harmless twice.
  void shutdown();

  // Takes the root's subscription for the session being registered; recorded, so that a reclaimed
  // session takes it again.
  void subscribeInRoot(Socket& socket, uint16_t events, uint16_t flags) EXCLUDES(subscriptionsMutex_);
  void subscribe(uint32_t inode, uint16_t events, uint16_t flags) EXCLUDES(subscriptionsMutex_);
  void unsubscribe(uint32_t inode) EXCLUDES(subscriptionsMutex_);
  void regainSubscriptions(Socket& socket) EXCLUDES(subscriptionsMutex_);
  ElementEraserGuard<MasterConnection::RoutineList> addPostRegisterRoutine(PostRegisterRoutine routine);
  void setHandler(MetadataNotificationsDispatcher::Handler handler);
  void handle(Notification notification);

  // The letters of the set event bits, in table order, without separators.
  static std::string stringifyEvents(uint16_t events);

 private:
  // Tests report an unknown version afresh.
  friend class MetadataChangeNotificationsTestPeer;

  struct Subscription {
    uint16_t events = 0;
    uint16_t flags = 0;
  };

  void handlePacket(const NetworkPacket& packet);
  // Session routines: before a registration, after a reclaim, and at a change of master or after a
  // reclaim (the master dispatcher's thread or the connecting one). The last drops only this
  // client's caches: the kernel's entries and attributes last until its own time-outs.
  void beforeRegistration() EXCLUDES(subscriptionsMutex_);
  void afterReclaim(Socket& socket, QarVersion version) EXCLUDES(subscriptionsMutex_);
  void afterMasterChange();
  static void count(uint16_t events);

  // A version this client cannot read is reported once per process: the master repeats it with every
  // change, and the link must not be dropped for it.
  static std::atomic<bool> unknownVersionReported_;

  const MetadataServiceOptions& options_;
  MetadataLookups& lookups_;
  MasterClient& masterClient_;
  Oplog<char>& metadataChangesLog_;
  Mutex subscriptionsMutex_;
  std::map<uint32_t, Subscription> subscriptions_ GUARDED_BY(subscriptionsMutex_);
  // The root's, as the current session took it; none before it did.
  std::optional<Subscription> rootSubscription_ GUARDED_BY(subscriptionsMutex_);
  MetadataNotificationsDispatcher dispatcher_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> sessionRoutines_;
  std::optional<ElementEraserGuard<MasterConnection::MasterChangeRoutineList>> masterChangeRoutine_;
};

}  // namespace qar
