// The places of the lock calls that wait, counted per user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/log_rate_limiter.h"

namespace qar {

// Bounds how many lock calls (flock, fcntl F_SETLKW) of one user wait at a time; root's are never
// bounded. A waiting call holds the thread that serves it for as long as it waits, and the mount's
// request loop starts another thread whenever none is idle, so that without a bound one local user
// could make the client hold threads until no thread can be started for anyone. A call takes its
// place before its first wait and gives it back, through Place, when it stops waiting, however it
// stops. A call that finds all of its user's places taken is refused: counted in
// "LockService.waitingCalls.refused" and told in a WARNING naming the uid and the bound, at most
// once every 10 seconds per uid. The warning is written when the caller's RefusalWarning goes, not
// where the call is refused, which is under the caller's own mutex.
//
// Owns the count of taken places per uid (an entry only while one is taken) and the limiter of its
// warnings. Any thread may call it, and a Place may go on any thread; the object must outlive its
// Places and RefusalWarnings. take() throws QarError kTooManyWaitingLockCalls for a refused call,
// std::bad_alloc and std::system_error; tryTake() the last two. Neither a Place's nor a
// RefusalWarning's going throws.
class LockWaitPlaces {
 public:
  // What the client grants each user. Far above what a program that locks files needs, far below
  // the thousands of threads that would exhaust the client's memory mappings.
  static constexpr uint32_t kDefaultPerUser = 256;

  // A taken place, given back when it goes. Root's is none and gives back nothing.
  class Place {
   public:
    Place(Place&& other) noexcept : places_(other.places_), uid_(other.uid_) { other.places_ = nullptr; }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class LockWaitPlaces;
    Place(LockWaitPlaces* places, uint32_t uid) : places_(places), uid_(uid) {}

    LockWaitPlaces* places_;  // null when nothing is to be given back
    uint32_t uid_;
  };

  // Where a refused call's warning waits until the caller has let its mutex go: declared before
  // the lock that take() runs under, it goes after it, and writes the warning then. One call's, on
  // its own thread.
  class RefusalWarning {
   public:
    explicit RefusalWarning(LockWaitPlaces& places) : places_(places) {}
    ~RefusalWarning();
    RefusalWarning(const RefusalWarning&) = delete;
    RefusalWarning& operator=(const RefusalWarning&) = delete;

   private:
    friend class LockWaitPlaces;
    LockWaitPlaces& places_;
    std::optional<uint32_t> refusedUid_;  // set by a refusal
  };

  // `perUser` places for each uid but root's (at least 1); the clock paces the warnings and must
  // outlive the object.
  explicit LockWaitPlaces(uint32_t perUser = kDefaultPerUser, Clock& clock = realClock());
  LockWaitPlaces(const LockWaitPlaces&) = delete;
  LockWaitPlaces& operator=(const LockWaitPlaces&) = delete;

  // A place for a call of `uid` that is about to wait, or the refusal described above, whose
  // warning `warning` writes when it goes.
  Place take(uint32_t uid, RefusalWarning& warning) EXCLUDES(mutex_);
  // A place when one of `uid`'s is free (root's always is), else none: nothing is counted or told.
  std::optional<Place> tryTake(uint32_t uid) EXCLUDES(mutex_);
  // The places `uid`'s calls hold now (0 for root's, which are not counted).
  size_t taken(uint32_t uid) const EXCLUDES(mutex_);
  uint32_t perUser() const { return perUser_; }

 private:
  void giveBack(uint32_t uid) EXCLUDES(mutex_);

  const uint32_t perUser_;
  LogRateLimiter refusalWarnings_;
  mutable Mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> taken_ GUARDED_BY(mutex_);
};

}  // namespace qar
