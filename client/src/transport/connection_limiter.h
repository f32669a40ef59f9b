#pragma once

#include <cstdint>
#include <mutex>

#include "qar_common/core/clock.h"
#include "qar_common/token_bucket.h"

namespace qar {

// Caps how many extra chunkserver connections per second speculative reads may open: a token bucket of
// whole connections with a rate and a burst.
//
// Owns its bucket. Any thread; one mutex serialises the bucket. Passes the bucket's Exception for a clock
// that went backwards through. Reads the time from the clock given at construction, which must outlive
// the limiter.
class ConnectionLimiter {
 public:
  ConnectionLimiter(uint64_t rate, uint64_t burst, const Clock& clock = realClock());

  // Whether `count` more connections may be opened now; takes all of them or none.
  bool canCreateExtraConnections(uint64_t count);

 private:
  const Clock& clock_;
  std::mutex mutex_;
  TokenBucket bucket_;
};

}  // namespace qar
