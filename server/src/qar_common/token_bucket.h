#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace qar {

using SteadyTimePoint = std::chrono::steady_clock::time_point;

// Meters a rate: tokens accumulate at `rate` per second up to a ceiling; callers take as many as are
// there (partial) or a given number or nothing (whole). Reads no clock itself: every operation is given
// the current steady time.
//
// A plain value; not thread-safe (each owner holds its own mutex around every call). Every operation
// throws Exception "TokenBucket clock is not steady!" for a time earlier than the last refill; a cost
// that is not positive is a fatal assertion.
class TokenBucket {
 public:
  TokenBucket(SteadyTimePoint now, double rate, double budget, double budgetCeil);

  // Refills, then grants min(budget, cost).
  double attemptPartial(SteadyTimePoint now, double cost);
  // Refills, then takes `cost` if the budget holds it all.
  bool attemptWhole(SteadyTimePoint now, double cost);
  // Refills under the old rate and ceiling, then installs the new ones.
  void reconfigure(SteadyTimePoint now, double rate, double budgetCeil);
  void updateBudget(SteadyTimePoint now);
  // Refills, then lowers the budget to `cap` if it is above.
  void capBudget(SteadyTimePoint now, double cap);

  double rate() const { return rate_; }
  double budgetCeil() const { return budgetCeil_; }
  double budget() const { return budget_; }

 private:
  void verifyClockSteadiness(SteadyTimePoint now) const;
  void refill(SteadyTimePoint now);

  double rate_;
  double budget_;
  double budgetCeil_;
  SteadyTimePoint lastUpdate_;
};

// Measures a throughput over a moving window of four slots: all bytes except those of the most recent
// transfer, over the time from the first transfer's end to the last one's, or over the minimum span
// when the transfers are closer together.
//
// A plain value; not thread-safe (each owner holds its own mutex). Never fails; the minimum span must be
// positive and the window at least 4 ns.
class BandwidthMeter {
 public:
  BandwidthMeter(std::chrono::nanoseconds window, std::chrono::nanoseconds minimumSpan);

  // A transfer of `amount` bytes finished at `t`.
  void reportOperation(SteadyTimePoint t, uint64_t amount);
  // Nothing was transferred up to `t`.
  void reportIdle(SteadyTimePoint t);
  // Bytes per second.
  uint64_t bandwidth() const;

 private:
  static constexpr size_t kSlotCount = 4;

  struct Slot {
    uint64_t amount = 0;
    SteadyTimePoint first{};
    SteadyTimePoint last{};
  };

  std::chrono::nanoseconds slotLength_;
  std::chrono::nanoseconds minimumSpan_;
  SteadyTimePoint slotStart_{};
  uint64_t lastAmount_ = 0;
  // Oldest first, newest last.
  std::array<Slot, kSlotCount> slots_{};
};

}  // namespace qar
