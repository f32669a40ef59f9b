#include "master/master_request_count.h"

namespace qar {

namespace {

// constinit: no per-thread initialisation wrapper, which some compilers' null-pointer checks misreport.
constinit thread_local uint64_t tMasterRequests = 0;

}  // namespace

uint64_t masterRequestsOfThisThread() { return tMasterRequests; }

void countMasterRequestOfThisThread() { ++tMasterRequests; }

}  // namespace qar
