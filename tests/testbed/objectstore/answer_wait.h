// Waiting for a test server that is slow to answer its first request: an S3 server under load may
// take far longer than one request's time-out (moto loads its S3 side on the first request), and a
// cluster's start must outlast that, within a bound, with a message that names what never answered.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_ANSWER_WAIT_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_ANSWER_WAIT_H_

#include <chrono>
#include <functional>
#include <string>

#include "qar_common/core/clock.h"

namespace qar::testbed {

struct AnswerWaitOptions {
  // How long the attempts may go on, from the first, on `clock`.
  std::chrono::nanoseconds deadline = std::chrono::minutes(5);
  // The pause after a failed attempt.
  std::chrono::nanoseconds retryPause = std::chrono::milliseconds(200);
  Clock* clock = &realClock();
};

// Calls `ask` until it returns without throwing a std::exception; after a failure waits
// `retryPause` on the clock and asks again, while the deadline has not passed. At the deadline
// throws std::runtime_error "<what> never answered within <s> s (<attempts> attempts; the last:
// <its error>)". Returns the number of attempts made. Any thread; the caller's.
int waitForAnswer(const std::string& what, const std::function<void()>& ask, const AnswerWaitOptions& options = {});

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_ANSWER_WAIT_H_
