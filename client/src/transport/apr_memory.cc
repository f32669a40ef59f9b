/*
 * Builds one mutex-guarded APR allocator and makes parentless pools that draw on it; until the
 * owner pool is set a failed constructor must free the allocator by hand, afterwards destroying
 * that pool is enough.
 */
#include "transport/apr_memory.h"

#include "transport/apr_socket.h"

namespace qar {

AprMemory::AprMemory(size_t maxFreeBytes) {
  aprCheckStatus(apr_allocator_create(&allocator_), "can't create a memory allocator");
  apr_allocator_max_free_set(allocator_, maxFreeBytes);
  const apr_status_t status = apr_pool_create_unmanaged_ex(&ownerPool_, nullptr, allocator_);
  if (status != APR_SUCCESS) {
    apr_allocator_destroy(allocator_);
    throw SocketException("can't create the pool of a memory allocator", status);
  }
  apr_allocator_owner_set(allocator_, ownerPool_);
  apr_thread_mutex_t* mutex = nullptr;
  const apr_status_t mutexStatus = apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, ownerPool_);
  if (mutexStatus != APR_SUCCESS) {
    apr_pool_destroy(ownerPool_);
    throw SocketException("can't create the mutex of a memory allocator", mutexStatus);
  }
  // Comes last because the mutex is itself allocated from the owner pool; until here the allocator
  // runs unlocked, while no other thread can reach the object.
  apr_allocator_mutex_set(allocator_, mutex);
}

AprMemory::~AprMemory() {
  // The owner pool takes the allocator and its mutex with it.
  apr_pool_destroy(ownerPool_);
}

apr_status_t AprMemory::createPool(apr_pool_t** pool) {
  return apr_pool_create_unmanaged_ex(pool, nullptr, allocator_);
}

}  // namespace qar
