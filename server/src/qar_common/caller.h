// Who a piece of work is done for.
#pragma once

#include <cstdint>
#include <vector>

namespace qar {

// The process on whose behalf an operation runs: the kernel's account of a file-system request's
// caller, or the identity a companion tool claims and the proxy admitted. Handed down explicitly
// from where a request enters (the FUSE front end, the master proxy) to the code that puts it into
// master requests, lock owners, QoS shares, log lines and access checks, so that no layer has to
// guess whom the current thread serves. A plain value; any thread. Pass it by reference: copying
// allocates when it carries groups.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t pid = 0;
  // Every group the caller acts with, in the order a request that names groups sends them in place
  // of the gid (the master's permission change): the supplementary groups, then the primary one.
  // Only the proxy fills it, from the groups a tool names and the peer may use. Empty for a FUSE
  // request: the kernel gives its uid and gid only, libfuse's fuse_getgroups() reads /proc at each
  // call, and no operation of the mount names groups.
  std::vector<uint32_t> groups = {};
  // Whether the process has stopped waiting for the work (a signal interrupted its call), for waits
  // that may last, which then give up. Null where nobody can stop waiting (a tool's request, the
  // client's own work). Called only on the thread that serves the request, while it does.
  bool (*interrupted)() = nullptr;

  // The client acting for itself (write-back, reports, session upkeep): root's ids and no process,
  // which is what masters have always been sent for work that no user asked for.
  static constexpr Caller client() { return Caller{}; }

  bool operator==(const Caller&) const = default;
};

}  // namespace qar
