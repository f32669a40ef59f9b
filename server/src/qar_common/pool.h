// A pool of idle objects of one type, kept for reuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "qar_common/core/class_info.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "qar_common/periodic_operation_thread.h"

namespace qar {

// Keeps idle objects of type T (movable) for reuse: get() hands out the most recently returned one, or
// a new one (from the pool's maker, else default-constructed) when none is kept; put() gives one back.
//
// Without an idle lifetime the pool keeps at most maxPreservedItemCount objects and drops the surplus
// at once. With a positive idle lifetime it keeps every returned object, and a cleanup thread of its
// own drops, once per second, the objects that have been idle longer than the lifetime, oldest first,
// down to the maximum.
//
// Owns the kept objects and the cleanup thread. Every method may be called from any thread; the pool's
// mutex is held only for list work, so new objects are built and dropped ones destroyed outside it
// (except when trimming, at shutdown and in the destructor). get() propagates whatever the maker or T's
// default constructor throws; nothing else throws except std::bad_alloc. Idle times and the cleanup period are
// measured on the clock given at construction, which must outlive the pool.
template <typename T>
class Pool {
 public:
  // One kept object and the time it has been idle.
  class ItemEntry : public StatsCountable<ItemEntry> {
   public:
    static std::string className() { return "Pool<" + ClassInfo<T>::name() + ">::ItemEntry"; }

    ItemEntry(T&& item, std::chrono::microseconds idleLifetime, const Clock& clock)
        : item(std::move(item)), expiry(idleLifetime, clock) {}

    T item;
    Timeout expiry;
  };

  static constexpr std::chrono::seconds kCleanupPeriod{1};

  // Makes a new object when none is kept.
  using Maker = std::function<T()>;

  // An empty `maker` default-constructs.
  Pool(uint32_t maxPreservedItemCount, std::chrono::microseconds idleLifetime, Clock& clock = realClock(),
       Maker maker = nullptr)
      : clock_(clock),
        maxPreservedItemCount_(maxPreservedItemCount),
        idleLifetime_(idleLifetime),
        maker_(std::move(maker)),
        cleanupThread_(clock) {
    if (idleLifetime_.count() > 0) {
      cleanupThread_.start("Pool<" + ClassInfo<T>::name() + "> cleanup thread", kCleanupPeriod,
                           [this] { cleanup(); });
    }
  }

  ~Pool() {
    cleanupThread_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  T get() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!items_.empty()) {
        T item = std::move(items_.front().item);
        items_.pop_front();
        return item;
      }
    }
    return maker_ ? maker_() : T();
  }

  // An object that the pool does not keep is destroyed after the pool's mutex is released.
  void put(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idleLifetime_.count() > 0 || items_.size() < maxPreservedItemCount_) {
      items_.emplace_front(std::move(item), idleLifetime_, clock_);
    }
  }

  void setMaxPreservedItemCount(uint32_t maxPreservedItemCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPreservedItemCount_ = maxPreservedItemCount;
    trimLocked();
  }

  void cleanup() {
    std::lock_guard<std::mutex> lock(mutex_);
    trimLocked();
  }

  // Stops the cleanup thread and drops every kept object. Objects returned afterwards are still kept
  // by the rule of put(), but nothing trims them any more.
  void shutdown() {
    cleanupThread_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

 private:
  // All entries share one lifetime and are ordered by return time, so the first unexpired entry from
  // the back ends the trimming: every entry in front of it was returned later.
  void trimLocked() {
    while (items_.size() > maxPreservedItemCount_ && items_.back().expiry.expired()) {
      items_.pop_back();
    }
  }

  const Clock& clock_;
  std::mutex mutex_;
  uint32_t maxPreservedItemCount_;
  std::chrono::microseconds idleLifetime_;
  const Maker maker_;
  std::list<ItemEntry> items_;
  PeriodicOperationThread cleanupThread_;
};

}  // namespace qar
