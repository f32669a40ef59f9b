// How many master requests the calling thread has made.
#pragma once

#include <cstdint>

namespace qar {

// A count per thread, from the thread's start, of the requests it sent to a master and waited for:
// the request exchange and the login's synchronous exchange add one each. A front end that serves
// one request on one thread reads it before and after, and logs the difference as what the request
// cost. Each thread reads and adds to its own count only; no lock, nothing thrown.
uint64_t masterRequestsOfThisThread();
void countMasterRequestOfThisThread();

}  // namespace qar
