#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "master/master_connection_options.h"
#include "master/master_connector.h"
#include "master/master_session_registry.h"
#include "master/master_session_state.h"
#include "master/pending_reply.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timer.h"
#include "qar_common/service_thread.h"

namespace qar {

// The dispatcher of a master session: one thread that drives every link through one poll loop,
// matches replies to the requests waiting on the records and hands them over, runs the handlers of
// unsolicited packets, sends the periodic packets and the session refresh, asks the advertiser for
// the topology while no master is linked, and fails over the links that broke. It makes the first
// session itself when the owner delayed it.
//
// Owns its thread and what only that thread touches (the replies of a round, its scratch). start()
// and stop() are for the owner, once each; the rest runs on the dispatcher's thread. Works on the
// session's shared state under its main mutex, after the registry's routines lock. start() throws
// std::system_error when the thread cannot start; nothing else throws: a failed round is logged and
// followed by a pause (see MasterConnectionTiming).
class MasterDispatcher {
 public:
  using ConnectionRecord = MasterConnectionRecord;

  // Every reference must outlive the object.
  MasterDispatcher(MasterSessionState& state, const MasterConnectionOptions& options, MasterSessionRegistry& registry,
                   MasterConnector& connector);
  MasterDispatcher(const MasterDispatcher&) = delete;
  MasterDispatcher& operator=(const MasterDispatcher&) = delete;

  // Starts the thread: rounds until shutdown is requested in the shared state.
  void start();
  // Joins the thread; shutdown must be requested in the shared state first.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  using ReplyBatch = std::vector<std::pair<std::shared_ptr<PendingReply>, NetworkPacket>>;

  void threadFunc();
  // The dispatcher's steps take the std::unique_lock of their mutexes, which they release and take
  // again in mid-step (around joins and handlers) out of the analysis' sight: no guarded member is
  // touched while it is released.
  void round(std::unique_lock<std::mutex>& routinesLock, std::unique_lock<std::mutex>& lock)
      REQUIRES(registry_.routinesMutex(), state_.mutex);
  void handleRecordEvents(ConnectionRecord& record, std::unique_lock<std::mutex>& lock) REQUIRES(state_.mutex);
  // Runs the registry's master-change routines once after the master changed, with the main mutex
  // released as for a handler.
  void runMasterChangeRoutinesIfDue(std::unique_lock<std::mutex>& lock)
      REQUIRES(registry_.routinesMutex(), state_.mutex);
  void refreshSessionIfNeeded() REQUIRES(state_.mutex);
  void sendPeriodicPackets() REQUIRES(registry_.routinesMutex(), state_.mutex);
  void handleLinkFailure(const MultiplexableException& e) REQUIRES(state_.mutex);
  void handlePollFailure(const Exception& e) REQUIRES(state_.mutex);
  // Fills the pending replies matched this round, with the mutex released so that waking callers
  // do not queue up behind the dispatcher. Returns with the lock released.
  void deliverReplies(std::unique_lock<std::mutex>& lock) REQUIRES(state_.mutex);

  MasterSessionState& state_;
  const MasterConnectionOptions& options_;
  MasterSessionRegistry& registry_;
  MasterConnector& connector_;
  // How long since the advertiser was last asked for the topology while no master was linked.
  Timer topologyRequestTimer_;
  // Replies matched to their requests during a round.
  ReplyBatch repliesToDeliver_;
  // The keys of the metadata records at the start of a round.
  std::vector<std::string> roundUuids_;
  // Whether a link's watch is off its socket and due for another review (or a round failed before
  // it could review them all).
  bool watchReviewDue_ = false;
  // The packet being picked from a link.
  NetworkPacket packet_;
  // The batch being handed over, with the mutex released.
  ReplyBatch repliesInDelivery_;
  // Wakes the callers of that batch together.
  ReplyWakeBatch deliveryWakes_;
  // Runs threadFunc again after it failed, a pause later; the last member, so that it stops first.
  ServiceThread thread_;
};

}  // namespace qar
