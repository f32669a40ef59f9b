#include "qar_common/log_rate_limiter.h"

#include <utility>

#include "qar_common/core/logging.h"

namespace qar {

LogRateLimiter::LogRateLimiter(std::chrono::nanoseconds interval, Clock& clock, size_t maxKeys,
                               size_t maxLinesPerInterval)
    : interval_(interval), clock_(clock), maxKeys_(maxKeys), maxLinesPerInterval_(maxLinesPerInterval) {}

std::optional<uint64_t> LogRateLimiter::admit(const std::string& key) {
  const Clock::TimePoint now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end() && now - found->second.lastWritten < interval_) {
    ++found->second.suppressed;
    return std::nullopt;
  }
  // Due, or new: it goes through if the interval's budget allows. A line the budget holds back is
  // counted apart and leaves its key as it was (a new key is not kept), so that a text that never
  // comes again neither loses the count nor takes a place in the table.
  if (!takeFromBudgetLocked(now)) {
    ++othersSuppressed_;
    return std::nullopt;
  }
  if (found != entries_.end()) {
    const uint64_t suppressed = found->second.suppressed;
    found->second = Entry{now, 0};
    return suppressed;
  }
  if (entries_.size() >= maxKeys_) dropQuietKeysLocked(now);
  if (entries_.size() < maxKeys_) entries_.emplace(key, Entry{now, 0});
  return 0;
}

bool LogRateLimiter::takeFromBudgetLocked(Clock::TimePoint now) {
  // Intervals counted from a first line would let a full budget at the end of one and another at
  // the start of the next through within moments of each other.
  while (!budgetTaken_.empty() && now - budgetTaken_.front() >= interval_) budgetTaken_.pop_front();
  if (budgetTaken_.size() >= maxLinesPerInterval_) return false;
  budgetTaken_.push_back(now);
  return true;
}

std::string LogRateLimiter::takeOthersNote() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t others = std::exchange(othersSuppressed_, 0);
  return suppressedNote(others, "other");
}

void LogRateLimiter::warn(const std::string& line) { write(LogSeverity::kWarning, line, line); }

void LogRateLimiter::warn(const std::string& key, const std::string& line) {
  write(LogSeverity::kWarning, key, line);
}

void LogRateLimiter::write(int severity, const std::string& key, const std::string& line) {
  if (const std::optional<uint64_t> suppressed = admit(key)) {
    QAR_LOG(severity) << line << suppressedNote(*suppressed, key == line ? "identical" : "similar")
                      << takeOthersNote();
  }
}

std::string LogRateLimiter::similarKey(const std::string& line) {
  std::string key;
  key.reserve(line.size());
  for (const char c : line) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      key += c;
    } else if (key.empty() || key.back() != '#') {
      key += '#';
    }
  }
  return key;
}

std::string LogRateLimiter::suppressedNote(uint64_t suppressed, const char* kind) {
  if (suppressed == 0) return "";
  return " (" + std::to_string(suppressed) + " " + kind + " messages suppressed)";
}

void LogRateLimiter::dropQuietKeysLocked(Clock::TimePoint now) {
  // Such a key would let its next line through anyway, and it has no count to carry.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool quiet = it->second.suppressed == 0 && now - it->second.lastWritten >= interval_;
    it = quiet ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace qar
