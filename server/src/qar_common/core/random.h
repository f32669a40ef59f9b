#pragma once

// Uniformly distributed integer in [low, high] (low must not exceed high), drawn from the calling
// thread's own minimal-standard engine, seeded from /dev/urandom on its first use in that thread.
// Any thread may call it without a lock; throws std::system_error if the random device cannot be
// read on first use.
int rndRanged(int low, int high);
