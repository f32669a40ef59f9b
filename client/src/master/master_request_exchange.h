#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "master/master_connection_options.h"
#include "master/master_exceptions.h"
#include "master/master_session_state.h"
#include "master/pending_reply.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/log_rate_limiter.h"
#include "transport/qar_async_connection.h"

namespace qar {

// The time one call may take from its start on the clock: a call that first waits for the session
// and then sends its request spends one request-timeout on both together, not one on each.
struct MasterCallTime {
  Clock::TimePoint start;
  Clock::TimePoint deadline;
};

// The request path of a MasterConnection: sends one request to the current master and waits for
// its reply, within one call's time, retrying by the rules written at
// MasterConnection::sendAndReceiveResponse. Each attempt stamps a fresh message id, waits for a
// master link, queues the request and its reply slot on that link, and waits for the reply, which
// the dispatcher (or, on a steady clock, a caller that reads the link) hands over. Making links,
// the dispatcher and the session are other parts'; the exchange works on the session's shared
// records under its main mutex (see the folder's README).
//
// Owns the wake word the reply slots sleep on, the message-id counter and the limiter of its retry
// warnings; made and owned by the connection, whose records hold reply slots that use the word, so
// it must outlive them. Any thread, many at once; each call blocks only its own thread. Throws what
// MasterConnection::sendAndReceiveResponse says.
class MasterRequestExchange {
 public:
  using CallTime = MasterCallTime;

  // Attempts of one request (the first and the retries).
  static constexpr int kResendAttemptCount = 10;

  // Both must outlive the object; the records' reply slots must not (see above).
  MasterRequestExchange(MasterSessionState& state, const MasterConnectionOptions& options);
  MasterRequestExchange(const MasterRequestExchange&) = delete;
  MasterRequestExchange& operator=(const MasterRequestExchange&) = delete;

  std::pair<NetworkPacket, std::string> sendAndReceiveResponse(NetworkPacket request, uint32_t expectedType,
                                                               const CallTime& call)
      EXCLUDES(state_.mutex);

  // Throws QarError with the status of an error reply (whatever `expectedType` is), or
  // MasterConnectionException for a reply of another type than `expectedType` (0 takes any type).
  // `typeText` names the request's type in the message.
  static void checkReply(const NetworkPacket& packet, uint32_t messageId, uint32_t expectedType,
                         const std::string& typeText);
  // The failure of a call whose every attempt failed, the last with `cause`.
  static MasterConnectionException allAttemptsFailed(const std::string& typeText, const Exception& cause);
  static MasterConnectionException allAttemptsFailed(const std::string& typeText, QarStatus status);

 private:
  using ConnectionRecord = MasterConnectionRecord;
  using LinkStep = MasterLinkStep;

  // One attempt of a request: where it was queued and what waits for its reply.
  struct Attempt {
    uint32_t messageId = 0;
    // Whether it reached a link's pending requests: only then may its failure condemn the link.
    bool queued = false;
    std::string uuid;
    // Which link of the record the attempt went out on: a failure may only condemn that link.
    int32_t link = -1;
    std::shared_ptr<PendingReply> reply;
    std::shared_ptr<QarAsyncConnection> connection;
    bool callerReads = false;
    // Whether the wait for its reply ran out of the call's time.
    bool replyTimedOut = false;
    std::optional<WatchStats::Watch::ScopedIncrement> pending;
  };

  // Waits until the master is connected, within `call`; the connection's mutex held (released
  // while it waits).
  void waitForMaster(UniqueMutexLock& lock, const CallTime& call, const std::string& typeText)
      REQUIRES(state_.mutex);
  // Stamps a fresh message id, waits for the master and queues the request on its link, filling
  // `attempt`. Throws before anything is queued for shutdown, a lost master or a deadline passed.
  void queueAttempt(NetworkPacket& request, uint32_t expectedId, const CallTime& call, const std::string& typeText,
                    Attempt& attempt) EXCLUDES(state_.mutex);
  // Waits for the reply of a queued attempt (reading the link when reading comes to this caller).
  NetworkPacket awaitReply(Attempt& attempt, Clock::TimePoint deadline, const std::string& typeText);
  // Whether the failure of a queued attempt condemns its link: not a reply wait that ran out of a
  // call given less than one request-timeout, which says nothing about the master; its entry stays
  // and absorbs the reply should it come.
  bool failureCondemnsLink(const Attempt& attempt, const CallTime& call) const;
  // Whether a status answer may be retried before `deadline`; a "not master" answer of the master
  // makes the next attempt wait for the next one.
  bool shouldRetryAfterStatus(const QarError& e, const std::string& uuid, Clock::TimePoint deadline)
      EXCLUDES(state_.mutex);
  // Whether the call has no time left for another attempt: its deadline passed or shutdown began.
  bool outOfTime(Clock::TimePoint deadline) const;
  // The calling thread reads `link` (record `uuid`, link number `linkNumber`) itself until `reply`
  // is filled, `deadline` passes, or a packet comes that only the dispatcher may handle (an
  // unsolicited one, or one no request waits for); replies of other requests that it reads on the
  // way are handed to their callers. Ends with finishReading(). A failure of the link marks the
  // record faulty for the dispatcher, which fails the requests on it. Throws nothing.
  void receiveAsCaller(QarAsyncConnection& link, const std::string& uuid, int32_t linkNumber, PendingReply& reply,
                       Clock::TimePoint deadline) EXCLUDES(state_.mutex);
  // The caller reading `link` (record `uuid`) is done with it: reading passes on to another caller
  // that waits for a reply on the link, unless packets for the dispatcher wait (`leftForDispatcher`),
  // the link is no longer the record's active one, or no such caller takes it; then it goes back to
  // the dispatcher, which then watches the link at once if replies are still owed on it. A caller
  // turned away from reading after the look for the next reader is looked for again. `own` is the
  // reader's reply, which is never offered reading. Throws nothing.
  void finishReading(QarAsyncConnection& link, const std::string& uuid, const PendingReply* own,
                     bool leftForDispatcher) EXCLUDES(state_.mutex);
  // Marks the record's link faulty when it is still link `linkNumber` and active.
  void markLinkFaulty(const std::string& uuid, int32_t linkNumber) REQUIRES(state_.mutex);

  MasterSessionState& state_;
  const MasterConnectionOptions& options_;
  Clock& clock_;
  // Whether callers read their replies themselves: only where a reply wait is a real-time wait, since
  // a caller's wait on the socket cannot follow a test's manual clock.
  const bool callersRead_;
  uint32_t messageIdCounter_ GUARDED_BY(state_.mutex) = 1;
  // The word every caller's reply wait sleeps on, so that replies handed out together wake their
  // callers with one system call.
  ReplyWakeGroup replyWakes_;
  // Every call waiting on a silent master fails its attempts alike, each with the same line.
  LogRateLimiter retryWarnings_;
};

}  // namespace qar
