#include "metadata/metadata_notifications_dispatcher.h"

#include <exception>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

MetadataNotificationsDispatcher::MetadataNotificationsDispatcher(std::chrono::microseconds repeatDelay,
                                                                 Clock& clock)
    : repeatDelay_(repeatDelay), clock_(clock) {
  thread_.start(
      "MetadataNotificationsDispatcher", [this] { return runPass(); }, kFailurePause,
      [](const std::exception_ptr& failure) {
        QAR_LOG_ERROR << "Unexpected exception in MetadataNotificationsDispatcher: "
                      << exceptionMessage(failure);
      });
}

MetadataNotificationsDispatcher::~MetadataNotificationsDispatcher() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    ++wakeUps_;
    condition_.notify_one();
  }
  thread_.stop();
}

void MetadataNotificationsDispatcher::enqueue(Notification notification) {
  UniqueMutexLock lock(mutex_);
  if (!notification.dirPath.empty() && repeatDelay_ > std::chrono::nanoseconds::zero()) {
    auto repeat = queue_.emplace(clock_.now() + repeatDelay_, notification);
    auto [index, inserted] = repeatIndex_.try_emplace(notification.dirPath, repeat);
    if (!inserted) {
      // Only the directory's newest notification is repeated.
      queue_.erase(index->second);
      index->second = repeat;
    }
  }
  queue_.emplace(clock_.now(), std::move(notification));
  queueChanged_.notify_all();
  // Signalled after the unlock: a thread woken under the lock would at once block on it again, and
  // its wake-up would cost a second switch when the lock is released.
  const bool wake = markWakeUpLocked();
  lock.unlock();
  if (wake) condition_.notify_one();
}

void MetadataNotificationsDispatcher::setHandler(Handler handler) {
  MutexLock lock(mutex_);
  handler_ = std::move(handler);
  handlerVersion_.fetch_add(1, std::memory_order_release);
}

uint64_t MetadataNotificationsDispatcher::wakeUpCount() const {
  MutexLock lock(mutex_);
  return wakeUps_;
}

uint64_t MetadataNotificationsDispatcher::takeCount() const {
  MutexLock lock(mutex_);
  return takes_;
}

std::size_t MetadataNotificationsDispatcher::queuedCount() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

bool MetadataNotificationsDispatcher::waitForQueuedCount(std::size_t n, std::chrono::milliseconds limit) const {
  UniqueMutexLock lock(mutex_);
  return queueChanged_.wait_for(lock.native(), limit, [&] {
    mutex_.assertHeld();
    return queue_.size() == n;
  });
}

Clock::TimePoint MetadataNotificationsDispatcher::nextNotificationScheduledTime() const {
  return queue_.begin()->first;
}

bool MetadataNotificationsDispatcher::isPendingRepeat(Queue::const_iterator entry) const {
  if (entry->second.dirPath.empty()) return false;
  auto index = repeatIndex_.find(entry->second.dirPath);
  return index != repeatIndex_.end() && index->second == entry;
}

MetadataNotificationsDispatcher::Notification MetadataNotificationsDispatcher::popNextNotification() {
  auto next = queue_.begin();
  if (!next->second.dirPath.empty()) {
    auto index = repeatIndex_.find(next->second.dirPath);
    if (index != repeatIndex_.end() && index->second == next) {
      repeatIndex_.erase(index);
    }
  }
  Notification notification = std::move(next->second);
  queue_.erase(next);
  queueChanged_.notify_all();
  return notification;
}

bool MetadataNotificationsDispatcher::markWakeUpLocked() {
  // A thread that is not waiting looks at the queue under the lock before it waits again, so it
  // needs no wake-up: a burst that arrives while it hands on costs none.
  if (!waiting_) return false;
  ++wakeUps_;
  return true;
}

void MetadataNotificationsDispatcher::waitForWakeUp(UniqueMutexLock& lock, Clock::TimePoint deadline) {
  const uint64_t seen = wakeUps_;
  waiting_ = true;
  try {
    clock_.waitUntil(condition_, lock.native(), deadline, [&] {
      mutex_.assertHeld();
      return wakeUps_ != seen;
    });
  } catch (...) {
    waiting_ = false;
    throw;
  }
  waiting_ = false;
}

void MetadataNotificationsDispatcher::takeDueNotifications(std::vector<Notification>& due) {
  const Clock::TimePoint now = clock_.now();
  while (!queue_.empty() && nextNotificationScheduledTime() <= now) {
    // A repeat goes in a take of its own: until it is handed on, a newer notification of its
    // directory must still be able to replace it, as the queue promises.
    const bool repeat = isPendingRepeat(queue_.begin());
    if (repeat && !due.empty()) break;
    due.push_back(popNextNotification());
    if (repeat) break;
  }
  if (!due.empty()) ++takes_;
}

void MetadataNotificationsDispatcher::handOn(const std::vector<Notification>& due, Handler handler,
                                             uint64_t version) {
  for (const Notification& notification : due) {
    // A handler set while earlier notifications of the take were handed on takes the rest.
    if (handlerVersion_.load(std::memory_order_acquire) != version) {
      MutexLock lock(mutex_);
      handler = handler_;
      version = handlerVersion_.load(std::memory_order_relaxed);
    }
    if (!handler) continue;
    try {
      handler(notification);
    } catch (...) {
      QAR_LOG_WARNING << "Could not handle metadata change notification: "
                      << exceptionMessage(std::current_exception());
    }
  }
}

bool MetadataNotificationsDispatcher::runPass() {
  UniqueMutexLock lock(mutex_);
  while (queue_.empty()) {
    if (stop_) {
      return false;
    }
    waitForWakeUp(lock, Clock::TimePoint::max());
  }
  std::vector<Notification> due;
  for (takeDueNotifications(due); !due.empty(); takeDueNotifications(due)) {
    Handler handler = handler_;
    const uint64_t version = handlerVersion_.load(std::memory_order_relaxed);
    // The handler may call back into the metadata service, and producers must not wait for it.
    lock.unlock();
    handOn(due, std::move(handler), version);
    due.clear();
    lock.lock();
  }
  if (!queue_.empty()) {
    waitForWakeUp(lock, nextNotificationScheduledTime());
  }
  return !stop_;
}

}  // namespace qar
