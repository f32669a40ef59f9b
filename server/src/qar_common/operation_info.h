// The caller on whose behalf the current thread works.
#pragma once

#include <cstdint>

#include "qar_common/caller.h"

namespace qar {

// Per-thread record of the current request's caller and of the master requests made for it.
//
// Each thread owns its own copy (zero-filled on first use) and reads and writes it directly, without
// locks. The front end sets uid, gid and pid and clears masterRequestCount at the start of every
// file-system request; the master proxy does the same for each companion-tool request; the master
// connection adds one per request it sends and waits for. A thread that never set it reads zeros. The
// values stay until the next request on the same thread overwrites them.
struct OperationInfo {
  uint32_t uid;
  uint32_t gid;
  int64_t pid;
  uint64_t masterRequestCount;
};

// constinit: readers in other files then reach the record directly instead of through the per-thread
// initialisation wrapper, which some compilers' null-pointer checks misreport.
extern constinit thread_local OperationInfo gOperationInfo;

// The caller the current thread's record names, for the entry points that are not yet handed one.
inline Caller threadCaller() { return Caller{gOperationInfo.uid, gOperationInfo.gid, gOperationInfo.pid}; }

}  // namespace qar
