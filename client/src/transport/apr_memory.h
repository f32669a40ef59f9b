// One APR allocator that the short-lived pools of a client's connections and multiplexers share.
#pragma once

#include <apr_allocator.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <cstddef>

namespace qar {

// An APR allocator behind a mutex, from which pools are made and to which their memory returns when
// they are destroyed. APR's allocator gets its blocks with mmap and gives them back with munmap; a pool
// with an allocator of its own does both every time it is made and destroyed, and every munmap sends a
// TLB shoot-down to each CPU running a thread of the process. Pools drawing on one allocator instead
// reuse the blocks that earlier pools gave back, of which it keeps up to `maxFreeBytes` idle (the rest
// is unmapped as before), so that a reader building a multiplexer per chunk maps nothing on the steady
// path.
//
// Owns the allocator, the pool that owns the allocator and the mutex; every pool made here must be
// destroyed before this object. Any thread may make and destroy pools (the allocator takes its mutex);
// each pool made here, like any APR pool, is used by one thread at a time. The constructor throws
// SocketException when APR cannot allocate; createPool throws nothing.
class AprMemory {
 public:
  // Idle memory kept for reuse by default: enough for the multiplexers and sockets of many streams.
  static constexpr size_t kDefaultMaxFreeBytes = size_t{4} << 20;

  explicit AprMemory(size_t maxFreeBytes = kDefaultMaxFreeBytes);
  AprMemory(const AprMemory&) = delete;
  AprMemory& operator=(const AprMemory&) = delete;
  ~AprMemory();

  // Makes a new unmanaged pool drawing on the shared allocator, which the caller destroys
  // (apr_pool_destroy); APR's status.
  apr_status_t createPool(apr_pool_t** pool);

 private:
  apr_allocator_t* allocator_ = nullptr;
  // Owns the allocator and the mutex: destroying it destroys both.
  apr_pool_t* ownerPool_ = nullptr;
};

}  // namespace qar
