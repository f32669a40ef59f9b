/*
 * Keeps a token budget and a sliding throughput measurement, both driven by times the caller
 * passes in. In the bucket, taking, capping and reconfiguring all go through refill first, which
 * rejects an earlier time, credits the elapsed time and applies the ceiling, so the step that
 * follows works on a current budget. In the meter, reports go into the back slot or shift older
 * slots towards the front, and bandwidth() derives a rate from the slot totals and the outermost
 * timestamps.
 */
#include "qar_common/token_bucket.h"

#include <algorithm>
#include <cmath>

#include "qar_common/core/massert.h"
#include "qar_common/core/exceptions.h"

namespace qar {

TokenBucket::TokenBucket(SteadyTimePoint now, double rate, double budget, double budgetCeil)
    : rate_(rate), budget_(budget), budgetCeil_(budgetCeil), lastUpdate_(now) {}

void TokenBucket::verifyClockSteadiness(SteadyTimePoint now) const {
  if (lastUpdate_ > now) {
    throw Exception("TokenBucket clock is not steady!");
  }
}

void TokenBucket::refill(SteadyTimePoint now) {
  // Runs before any field is touched, so a throw leaves budget and time as they were.
  verifyClockSteadiness(now);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastUpdate_).count();
  lastUpdate_ = now;
  // Elapsed nanoseconds times tokens per second, hence the 1e9: at rate 10, 100 ms adds 1 token.
  budget_ += static_cast<double>(elapsed) * rate_ / 1e9;
  if (budget_ > budgetCeil_) {
    budget_ = budgetCeil_;
  }
}

double TokenBucket::attemptPartial(SteadyTimePoint now, double cost) {
  massert(cost > 0);
  refill(now);
  double granted = std::min(budget_, cost);
  budget_ -= granted;
  return granted;
}

bool TokenBucket::attemptWhole(SteadyTimePoint now, double cost) {
  massert(cost > 0);
  refill(now);
  if (budget_ >= cost) {
    budget_ -= cost;
    return true;
  }
  return false;
}

void TokenBucket::reconfigure(SteadyTimePoint now, double rate, double budgetCeil) {
  // Time up to now is credited at the old rate. A budget above the new ceiling stays until the
  // next refill cuts it.
  refill(now);
  rate_ = rate;
  budgetCeil_ = budgetCeil;
}

void TokenBucket::updateBudget(SteadyTimePoint now) {
  refill(now);
}

void TokenBucket::capBudget(SteadyTimePoint now, double cap) {
  refill(now);
  budget_ = std::min(budget_, cap);
}

BandwidthMeter::BandwidthMeter(std::chrono::nanoseconds window, std::chrono::nanoseconds minimumSpan)
    : slotLength_(window.count() / static_cast<int64_t>(kSlotCount)), minimumSpan_(minimumSpan) {}

void BandwidthMeter::reportOperation(SteadyTimePoint t, uint64_t amount) {
  // Keeps the difference below non-negative, which the unsigned conversion relies on.
  if (t < slotStart_) {
    return;
  }
  auto k = static_cast<uint64_t>((t - slotStart_) / slotLength_);
  if (k == 0) {
    slots_.back().amount += amount;
    slots_.back().last = t;
  } else if (k < kSlotCount) {
    // The k oldest slots wrap round to the end and are cleared there: with k = 2, slots 0 1 2 3
    // become 2 3 0 1, and the last two are emptied.
    std::rotate(slots_.begin(), slots_.begin() + k, slots_.end());
    for (size_t i = kSlotCount - k; i < kSlotCount; ++i) {
      slots_[i] = Slot();
    }
    slots_.back() = Slot{amount, t, t};
    // Advances by whole slots rather than to t, so slot boundaries stay evenly spaced: with 375 ms
    // slots, a report at 400 ms moves the start to 375 ms.
    slotStart_ += slotLength_ * k;
  } else {
    slots_.fill(Slot());
    slots_.back() = Slot{amount, t, t};
    slotStart_ = t;
  }
  lastAmount_ = amount;
}

void BandwidthMeter::reportIdle(SteadyTimePoint t) {
  // slotStart_ stays put, so a later report still sees at least four slots elapsed and starts
  // afresh.
  if (t >= slotStart_ && static_cast<uint64_t>((t - slotStart_) / slotLength_) >= kSlotCount) {
    slots_.fill(Slot());
  }
}

uint64_t BandwidthMeter::bandwidth() const {
  uint64_t total = 0;
  for (const Slot& slot : slots_) {
    total += slot.amount;
  }
  // Past this point some slot is non-empty, so both searches below find a timestamp.
  if (total == 0) {
    return 0;
  }
  SteadyTimePoint first{};
  SteadyTimePoint last{};
  for (const Slot& slot : slots_) {
    if (slot.amount != 0) {
      first = slot.first;
      break;
    }
  }
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if (it->amount != 0) {
      last = it->last;
      break;
    }
  }
  double span = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count());
  double minimum = static_cast<double>(minimumSpan_.count());
  double result;
  if (span >= minimum) {
    result = (static_cast<double>(total) - static_cast<double>(lastAmount_)) * 1e9 / span;
  } else {
    // The share of the last transfer left out grows with the span: none for a lone transfer,
    // nearly all as the span nears the minimum, where this meets the formula above.
    double partOfLast = std::floor(static_cast<double>(lastAmount_) * span / minimum);
    result = (static_cast<double>(total) - partOfLast) * 1e9 / minimum;
  }
  return static_cast<uint64_t>(result);
}

}  // namespace qar
