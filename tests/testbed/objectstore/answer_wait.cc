/*
 * Retries a caller's probe until it returns, pausing on the given clock after each failure, and
 * folds the last failure's text into the final error.
 */
#include "testbed/objectstore/answer_wait.h"

#include <stdexcept>

namespace qar::testbed {

int waitForAnswer(const std::string& what, const std::function<void()>& ask, const AnswerWaitOptions& options) {
  const Clock::TimePoint deadline = options.clock->now() + options.deadline;
  for (int attempts = 1;; ++attempts) {
    try {
      ask();
      return attempts;
    } catch (const std::exception& e) {
      // Gives up when the next attempt would start past the deadline: with 60 s and 200 ms,
      // attempt 301 still starts at exactly 60 s.
      if (options.clock->now() + options.retryPause > deadline) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count();
        throw std::runtime_error(what + " never answered within " + std::to_string(seconds) + " s (" +
                                 std::to_string(attempts) + " attempts; the last: " + e.what() + ")");
      }
    }
    options.clock->sleepFor(options.retryPause);
  }
}

}  // namespace qar::testbed
