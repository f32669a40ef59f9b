// The test master's metadata-change notifications (packet 4558): turns every change of a watched
// TestNamespace into one notification per subscription that covers it, and pushes them, and any a
// test writes by hand, to the links of the subscribed sessions.
#ifndef QAR_TESTS_TESTBED_MASTER_CHANGE_NOTIFIER_H_
#define QAR_TESTS_TESTBED_MASTER_CHANGE_NOTIFIER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/engine/testbed_packet.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {

constexpr uint32_t kMetadataChangedType = 4558;

// Subscription flags the notifier reads.
namespace subscription_flag {
constexpr uint16_t kWithPath = 0x02;    // fill changedPath
constexpr uint16_t kOwnChanges = 0x04;  // also the changes this session made
}  // namespace subscription_flag

// The fields of one 4558. Which of them go on the wire depends on the packet version.
struct ChangeNotice {
  uint32_t inode = 0;
  std::string changedPath;
  std::string dirPath;
  uint16_t events = 0;
  uint32_t flags = 0;
  bool operator==(const ChangeNotice&) const = default;
};

// Version 0: inode, events; 1: inode, changedPath, events; 2: inode, changedPath, dirPath,
// events; 3 and any later number: the fields of 2, then flags.
TestbedPacket encodeChangeNotice(const ChangeNotice& notice, uint32_t version);

// The notices a change gives: one per subscription covering it whose mask keeps an event and
// whose session may hear it, paths relative to the subscribed node. With the session each goes to.
std::vector<std::pair<uint32_t, ChangeNotice>> noticesFor(const NodeChange& change, uint32_t flags);

struct ChangeNotifierOptions {
  bool enabled = true;                 // off: changes are not turned into notifications
  uint32_t version = 3;                // packet version of the notifications made from changes
  uint32_t flags = 0;                  // the `flags` field of those notifications (version 3 and later)
  std::chrono::milliseconds delay{0};  // each push goes out this long (on the clock) after it was made
  size_t pushedKept = 4096;            // pushes pushed() keeps, the latest ones
  // On: every push is still made, ordered and recorded in pushed() (with links 0) but reaches no
  // link, as those of a master that dies before they go out.
  bool lose = false;
};

// One push as it went out.
struct PushedNotice {
  uint32_t sessionId = 0;
  TestbedPacket packet;
  size_t links = 0;  // how many links of the session got it
};

// Owns the push thread and the queue of pushes, each due at its time on the clock. Sends through
// the function it is given (a session id and a packet; returns how many links got it). Any
// thread may call any member; nothing throws except std::bad_alloc.
//
// A thread that serves requests may defer the pushes it makes (deferOnThisThread) and send them
// itself once its replies are written (sendDeferred): a change made by a request then costs no
// wake-up of the push thread, and no session hears of it before the reply to the request that made
// it went out. Pushes with a delay, and pushes made while others wait in the queue, go
// through the queue all the same. Whoever sends them, pushes go out in the order they were made.
class ChangeNotifier {
 public:
  using Send = std::function<size_t(uint32_t sessionId, const TestbedPacket& packet)>;
  // Every session that has a link: the target of a push to all.
  static constexpr uint32_t kAllSessions = 0;

  ChangeNotifier(Send send, Clock& clock);
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Turns the changes of `model` into notifications from now on (replacing a model watched before;
  // null stops watching).
  void watch(std::shared_ptr<TestNamespace> model);

  ChangeNotifierOptions options() const;
  void setOptions(const ChangeNotifierOptions& options);

  // Pushes a notification written by hand, after the delay like the others: explicit fields in
  // the given version, or a whole packet as it stands (any type, any bytes).
  void push(uint32_t sessionId, const ChangeNotice& notice, uint32_t version);
  void pushRaw(uint32_t sessionId, TestbedPacket packet);

  // The latest pushes that went out (at most options().pushedKept), in order.
  std::vector<PushedNotice> pushed() const;
  // How many pushes went out in all.
  size_t pushedCount() const;
  // Waits in real time until at least `n` pushes went out; returns whether they did.
  bool waitForPushed(size_t n, std::chrono::milliseconds timeout) const;
  // Pushes made so far (due or not, sent or not): exact as soon as the change that made them is
  // done, so a test compares it with pushed() after waitForPushed(made()).
  size_t made() const;
  // Pushes made but not yet due.
  size_t waiting() const;

  // Pushes this thread makes from now on wait for its sendDeferred() instead of the push thread.
  void deferOnThisThread();
  // Sends what this thread deferred, in order, and ends the deferral.
  void sendDeferred();

 private:
  struct Item {
    uint32_t sessionId = 0;
    TestbedPacket packet;
    uint64_t number = 0;  // in the order made, from 1
  };

  // What one thread defers for one notifier.
  struct Deferral {
    uint64_t notifier = 0;
    std::vector<Item> items;
  };
  // The calling thread's deferral for this notifier, or null.
  Deferral* deferralOfThisThread();

  void changed(const NodeChange& change);
  void enqueueLocked(uint32_t sessionId, TestbedPacket packet);
  void pushLoop();
  // Sends `item`, outside mutex_, once every push made before it went out, and records it.
  void sendAndRecord(std::unique_lock<std::mutex>& lock, Item item);

  // The deferrals of the calling thread, one per notifier it defers for: only that thread touches
  // them, so that a request that changes nothing defers and ends its deferral without a lock.
  static thread_local std::vector<Deferral> deferrals_;

  const Send send_;
  Clock& clock_;
  // Tells this notifier's deferrals from those of another, also of one that lived at the same address.
  const uint64_t id_;

  mutable std::mutex mutex_;                 // guards the fields below
  mutable std::condition_variable changed_;  // the queue, stopping: the push thread
  mutable std::condition_variable sent_;     // pushes that went out, stopping: senders, waiting tests
  ChangeNotifierOptions options_;
  // Queue by due time; equal times keep the order they were made in.
  std::multimap<Clock::TimePoint, Item> queue_;
  // The latest pushes; pushedCount_ counts them all.
  std::deque<PushedNotice> pushed_;
  size_t pushedCount_ = 0;
  size_t made_ = 0;
  // The number of the last push made, and of the next one whose turn it is to go out.
  uint64_t numbered_ = 0;
  uint64_t nextToSend_ = 1;
  bool stopping_ = false;

  // The model watched and the listener's id in it; changed only by watch().
  std::mutex watchMutex_;
  std::shared_ptr<TestNamespace> model_;
  uint64_t listenerId_ = 0;

  std::thread thread_;  // last: started when everything above exists
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_CHANGE_NOTIFIER_H_
