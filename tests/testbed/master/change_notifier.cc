/*
 * Turns changes of a namespace into encoded packets and sends them one at a time in the order they
 * were made. A change or a hand-written push takes the next number under mutex_, then lands either
 * in the calling thread's deferral or in the queue ordered by due time. sendDeferred and the push
 * thread both end in sendAndRecord, which waits for the item's turn, sends it with mutex_ released
 * and records the result. Deferrals are thread-local and need no lock, while the queue, counters
 * and options are shared under mutex_.
 */
#include "testbed/master/change_notifier.h"

#include <algorithm>
#include <atomic>

namespace qar::testbed {

namespace {

// "/" followed by the names of chain[first..last), joined by "/"; "/" when the range is empty.
std::string relativePath(const std::vector<std::pair<uint32_t, std::string>>& chain, size_t first,
                         size_t last) {
  std::string path;
  for (size_t i = first; i < last; ++i) path += "/" + chain[i].second;
  return path.empty() ? "/" : path;
}

}  // namespace

TestbedPacket encodeChangeNotice(const ChangeNotice& notice, uint32_t version) {
  WireWriter body;
  body.u32(notice.inode);
  if (version >= 1) body.string(notice.changedPath);
  if (version >= 2) body.string(notice.dirPath);
  body.u16(notice.events);
  if (version >= 3) body.u32(notice.flags);
  return TestbedPacket::make(kMetadataChangedType, version, body);
}

std::vector<std::pair<uint32_t, ChangeNotice>> noticesFor(const NodeChange& change, uint32_t flags) {
  std::vector<std::pair<uint32_t, ChangeNotice>> notices;
  const std::vector<std::pair<uint32_t, std::string>>& chain = change.chain;
  if (chain.empty()) return notices;
  for (const NodeSubscription& subscription : change.subscriptions) {
    const uint16_t events = change.events & subscription.events;
    if (events == 0) continue;
    // Origin 0 belongs to no session, so such a change is never taken for a subscriber's own.
    const bool own = change.originSession != 0 && change.originSession == subscription.sessionId;
    if (own && (subscription.flags & subscription_flag::kOwnChanges) == 0) continue;
    // The chain runs from the root to the changed node. With nodes 1, 5 "d", 6 "e", 7 "f" and a
    // subscription on 5, at becomes 1: dirPath joins chain[2..3) to "/e" and changedPath joins
    // chain[2..4) to "/e/f". A subscription on 7 gives empty ranges, hence "/" for both.
    size_t at = 0;
    while (at < chain.size() && chain[at].first != subscription.inode) ++at;
    if (at == chain.size()) continue;
    ChangeNotice notice;
    notice.inode = change.inode();
    notice.events = events;
    notice.flags = flags;
    // The directory of the change, seen from the subscribed node; the node itself when the change
    // is the subscribed node's own.
    notice.dirPath = relativePath(chain, at + 1, std::max(at + 1, chain.size() - 1));
    if ((subscription.flags & subscription_flag::kWithPath) != 0) {
      notice.changedPath = relativePath(chain, at + 1, chain.size());
    }
    notices.emplace_back(subscription.sessionId, std::move(notice));
  }
  return notices;
}

thread_local std::vector<ChangeNotifier::Deferral> ChangeNotifier::deferrals_;

namespace {

uint64_t nextNotifierId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

// The clock is kept by reference and read by the push thread, so it must outlive the notifier.
ChangeNotifier::ChangeNotifier(Send send, Clock& clock)
    : send_(std::move(send)), clock_(clock), id_(nextNotifierId()), thread_(&ChangeNotifier::pushLoop, this) {}

ChangeNotifier::~ChangeNotifier() {
  // The listener holds a bare `this`, so it is removed while every member still exists.
  watch(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that a thread between testing its condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
    changed_.notify_all();
    sent_.notify_all();
  }
  thread_.join();
}

void ChangeNotifier::watch(std::shared_ptr<TestNamespace> model) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  // listenerId_ has meaning only in the model that gave it, so the removal comes before model_ is
  // replaced.
  if (model_) model_->removeChangeListener(listenerId_);
  model_ = std::move(model);
  listenerId_ = 0;
  if (model_) listenerId_ = model_->addChangeListener([this](const NodeChange& change) { changed(change); });
}

ChangeNotifierOptions ChangeNotifier::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void ChangeNotifier::setOptions(const ChangeNotifierOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
}

void ChangeNotifier::changed(const NodeChange& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!options_.enabled) return;
  // One hold of the lock covers the whole change: its notices share the same options and get
  // consecutive numbers.
  for (auto& [sessionId, notice] : noticesFor(change, options_.flags)) {
    enqueueLocked(sessionId, encodeChangeNotice(notice, options_.version));
  }
}

