#include "metadata/timed_out_lookups.h"

#include <iterator>

namespace qar {

TimedOutCalls::Allowance TimedOutLookups::allowance(const std::string& path, Clock::TimePoint now) {
  const TimedOutCalls::Allowance whole{requestTimeout_, true};
  if (held_.load(std::memory_order_acquire) == 0) return whole;
  MutexLock lock(mutex_);
  const auto it = paths_.find(path);
  if (it == paths_.end()) return whole;
  const TimedOutCalls::Allowance allowed = it->second.calls.allowance(now, requestTimeout_);
  if (allowed.whole) {
    paths_.erase(it);
    countPaths();
  }
  return allowed;
}

void TimedOutLookups::noteTimedOut(const std::string& path, const TimedOutCalls::Allowance& given,
                                   Clock::TimePoint now, std::optional<uint64_t> markWithoutSession) {
  MutexLock lock(mutex_);
  // Paths whose run is over are dropped here too, so that those never looked up again do not stay.
  for (auto it = paths_.begin(); it != paths_.end();) {
    it = it->second.calls.allowance(now, requestTimeout_).whole ? paths_.erase(it) : std::next(it);
  }
  Run& run = paths_[path];
  run.calls.noteTimedOut(given, now);
  // The call with the whole time ends the session it waited on, so its end tells nothing of
  // whether a short try can find one.
  run.markWithoutSession = given.whole ? std::nullopt : markWithoutSession;
  countPaths();
}

void TimedOutLookups::noteAnswered(const std::string& path) {
  if (held_.load(std::memory_order_acquire) == 0) return;
  MutexLock lock(mutex_);
  paths_.erase(path);
  countPaths();
}

std::optional<uint64_t> TimedOutLookups::markOfTryWithoutSession(const std::string& path,
                                                                 Clock::TimePoint now) const {
  if (held_.load(std::memory_order_acquire) == 0) return std::nullopt;
  MutexLock lock(mutex_);
  const auto it = paths_.find(path);
  if (it == paths_.end() || it->second.calls.allowance(now, requestTimeout_).whole) return std::nullopt;
  return it->second.markWithoutSession;
}

size_t TimedOutLookups::size() const {
  MutexLock lock(mutex_);
  return paths_.size();
}

}  // namespace qar
