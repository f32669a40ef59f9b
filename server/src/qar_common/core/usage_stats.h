#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qar {

// UsageStats is the process-wide registry of named 64-bit counters and of named callbacks that
// produce a value when a snapshot is taken. It owns the counters (never removed or moved, so
// references handed out stay valid for the life of the process) and the callbacks.
// Any thread may call any method. Owners update their counters with atomic operations on the
// returned reference, without the registry's mutex. Methods throw only std::bad_alloc, and
// getMap() whatever a callback throws.
//
// Every "objects.<class>" instance counter the client reports exists, at 0, before main: the file
// owning each counted class registers it during static initialisation (registerInstanceCounters in
// instance_counter_registration.h).
class UsageStats {
 public:
  using Counter = std::atomic<unsigned long long>;
  using Callback = std::function<unsigned long long()>;

  static UsageStats& getInstance();

  // Returns the counter of that name, creating it at 0 if the name is new.
  Counter& registerCounter(const std::string& name);

  // A non-empty function becomes (or replaces) the callback of that name; an empty one removes it.
  // Callbacks run under the registry's mutex and must not call the registry.
  void registerCallback(const std::string& name, Callback callback);

  // Every counter's value and every callback's result, by name in byte order; a callback wins
  // over a counter of the same name. Counters are read one by one, not atomically as a set.
  std::map<std::string, unsigned long long> getMap();

  // Sets every counter to 0 except the "objects." instance counters; callbacks are untouched.
  void reset();

  UsageStats(const UsageStats&) = delete;
  UsageStats& operator=(const UsageStats&) = delete;

 private:
  UsageStats();
  ~UsageStats() = default;

  std::mutex mutex_;
  std::unordered_map<std::string, Counter> counters_;
  std::unordered_map<std::string, Callback> callbacks_;
};

}  // namespace qar
