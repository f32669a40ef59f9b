#include "qar_common/mutex_pool.h"

#include <utility>

#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

// The instance counters of the classes this file owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.MutexDescriptor",
    "objects.Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry",
});

}  // namespace

MutexPool::MutexPool() : descriptorPool_(kPreservedDescriptors, std::chrono::microseconds(0)) {}

// Members go in reverse order: the kept descriptors first, then any left in the table.
MutexPool::~MutexPool() = default;

MutexPool::MutexDescriptor& MutexPool::getMutexDescriptor(uint64_t key) {
  auto it = descriptors_.find(key);
  if (it != descriptors_.end()) {
    return *it->second;
  }
  std::unique_ptr<MutexDescriptor> descriptor = descriptorPool_.get();
  if (descriptor) {
    // A kept descriptor had nobody waiting when it was returned.
    descriptor->nextTicket = 0;
    descriptor->nowServing = 0;
  } else {
    descriptor = std::make_unique<MutexDescriptor>();
  }
  return *descriptors_.emplace(key, std::move(descriptor)).first->second;
}

bool MutexPool::waitForTurn(MutexDescriptor& descriptor, uint32_t ticket, std::unique_lock<std::mutex>& lock,
                            Clock* clock, Clock::TimePoint deadline) {
  MutexDescriptor::Waiter waiter;
  waiter.ticket = ticket;
  waiter.previous = descriptor.last;
  (descriptor.last != nullptr ? descriptor.last->next : descriptor.first) = &waiter;
  descriptor.last = &waiter;
  ++descriptor.waiters;
  waitersChanged_.notify_all();
  const auto served = [&] { return descriptor.nowServing == ticket; };
  bool got = true;
  if (clock == nullptr) {
    waiter.turn.wait(lock, served);
  } else {
    got = clock->waitUntil(waiter.turn, lock, deadline, served);
  }
  (waiter.previous != nullptr ? waiter.previous->next : descriptor.first) = waiter.next;
  (waiter.next != nullptr ? waiter.next->previous : descriptor.last) = waiter.previous;
  --descriptor.waiters;
  waitersChanged_.notify_all();
  // One who gave up is still behind the holder, who skips the ticket when he passes the key on.
  return got;
}

void MutexPool::lock(uint64_t key) {
  std::unique_lock<std::mutex> lock(mutex_);
  MutexDescriptor& descriptor = getMutexDescriptor(key);
  const uint32_t ticket = descriptor.nextTicket++;
  if (ticket != descriptor.nowServing) waitForTurn(descriptor, ticket, lock, nullptr, {});
}

bool MutexPool::lockUntil(uint64_t key, Clock& clock, Clock::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  MutexDescriptor& descriptor = getMutexDescriptor(key);
  const uint32_t ticket = descriptor.nextTicket++;
  return ticket == descriptor.nowServing || waitForTurn(descriptor, ticket, lock, &clock, deadline);
}

// Waits for the pool's own mutex, which is only ever held for a few map operations: a try_lock of a
// free key then always succeeds, and the two-key algorithm of std::lock needs no extra rounds.
bool MutexPool::try_lock(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  MutexDescriptor& descriptor = getMutexDescriptor(key);
  if (descriptor.nowServing != descriptor.nextTicket) {
    return false;
  }
  ++descriptor.nextTicket;
  return true;
}

void MutexPool::unlock(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  MutexDescriptor& descriptor = getMutexDescriptor(key);
  if (descriptor.first != nullptr) {
    // The first in line has the lowest ticket still wanted: those before it gave up.
    descriptor.nowServing = descriptor.first->ticket;
    descriptor.first->turn.notify_one();
    return;
  }
  // Nobody in line: any tickets drawn after the holder's were given up.
  auto it = descriptors_.find(key);
  std::unique_ptr<MutexDescriptor> idle = std::move(it->second);
  descriptors_.erase(it);
  descriptorPool_.put(std::move(idle));
}

bool MutexPool::anyKeyHeldOrAwaited(const std::unique_lock<std::mutex>& internalLock) const {
  massert(internalLock.owns_lock() && internalLock.mutex() == &mutex_);
  // A key's state exists exactly while the key is held or waited for.
  return !descriptors_.empty();
}

bool MutexPool::waitForWaiters(uint64_t key, int32_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return waitersChanged_.wait_for(lock, limit, [&] {
    auto it = descriptors_.find(key);
    return it != descriptors_.end() && it->second->waiters == count;
  });
}

}  // namespace qar
