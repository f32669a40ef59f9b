/*
 * Counts waiting lock calls per uid in one map under mutex_. tryTake raises a count and hands out
 * a Place, whose destructor lowers it again through giveBack. take builds on tryTake: when no
 * place is free, it counts the refusal, notes the uid in the caller's RefusalWarning and throws;
 * that object's destructor logs later.
 */
#include "locks/lock_wait_places.h"

#include <algorithm>
#include <string>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

// Registered during static initialisation, so that the statistics file shows it from the start.
UsageStats::Counter& gRefusals = UsageStats::getInstance().registerCounter("LockService.waitingCalls.refused");

}  // namespace

// A move nulls the source's places_, so one taken place is given back once.
LockWaitPlaces::Place::~Place() {
  if (places_ != nullptr) places_->giveBack(uid_);
}

// Usually runs while take's QarError unwinds, when a second escaping exception would terminate the
// process.
LockWaitPlaces::RefusalWarning::~RefusalWarning() {
  if (!refusedUid_) return;
  try {
    places_.refusalWarnings_.warn("Refused a lock call of uid " + std::to_string(*refusedUid_) + " with ENOLCK: " +
                                  std::to_string(places_.perUser_) +
                                  " calls of that user already wait for locks, the most a user other than root may "
                                  "have waiting");
  } catch (...) {
    // Only memory can run out here: the refusal is counted, and the call fails with its own status.
  }
}

// A perUser of 0 becomes 1, which tryTake relies on.
LockWaitPlaces::LockWaitPlaces(uint32_t perUser, Clock& clock)
    : perUser_(std::max<uint32_t>(perUser, 1)), refusalWarnings_(LogRateLimiter::kDefaultInterval, clock) {}

LockWaitPlaces::Place LockWaitPlaces::take(uint32_t uid, RefusalWarning& warning) {
  std::optional<Place> place = tryTake(uid);
  if (place) return std::move(*place);
  ++gRefusals;
  warning.refusedUid_ = uid;
  throw QarError(QarStatus::kTooManyWaitingLockCalls);
}

// With perUser_ 2, counts 0 and 1 pass and 2 is refused. A newly inserted 0 always passes, so
// refusals leave no empty entry.
std::optional<LockWaitPlaces::Place> LockWaitPlaces::tryTake(uint32_t uid) {
  if (uid == 0) return Place(nullptr, uid);
  MutexLock lock(mutex_);
  uint32_t& taken = taken_[uid];
  if (taken >= perUser_) return std::nullopt;
  ++taken;
  return Place(this, uid);
}

size_t LockWaitPlaces::taken(uint32_t uid) const {
  MutexLock lock(mutex_);
  const auto it = taken_.find(uid);
  return it == taken_.end() ? 0 : it->second;
}

void LockWaitPlaces::giveBack(uint32_t uid) {
  MutexLock lock(mutex_);
  const auto it = taken_.find(uid);
  if (it == taken_.end()) return;
  if (--it->second == 0) taken_.erase(it);
}

}  // namespace qar
