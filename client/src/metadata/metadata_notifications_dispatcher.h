// Hands the master's metadata-change notifications to their consumer on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/service_thread.h"

namespace qar {

// Sits between the thread that reads the master connection (which only enqueues) and the consumer
// that invalidates the kernel's caches. Its thread hands notifications over one at a time, in order of
// due time (equal due times in order of enqueueing), with no lock held during the handler call.
// A burst costs one wake-up: the thread takes everything due in one step and hands it on in order,
// and an enqueue wakes the thread only when it waits, never while it is busy handing on.
//
// Each notification is due at once. A notification with a directory path is also repeated once,
// `repeatDelay` later (not at all when the delay is 0); a newer notification of the same directory
// replaces its pending repeat, so a burst of changes in one directory costs one repeat.
//
// A handler that throws is logged at WARNING and the loop goes on; notifications that fall due while
// no handler is installed are dropped. Destruction stops the thread: a thread waiting (for work or for
// a due time) ends at once, dropping what is queued; a thread inside a handler call first finishes it
// and hands on what is already due, and if a later entry remains it waits for that entry's due time
// (at most the repeat delay) before it ends.
//
// Owns its thread, queue and handler. enqueue and setHandler may be called from any thread, the
// handler included; the destructor must not run on the dispatcher's thread, nor begin before every
// enqueue has returned. enqueue throws only std::bad_alloc; the constructor std::system_error when
// the thread cannot start. Due times and waits are measured on the clock given at construction, which
// must outlive the dispatcher.
class MetadataNotificationsDispatcher {
 public:
  // One change reported by the master, carried unchanged to the consumer.
  struct Notification {
    // The inode the notification is about; only printed.
    uint32_t inode = 0;
    // Mount-relative path of the directory in which the change happened; may be empty.
    std::string dirPath;
    // Mount-relative path of the changed entry; may be empty.
    std::string changedPath;
    // Event bits (create 0x01, delete 0x02, perm 0x04, length 0x08, move-from 0x10, move-to 0x20,
    // metafile 0x40).
    uint16_t events = 0;
    // Bit 0: the notification leaves the metadata caches alone; other bits are carried.
    uint32_t flags = 0;

    bool operator==(const Notification&) const = default;
  };

  using Handler = std::function<void(const Notification&)>;

  // How long the thread pauses after an unexpected failure of its own loop; destruction cuts the
  // pause short.
  static constexpr std::chrono::seconds kFailurePause = ServiceThread::kDefaultFailurePause;

  explicit MetadataNotificationsDispatcher(std::chrono::microseconds repeatDelay, Clock& clock = realClock());
  ~MetadataNotificationsDispatcher();

  MetadataNotificationsDispatcher(const MetadataNotificationsDispatcher&) = delete;
  MetadataNotificationsDispatcher& operator=(const MetadataNotificationsDispatcher&) = delete;

  // Schedules `notification` now and, when it names a directory, its repeat. Never waits for the
  // consumer.
  void enqueue(Notification notification) EXCLUDES(mutex_);

  // Replaces the handler; a call already running finishes with the old one.
  void setHandler(Handler handler) EXCLUDES(mutex_);

  // How many notifications (repeats included) are queued; those the thread has taken and is handing
  // on are no longer counted.
  std::size_t queuedCount() const EXCLUDES(mutex_);
  // Waits until exactly `n` notifications are waiting, at most `limit` in real time (a guard against
  // a hang, for tests); returns whether that came. Any thread.
  bool waitForQueuedCount(std::size_t n, std::chrono::milliseconds limit) const EXCLUDES(mutex_);

  // How often the thread was woken for new work, and how many times it took what was due (each
  // take hands on one or more notifications). For tests of the wake-up cost; any thread.
  uint64_t wakeUpCount() const EXCLUDES(mutex_);
  uint64_t takeCount() const EXCLUDES(mutex_);

 private:
  using Queue = std::multimap<Clock::TimePoint, Notification>;

  // The queue must not be empty.
  Clock::TimePoint nextNotificationScheduledTime() const REQUIRES(mutex_);
  Notification popNextNotification() REQUIRES(mutex_);
  // Whether `entry` is its directory's pending repeat.
  bool isPendingRepeat(Queue::const_iterator entry) const REQUIRES(mutex_);
  // Moves the notifications due by now to `due`, in order, up to the first repeat (a repeat due first
  // is taken alone).
  void takeDueNotifications(std::vector<Notification>& due) REQUIRES(mutex_);
  // Hands `due` on in order to `handler`, the one installed at `version`, or to the one setHandler
  // installed since.
  void handOn(const std::vector<Notification>& due, Handler handler, uint64_t version) EXCLUDES(mutex_);

  // One pass of the thread's loop: hands on what is due, then waits for the next notification or the
  // next due time; false once stopped with nothing left to hand on now.
  bool runPass() EXCLUDES(mutex_);
  // Waits, with `lock` holding mutex_, until notified or, unless `deadline` is max(), until the
  // deadline.
  void waitForWakeUp(UniqueMutexLock& lock, Clock::TimePoint deadline) REQUIRES(mutex_);
  // Whether the thread waits for work, counting the wake-up it is then owed (the caller signals
  // condition_ once it has released the lock).
  bool markWakeUpLocked() REQUIRES(mutex_);

  const std::chrono::nanoseconds repeatDelay_;
  Clock& clock_;
  mutable Mutex mutex_;
  std::condition_variable condition_;
  // Notified whenever queue_ changes.
  mutable std::condition_variable queueChanged_;
  Handler handler_ GUARDED_BY(mutex_);
  // Advanced under mutex_ by every setHandler, and read without it, so that a take being handed on
  // sees a new handler at once.
  std::atomic<uint64_t> handlerVersion_{0};
  bool stop_ GUARDED_BY(mutex_) = false;
  // The thread is in waitForWakeUp: only then does an enqueue notify the condition variable.
  bool waiting_ GUARDED_BY(mutex_) = false;
  // Counts the notifications of the condition variable, so that a wait ends on a notification made
  // after it began (and only on such a one), whatever the clock.
  uint64_t wakeUps_ GUARDED_BY(mutex_) = 0;
  uint64_t takes_ GUARDED_BY(mutex_) = 0;
  Queue queue_ GUARDED_BY(mutex_);
  // Directory path -> its pending repeat in queue_. Every entry points at a repeat of that directory.
  std::unordered_map<std::string, Queue::iterator> repeatIndex_ GUARDED_BY(mutex_);
  ServiceThread thread_{clock_};
};

}  // namespace qar
