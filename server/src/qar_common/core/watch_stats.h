#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "qar_common/core/timer.h"

namespace qar {

// WatchStats is the process-wide registry of watches: named gauges whose value goes up and down
// and which report, for the last completed interval of fixed length, the minimum, maximum, last
// value and time-weighted average. It owns the watches (never removed, so references handed out
// stay valid for the life of the process) and the enabled flag that scoped increments obey.
// Any thread may call any method. Lock order: the registry's mutex, then a watch's own.
// setResetInterval throws Exception (kInvalidArgument) for an interval that is not positive;
// everything else throws only std::bad_alloc. Watches read the time from the registry's clock
// (realClock() for the process-wide one), which must outlive them.
class WatchStats {
 public:
  class Watch {
   public:
    struct IntervalStats {
      std::uint64_t minimum = 0;
      std::uint64_t maximum = 0;
      std::uint64_t last = 0;
      std::uint64_t weightedSum = 0;  // value x microseconds held
      std::int64_t length = 1000000;  // microseconds

      // The time-weighted mean value over the interval.
      double average() const {
        return static_cast<double>(weightedSum) / static_cast<double>(length);
      }
    };

    // Adds 1 to the watch while it lives, if the registry was enabled when it was made.
    // Movable, not copyable; one thread at a time uses one guard.
    class ScopedIncrement {
     public:
      explicit ScopedIncrement(Watch& watch);
      ScopedIncrement(ScopedIncrement&& other) noexcept;
      // Settles the target's own pending decrement first, then takes over the source's watch and
      // obligation.
      ScopedIncrement& operator=(ScopedIncrement&& other) noexcept;
      ScopedIncrement(const ScopedIncrement&) = delete;
      ScopedIncrement& operator=(const ScopedIncrement&) = delete;
      ~ScopedIncrement();

     private:
      Watch* watch_;
      bool incremented_;
    };

    // resetIntervalUs must be positive (Exception with kInvalidArgument otherwise). Intervals
    // count from the watch's creation on `clock`.
    Watch(std::int64_t resetIntervalUs, const std::atomic<bool>& enabled, const Clock& clock = realClock());

    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void increment(std::uint64_t n);
    void decrement(std::uint64_t n);
    void setValue(std::uint64_t value);
    std::uint64_t getValue();

    // Later updates and reads divide the time since creation by the new interval. It must be
    // positive (Exception with kInvalidArgument otherwise, and the watch is left as it was).
    void setResetInterval(std::int64_t resetIntervalUs);

    // The last interval that has fully ended, brought up to date to this moment.
    IntervalStats getStatistics();

    ScopedIncrement scopedIncrement() { return ScopedIncrement(*this); }

   private:
    std::uint64_t now() const;
    // Both need mutex_ held. checkpoint closes the intervals that ended before `now` without
    // changing the value; doSetValueLocked does the same and then sets the value.
    void checkpoint(std::uint64_t now);
    void doSetValueLocked(std::uint64_t value);

    const std::atomic<bool>& enabled_;
    std::mutex mutex_;
    std::uint64_t resetInterval_;
    std::uint64_t value_ = 0;
    Timer timer_;
    std::uint64_t lastUpdate_ = 0;
    IntervalStats completed_;
    IntervalStats current_{0, 0, 0, 0, 0};
  };

  static WatchStats& getInstance();

  // The watch of that name, created with the current reset interval if the name is new.
  Watch& registerWatch(const std::string& name);

  void setEnabled(bool enabled) { enabled_.store(enabled); }

  // Applies to every watch now and to those created later; must be positive (Exception with
  // kInvalidArgument otherwise, and nothing changes).
  void setResetInterval(std::int64_t resetIntervalUs);

  // getStatistics() of every watch, by name.
  std::map<std::string, Watch::IntervalStats> getMap();

  // A registry of its own, for tests; the process uses getInstance().
  explicit WatchStats(const Clock& clock = realClock()) : clock_(clock) {}
  ~WatchStats() = default;

  WatchStats(const WatchStats&) = delete;
  WatchStats& operator=(const WatchStats&) = delete;

 private:
  const Clock& clock_;
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::map<std::string, Watch> watches_;
  std::int64_t resetInterval_ = 1000000;
};

}  // namespace qar
