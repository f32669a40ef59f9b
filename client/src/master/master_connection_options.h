#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "config/option_defaults.h"
#include "master/master_login.h"
#include "qar_common/core/clock.h"
#include "qar_common/log_rate_limiter.h"
#include "transport/apr_socket.h"

namespace qar {

// What a master session is made with: its durations, its clock, the server asked first, the login
// and the sockets. Plain values; each part of the session reads the one copy its MasterConnection
// keeps, from any thread, and nothing here throws.

// The durations the session runs on. The defaults are the product's; tests pass shorter ones in
// the options (each object copies them at construction).
struct MasterConnectionTiming {
  std::chrono::milliseconds socketPollTimeout{100};
  std::chrono::milliseconds heartbeatSendInterval{2000};
  std::chrono::milliseconds heartbeatReceiveMaxInterval{10000};
  std::chrono::milliseconds reconnectIntervalStep{100};
  std::chrono::milliseconds reconnectMaxInterval{2000};
  std::chrono::milliseconds reconnectProlongedInterval{60000};
  std::chrono::milliseconds healthyConnectionLifespan{3000};
  std::chrono::milliseconds connectionRetentionTime{10000};
  std::chrono::milliseconds topologyRequestInterval{2000};
  std::chrono::milliseconds firstSessionBackoffDelay{500};
  std::chrono::milliseconds dispatcherErrorPause{1000};
  // While callers read a link themselves, its watch may be off the socket (see
  // QarAsyncConnection::reviewReceiveWatch): the dispatcher then polls at most this long, so that
  // what the master sends unasked on a link the callers left (a notice after a burst of requests)
  // waits at most about twice this, well within the dispatcher's poll time-out; a reply still owed
  // never waits for it, as the last reader puts the watch back or hands reading on.
  std::chrono::milliseconds linkWatchReviewInterval{5};
  // A request retried after a fault of its link warns once per this for each text, however many
  // calls meet the fault.
  std::chrono::milliseconds retryWarningInterval{LogRateLimiter::kDefaultInterval};
};

// A uniform random integer in [low, high]; the first session's back-off draws its growth factor
// with it.
using MasterRandomRange = std::function<int(int low, int high)>;

// Steps of the request path and the dispatcher that a test may learn of, or hold a thread in, to
// place other threads between them (see MasterConnectionOptions::linkStepHook).
enum class MasterLinkStep : uint8_t {
  // A caller's request was written, or queued for the dispatcher or a caller holding writes.
  kRequestSent = 0,
  // A caller that reads a link handed replies of other callers out, and still holds the writes
  // of the callers it woke.
  kRepliesHandedOut = 1,
  // A caller that reads a link is about to wait for data on it.
  kCallerWaitsForData = 2,
  // A caller done with reading found nobody to hand it on to, and is about to give it back.
  kReaderFoundNoneToHandOn = 3,
  // ... and has given it back.
  kReadingGivenBack = 4,
  // The dispatcher found the receive watch of an active link off its socket, before its review.
  kWatchFoundOff = 5,
  // A caller's attempt failed with its link, and the call goes on to its next attempt.
  kAttemptFailed = 6,
};

struct MasterConnectionOptions {
  MasterConnectionTiming timing;
  // Must outlive the object.
  Clock* clock = &realClock();
  // rndRanged when empty.
  MasterRandomRange random;
  // The server asked first: the topology advertiser, or the master of a cluster without HA.
  std::string host;
  uint16_t port = option_defaults::kPort.count<uint16_t>();
  // Who registers and how; its time-outs bound every master connect (and the first session) and
  // every request.
  MasterLogin::Options login;
  // The first session is made from the dispatcher thread, after initialize() returned.
  bool delayedInit = option_defaults::kDelayedInit.yes();
  // A session that can be neither reclaimed nor registered anew is tried again after the
  // prolonged interval instead of unmounting.
  bool keepRetryingAuth = option_defaults::kKeepRetryingAuth.yes();
  // What every socket to a master connects with.
  AprSocket::Options socket;
  // Runs on the thread that takes each step, without the main mutex; the dispatcher's step still
  // holds the lock of its routines, and, only when a hook is set, lets go of the main mutex in
  // mid-round to take it. Tests wait for steps in it or hold the thread there for a while (it must
  // return, and must not call the object). Empty in the product.
  std::function<void(MasterLinkStep)> linkStepHook;
};

// Tells the hook of `options` that the calling thread takes `step`; nothing when no hook is set.
inline void reachLinkStep(const MasterConnectionOptions& options, MasterLinkStep step) {
  if (options.linkStepHook) options.linkStepHook(step);
}

}  // namespace qar
