#pragma once

namespace qar {

// Uniformly distributed integer in [low, high], drawn from the calling thread's own
// minimal-standard engine, seeded from /dev/urandom on its first use in that thread. low above
// high fails the assertion check. Any thread may call it without a lock; throws std::system_error
// if the random device cannot be read on first use.
int rndRanged(int low, int high);

}  // namespace qar
