/*
 * Creates the process-wide registry and guards its two maps with one mutex. A static reference
 * forces construction before main; if another file's static initialiser calls getInstance() first,
 * the function-local static is built at that moment instead.
 */
#include "qar_common/core/usage_stats.h"

#include <string_view>

namespace qar {

namespace {

constexpr std::string_view kInstanceCounterPrefix = "objects.";

// Creates the registry during static initialisation.
[[maybe_unused]] UsageStats& gUsageStatsAtStartup = UsageStats::getInstance();

}  // namespace

UsageStats& UsageStats::getInstance() {
  // Never destroyed: counted objects with static storage may die after any other static.
  static UsageStats* instance = new UsageStats();
  return *instance;
}

UsageStats::UsageStats() {
  counters_.max_load_factor(1.0);
  callbacks_.max_load_factor(1.0);
}

UsageStats::Counter& UsageStats::registerCounter(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing name yields its counter with the value intact. unordered_map keeps elements in
  // place during a rehash, so earlier references survive later insertions.
  return counters_.try_emplace(name, 0).first->second;
}

void UsageStats::registerCallback(const std::string& name, Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback) {
    callbacks_[name] = std::move(callback);
  } else {
    callbacks_.erase(name);
  }
}

std::map<std::string, unsigned long long> UsageStats::getMap() {
  std::map<std::string, unsigned long long> result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, counter] : counters_) {
    result.emplace(name, counter.load());
  }
  for (const auto& [name, callback] : callbacks_) {
    // Runs after the counter loop, so the assignment overwrites a counter of the same name.
    result[name] = callback();
  }
  return result;
}

void UsageStats::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, counter] : counters_) {
    if (!std::string_view(name).starts_with(kInstanceCounterPrefix)) {
      counter.store(0);
    }
  }
}

}  // namespace qar