void ChangeNotifier::push(uint32_t sessionId, const ChangeNotice& notice, uint32_t version) {
  pushRaw(sessionId, encodeChangeNotice(notice, version));
}

void ChangeNotifier::pushRaw(uint32_t sessionId, TestbedPacket packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  enqueueLocked(sessionId, std::move(packet));
}

void ChangeNotifier::enqueueLocked(uint32_t sessionId, TestbedPacket packet) {
  ++made_;
  Item item{sessionId, std::move(packet), ++numbered_};
  // With pushes already queued, deferring would only make this thread wait in sendDeferred for the
  // push thread to send the earlier numbers.
  if (options_.delay.count() == 0 && queue_.empty()) {
    if (Deferral* deferral = deferralOfThisThread()) {
      deferral->items.push_back(std::move(item));
      return;
    }
  }
  queue_.emplace(clock_.now() + options_.delay, std::move(item));
  changed_.notify_all();
}

ChangeNotifier::Deferral* ChangeNotifier::deferralOfThisThread() {
  // The pointer returned leads into deferrals_ and is good only until this thread adds or erases a
  // deferral.
  for (Deferral& deferral : deferrals_) {
    if (deferral.notifier == id_) return &deferral;
  }
  return nullptr;
}

void ChangeNotifier::deferOnThisThread() {
  if (deferralOfThisThread() == nullptr) deferrals_.push_back(Deferral{id_, {}});
}

void ChangeNotifier::sendDeferred() {
  Deferral* deferral = deferralOfThisThread();
  if (deferral == nullptr) return;
  // The items are taken and the deferral erased before anything is sent, so a push this thread
  // makes from here on goes to the queue.
  std::vector<Item> items = std::move(deferral->items);
  deferrals_.erase(deferrals_.begin() + (deferral - deferrals_.data()));
  if (items.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  for (Item& item : items) sendAndRecord(lock, std::move(item));
}

void ChangeNotifier::sendAndRecord(std::unique_lock<std::mutex>& lock, Item item) {
  // Pushes leave in the order they were made, whichever thread sends them: a client applies
  // notices in the order they come. The pushes made before this one are on their way from threads
  // that send them promptly (a batch's end, the push thread); the deadline only keeps a stuck
  // sender from stopping every other.
  sent_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || item.number <= nextToSend_; });
  // Read while the lock is still held; send_ then runs without it, so a slow link does not block
  // threads that make pushes.
  const bool lose = options_.lose;
  lock.unlock();
  const size_t links = lose ? 0 : send_(item.sessionId, item.packet);
  lock.lock();
  // After a timed-out wait a later push can overtake an earlier one, and max keeps the turn from
  // moving back: if 5 went out first the turn is 6, and 4 finishing afterwards leaves it at 6.
  nextToSend_ = std::max(nextToSend_, item.number + 1);
  // The trimming below keeps at least this push, even when pushedKept is 0.
  pushed_.push_back(PushedNotice{item.sessionId, std::move(item.packet), links});
  while (pushed_.size() > std::max<size_t>(options_.pushedKept, 1)) pushed_.pop_front();
  ++pushedCount_;
  sent_.notify_all();
}

std::vector<PushedNotice> ChangeNotifier::pushed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {pushed_.begin(), pushed_.end()};
}

size_t ChangeNotifier::pushedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushedCount_;
}

bool ChangeNotifier::waitForPushed(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Lost pushes and those that reached no link count as well.
  return sent_.wait_for(lock, timeout, [&] { return pushedCount_ >= n; });
}

size_t ChangeNotifier::made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

size_t ChangeNotifier::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void ChangeNotifier::pushLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Stopping ends the loop even with pushes still queued; those are not sent.
  while (!stopping_) {
    if (queue_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      continue;
    }
    const Clock::TimePoint due = queue_.begin()->first;
    if (clock_.now() < due) {
      // A new push may be due earlier than the one waited for, so a change in size or in the first
      // due time ends the wait and the loop looks again. As queued is at least 1, testing the size
      // first keeps begin() from being read on an empty queue.
      const size_t queued = queue_.size();
      clock_.waitUntil(changed_, lock, due, [&] {
        return stopping_ || queue_.size() != queued || queue_.begin()->first != due;
      });
      continue;
    }
    // Taken out before sendAndRecord releases the lock, so waiting() no longer counts it while it
    // is being sent.
    Item item = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    sendAndRecord(lock, std::move(item));
  }
}

}  // namespace qar::testbed
