#pragma once

#include <atomic>

#include "qar_common/core/class_info.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

// StatsCountable<T> counts the live objects of T in the UsageStats counter named
// "objects." + ClassInfo<T>::name(). It owns nothing but a pointer to that counter. Any thread may
// construct and destroy counted objects; nothing here throws after static initialisation.
//
// How a class opts in:
//
//   class BlockBuffer : public StatsCountable<BlockBuffer> {
//    public:
//     static std::string className() { return "BlockBuffer"; }
//     ...
//   };
//
// (or specialise ClassInfo<T> when T cannot carry a static member), and let the file that owns
// the class register the counter's name with registerInstanceCounters()
// (instance_counter_registration.h), so that it is in every snapshot from start-up on; a class
// with a new name simply gets a new counter on first use.
//
// Copies and moves count as new objects; a moved-from object keeps counting until destroyed.
template <typename T>
class StatsCountable {
 public:
  StatsCountable() noexcept : counter_(findCounter()) { counter_->fetch_add(1, std::memory_order_relaxed); }
  StatsCountable(const StatsCountable&) noexcept : StatsCountable() {}
  StatsCountable(StatsCountable&&) noexcept : StatsCountable() {}
  // Assignment changes neither object's existence, so no count changes.
  StatsCountable& operator=(const StatsCountable&) noexcept { return *this; }
  StatsCountable& operator=(StatsCountable&&) noexcept { return *this; }

 protected:
  // Non-polymorphic base: never deleted through a StatsCountable pointer.
  ~StatsCountable() { counter_->fetch_sub(1, std::memory_order_relaxed); }

  // Set during static initialisation, before main; objects made by static constructors that run
  // earlier find the counter through the registry instead.
  static std::atomic<unsigned long long>* instanceCounter_;

 private:
  static std::atomic<unsigned long long>* findCounter() noexcept {
    std::atomic<unsigned long long>* counter = instanceCounter_;
    return counter != nullptr ? counter : &registerCounter();
  }
  static std::atomic<unsigned long long>& registerCounter() {
    return UsageStats::getInstance().registerCounter("objects." + ClassInfo<T>::name());
  }

  std::atomic<unsigned long long>* counter_;
};

template <typename T>
std::atomic<unsigned long long>* StatsCountable<T>::instanceCounter_ = &StatsCountable<T>::registerCounter();

}  // namespace qar
