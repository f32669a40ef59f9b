#include "qar_common/core/clock.h"

#include <thread>

namespace qar {

void SteadyClock::sleepFor(std::chrono::nanoseconds duration) {
  if (duration > std::chrono::nanoseconds::zero()) {
    std::this_thread::sleep_for(duration);
  }
}

bool SteadyClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline, const Predicate& predicate) {
  return condition.wait_until(lock, deadline, predicate);
}

Clock& realClock() {
  // Never destroyed: objects with static storage may still read the time while the process exits.
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}

}  // namespace qar
