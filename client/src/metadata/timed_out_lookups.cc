#include "metadata/timed_out_lookups.h"

#include <iterator>

namespace qar {

TimedOutCalls::Allowance TimedOutLookups::allowance(const std::string& path, Clock::TimePoint now) {
  MutexLock lock(mutex_);
  const auto it = paths_.find(path);
  if (it == paths_.end()) return TimedOutCalls::Allowance{requestTimeout_, true};
  const TimedOutCalls::Allowance allowed = it->second.allowance(now, requestTimeout_);
  if (allowed.whole) paths_.erase(it);
  return allowed;
}

void TimedOutLookups::noteTimedOut(const std::string& path, const TimedOutCalls::Allowance& given,
                                   Clock::TimePoint now) {
  MutexLock lock(mutex_);
  // Paths whose run is over are dropped here too, so that those never looked up again do not stay.
  for (auto it = paths_.begin(); it != paths_.end();) {
    it = it->second.allowance(now, requestTimeout_).whole ? paths_.erase(it) : std::next(it);
  }
  paths_[path].noteTimedOut(given, now);
}

void TimedOutLookups::noteAnswered(const std::string& path) {
  MutexLock lock(mutex_);
  paths_.erase(path);
}

size_t TimedOutLookups::size() const {
  MutexLock lock(mutex_);
  return paths_.size();
}

}  // namespace qar
