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
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    notifyLocked();
  }
  thread_.stop();
}

void MetadataNotificationsDispatcher::enqueue(Notification notification) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  notifyLocked();
}

void MetadataNotificationsDispatcher::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::size_t MetadataNotificationsDispatcher::queuedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool MetadataNotificationsDispatcher::waitForQueuedCount(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return queueChanged_.wait_for(lock, limit, [&] { return queue_.size() == n; });
}

Clock::TimePoint MetadataNotificationsDispatcher::nextNotificationScheduledTime() const {
  return queue_.begin()->first;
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

void MetadataNotificationsDispatcher::notifyLocked() {
  ++wakeUps_;
  condition_.notify_one();
}

void MetadataNotificationsDispatcher::waitForWakeUp(std::unique_lock<std::mutex>& lock,
                                                    Clock::TimePoint deadline) {
  const uint64_t seen = wakeUps_;
  clock_.waitUntil(condition_, lock, deadline, [&] { return wakeUps_ != seen; });
}

bool MetadataNotificationsDispatcher::runPass() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (queue_.empty()) {
    if (stop_) {
      return false;
    }
    waitForWakeUp(lock, Clock::TimePoint::max());
  }
  while (!queue_.empty() && nextNotificationScheduledTime() <= clock_.now()) {
    Notification notification = popNextNotification();
    Handler handler = handler_;
    // The handler may call back into the metadata service, and producers must not wait for it.
    lock.unlock();
    if (handler) {
      try {
        handler(notification);
      } catch (...) {
        QAR_LOG_WARNING << "Could not handle metadata change notification: "
                        << exceptionMessage(std::current_exception());
      }
    }
    lock.lock();
  }
  if (!queue_.empty()) {
    waitForWakeUp(lock, nextNotificationScheduledTime());
  }
  return !stop_;
}

}  // namespace qar
