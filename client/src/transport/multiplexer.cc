/*
 * Drives many non-blocking connections from one thread over an APR poll set. Each pass writes what
 * is queued if so configured, asks the connections which events they want, polls, hands the
 * signalled events to their connections and then checks the time-outs. A failure of one connection
 * leaves the pass as a MultiplexableException naming it, while a failure of the poll set itself is
 * a MultiplexerException. The interruptible variant adds an eventfd to the same poll set, through
 * which other threads cut a poll short; a flag raised around the poll spares them needless
 * signals.
 */
#include "transport/multiplexer.h"

#include <apr_portable.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "qar_common/core/logging.h"
#include "transport/apr_memory.h"
#include "qar_common/core/duration.h"

namespace qar {

namespace {

// poll() reports these whether or not they were requested, so they never appear in the requested
// events.
constexpr apr_int16_t kFailureEvents = APR_POLLERR | APR_POLLHUP | APR_POLLNVAL;

std::string addressText(Multiplexable* connection) {
  return connection->getSocket().getRemoteAddress().toString(':');
}

// One write step of a connected connection that wants to send.
void writeIfWanted(Multiplexable* connection) {
  // A connection still connecting is passed over; dispatch() sends for it once its connect has
  // completed.
  if (connection->getSocket().isConnected() && connection->wantSend()) {
    try {
      connection->sendData();
    } catch (const Exception& e) {
      throw MultiplexableException("error while sending data to " + addressText(connection), e, connection);
    }
  }
}

}  // namespace

MultiplexerException::MultiplexerException(const std::string& message, apr_status_t status)
    : Exception(message + "(" + aprErrorString(status) + ")", QarStatus::kIoError) {}

// Creates the pool only; a constructor that builds on this one must call createPollset() before
// anything is registered. No destructor runs when this one throws.
Multiplexer::Multiplexer(AprMemory* memory) {
  apr_status_t status = memory != nullptr ? memory->createPool(&pool_) : apr_pool_create_unmanaged(&pool_);
  if (status != APR_SUCCESS) {
    pool_ = nullptr;
    throw MultiplexerException("failed to allocate memory pool", status);
  }
}

Multiplexer::Multiplexer(unsigned size, AprMemory* memory) : Multiplexer(memory) {
  createPollset(size, 0);
}

// Runs after the delegated or base constructor has finished, so the destructor does run when this
// throws. Both pointers are therefore null by then, or the pool would be destroyed twice.
void Multiplexer::createPollset(unsigned size, apr_uint32_t flags) {
  apr_status_t status = apr_pollset_create_ex(&pollset_, size, pool_, flags, APR_POLLSET_POLL);
  if (status != APR_SUCCESS) {
    pollset_ = nullptr;
    apr_pool_destroy(std::exchange(pool_, nullptr));
    throw MultiplexerException("failed to create pollset", status);
  }
}

// The registrations stay valid, since they point to the connections and not to the multiplexer.
Multiplexer::Multiplexer(Multiplexer&& other) noexcept
    : pollset_(std::exchange(other.pollset_, nullptr)),
      pool_(std::exchange(other.pool_, nullptr)),
      descriptors_(std::move(other.descriptors_)),
      watches_(std::move(other.watches_)),
      connectTimeout_(other.connectTimeout_),
      receiveTimeout_(other.receiveTimeout_),
      writeBeforePoll_(other.writeBeforePoll_) {
  // The moved-from object has no poll set any more, so its destructor must find no descriptors to
  // remove from it.
  other.descriptors_.clear();
  other.watches_.clear();
}

// Swapping leaves this object's former pool, poll set and registrations to be released by the
// other one's destructor.
Multiplexer& Multiplexer::operator=(Multiplexer&& other) noexcept {
  std::swap(pollset_, other.pollset_);
  std::swap(descriptors_, other.descriptors_);
  std::swap(watches_, other.watches_);
  std::swap(pool_, other.pool_);
  std::swap(connectTimeout_, other.connectTimeout_);
  std::swap(receiveTimeout_, other.receiveTimeout_);
  std::swap(writeBeforePoll_, other.writeBeforePoll_);
  return *this;
}

Multiplexer::~Multiplexer() {
  try {
    clearConnections();
  } catch (const Exception&) {
    // The poll set goes away just below; nothing to save.
  }
  // The poll set was allocated from the pool, so it has to go first.
  if (pollset_ != nullptr) {
    apr_pollset_destroy(pollset_);
  }
  if (pool_ != nullptr) {
    apr_pool_destroy(pool_);
  }
}

// The poll set keeps its own copy of the descriptor, so the argument may be a local, and a later
// change to it has no effect until it is removed and added again.
void Multiplexer::addDescriptor(apr_pollfd_t* descriptor) {
  apr_status_t status = apr_pollset_add(pollset_, descriptor);
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to add descriptor to pollset", status);
  }
}

void Multiplexer::removeDescriptor(apr_pollfd_t* descriptor) {
  apr_status_t status = apr_pollset_remove(pollset_, descriptor);
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to remove descriptor from pollset", status);
  }
}

// The connection is not owned and must stay alive until it is removed. One with a receive watch
// takes two places in the poll set, which the size given at construction has to allow for.
void Multiplexer::addConnection(Multiplexable* connection) {
  apr_pollfd_t descriptor{};
  descriptor.p = pool_;
  descriptor.desc_type = APR_POLL_SOCKET;
  // Nothing is requested yet; updateRequestedEvents() fills this in before the next poll.
  descriptor.reqevents = 0;
  descriptor.desc.s = connection->getSocket().aprSocket();
  descriptor.client_data = connection;
  addDescriptor(&descriptor);
  descriptors_.push_back(descriptor);
  if (apr_file_t* watch = connection->receiveWatch()) {
    apr_pollfd_t watchDescriptor{};
    watchDescriptor.p = pool_;
    watchDescriptor.desc_type = APR_POLL_FILE;
    watchDescriptor.reqevents = APR_POLLIN;
    watchDescriptor.desc.f = watch;
    watchDescriptor.client_data = connection;
    try {
      addDescriptor(&watchDescriptor);
    } catch (const MultiplexerException&) {
      // Takes the socket back out, so that a connection is registered either completely or not at
      // all.
      removeDescriptor(&descriptors_.back());
      descriptors_.pop_back();
      throw;
    }
    watches_.push_back(watchDescriptor);
  }
}

// A connection that is not registered is ignored.
void Multiplexer::removeConnection(Multiplexable* connection) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->client_data == connection) {
      removeDescriptor(&*it);
      watches_.erase(it);
      break;
    }
  }
  for (auto it = descriptors_.begin(); it != descriptors_.end(); ++it) {
    if (it->client_data == connection) {
      removeDescriptor(&*it);
      descriptors_.erase(it);
      return;
    }
  }
}

void Multiplexer::clearConnections() {
  for (auto& watch : watches_) {
    removeDescriptor(&watch);
  }
  watches_.clear();
  for (auto& descriptor : descriptors_) {
    removeDescriptor(&descriptor);
  }
  descriptors_.clear();
}

// Brings the poll set in line with what the connection wants now. While connecting it waits for
// writability, by which poll() reports the end of a connect.
void Multiplexer::updateRequestedEvents(apr_pollfd_t& descriptor) {
  auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
  bool connected = connection->getSocket().isConnected();
  apr_int16_t wanted = 0;
  // A connection with a receive watch has its readability polled there.
  if (connected && connection->receiveWatch() == nullptr && connection->wantReceive()) {
    wanted |= APR_POLLIN;
  }
  if (!connected || connection->wantSend()) {
    wanted |= APR_POLLOUT;
  }
  // APR cannot change an entry in place, so it is removed and added again, but only on a real
  // change. A connection that goes from receiving to also sending moves from APR_POLLIN to
  // APR_POLLIN | APR_POLLOUT; one that keeps receiving costs nothing.
  if (wanted != descriptor.reqevents) {
    removeDescriptor(&descriptor);
    descriptor.reqevents = wanted;
    addDescriptor(&descriptor);
  }
}

void Multiplexer::dispatch(const apr_pollfd_t& descriptor) {
  auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
  // The address is formatted only for a failure's text: most passes have none.
  apr_int16_t events = descriptor.rtnevents;

  // A connect that failed reports an error together with writability: it never was connected.
  if ((events & kFailureEvents) && !connection->getSocket().isConnected()) {
    throw MultiplexableException("error signaled while polling on " + addressText(connection), connection);
  }
  // Reading comes before the failure check at the end, so that the last data of a closing peer is
  // not lost: for APR_POLLIN with APR_POLLHUP, receiveData() runs first and the hang-up is thrown
  // afterwards.
  if (events & APR_POLLIN) {
    try {
      connection->receiveData();
    } catch (const Exception& e) {
      throw MultiplexableException("error while receiving data from " + addressText(connection), e, connection);
    }
  }
  if (events & APR_POLLOUT) {
    if (!connection->getSocket().isConnected()) {
      try {
        connection->doneConnecting();
      } catch (const Exception& e) {
        throw MultiplexableException("error after connecting to" + addressText(connection), e, connection);
      }
    }
    // Asked again because a connect requests writability even when there is nothing to send.
    if (connection->wantSend()) {
      try {
        connection->sendData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while sending data to " + addressText(connection), e, connection);
      }
    }
  }
  if (events & kFailureEvents) {
    throw MultiplexableException("error signaled while polling on " + addressText(connection), connection);
  }
}

// Handles a signalled receive watch, which stands in for the readability of the socket.
void Multiplexer::dispatchWatch(const apr_pollfd_t& watch) {
  auto* connection = static_cast<Multiplexable*>(watch.client_data);
  // The socket's own descriptor reports failures and completes a connect.
  if (!connection->getSocket().isConnected()) {
    return;
  }
  try {
    connection->receiveData();
  } catch (const Exception& e) {
    throw MultiplexableException("error while receiving data from " + addressText(connection), e, connection);
  }
}

// A limit of zero switches that check off, and a time equal to the limit still passes. The first
// connection over its limit ends the check by its exception, so others that are late too are
// reported by later passes.
void Multiplexer::checkTimeouts() {
  for (auto& descriptor : descriptors_) {
    auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
    bool connected = connection->getSocket().isConnected();
    if (connectTimeout_.count() != 0 && !connected &&
        connection->timeSinceLastActivity() > connectTimeout_) {
      throw MultiplexableException("could not connect to " + addressText(connection) + " within " +
                                       durationToString(connectTimeout_, DurationFormat::kLong),
                                   connection);
    }
    if (receiveTimeout_.count() != 0 && connected &&
        connection->timeSinceDataReceived() > receiveTimeout_) {
      throw MultiplexableException("no data received from " + addressText(connection) + " within " +
                                       durationToString(receiveTimeout_, DurationFormat::kLong),
                                   connection);
    }
  }
}

// One pass. An exception ends it at once, and events not yet handled are signalled again by the
// next poll as long as their condition lasts.
void Multiplexer::waitAndHandleEvents(std::chrono::microseconds timeout) {
  // Leaves the poll window on every way out, so that a failed pass never leaves a waker believing
  // that the poller sleeps.
  struct PollWindow {
    // Must come before the connections are asked what they want: data queued after that question
    // then finds the flag raised and interrupts the poll.
    explicit PollWindow(Multiplexer& m) : multiplexer(m) { multiplexer.enterPoll(); }
    ~PollWindow() { leave(); }
    void leave() {
      // Called right after the poll and again by the destructor; only the first call counts.
      if (open) {
        open = false;
        multiplexer.leavePoll();
      }
    }
    Multiplexer& multiplexer;
    bool open = true;
  } window(*this);

  // Writing before the events are computed saves a request for writability, and so a wake-up, for
  // whatever the socket takes at once.
  if (writeBeforePoll_) {
    writeQueued();
  }
  for (auto& descriptor : descriptors_) {
    updateRequestedEvents(descriptor);
  }

  apr_int32_t count = 0;
  const apr_pollfd_t* signalled = nullptr;
  apr_status_t status = apr_pollset_poll(pollset_, timeout.count(), &count, &signalled);
  // From here the thread is awake, so wakers need not signal; what they queue now is seen by the
  // next pass before it polls.
  window.leave();
  if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status) && !APR_STATUS_IS_TIMEUP(status)) {
    throw MultiplexerException("failed to call poll() on pollset", status);
  }
  if (APR_STATUS_IS_TIMEUP(status)) {
    count = 0;
  }
  // An interruption may come with other descriptors; they are handled all the same.
  bool dataQueued = false;
  if (signalled != nullptr) {
    for (apr_int32_t i = 0; i < count; ++i) {
      // A registered connection always sets client_data, so null marks the multiplexer's own
      // descriptor.
      if (signalled[i].client_data == nullptr) {
        // The call stands left of the || so that it is made, and the descriptor drained, whatever
        // was found before.
        dataQueued = handleOwnDescriptor(signalled[i]) || dataQueued;
      } else if (signalled[i].desc_type == APR_POLL_FILE) {
        dispatchWatch(signalled[i]);
      } else {
        dispatch(signalled[i]);
      }
    }
  }
  // A wake-up usually means that a packet was queued: send it now rather than after one more pass.
  if (dataQueued && writeBeforePoll_) {
    // The wake-up does not say which connection has data, so all are tried.
    writeQueued();
  }

  // Comes after the events, so that data received in this pass counts before a connection is
  // judged silent.
  checkTimeouts();
}

void Multiplexer::writeQueued() {
  for (auto& descriptor : descriptors_) {
    writeIfWanted(static_cast<Multiplexable*>(descriptor.client_data));
  }
}

// A pass without a poll: every connected connection gets its turn to write and then read, which is
// possible because neither operation blocks. A failure ends the pass before the connections behind
// it.
void Multiplexer::handleEvents() {
  for (auto& descriptor : descriptors_) {
    auto* connection = static_cast<Multiplexable*>(descriptor.client_data);
    writeIfWanted(connection);
    if (connection->getSocket().isConnected() && connection->wantReceive()) {
      try {
        connection->receiveData();
      } catch (const Exception& e) {
        throw MultiplexableException("error while receiving data from " + addressText(connection), e,
                                     connection);
      }
    }
  }
}

// The eventfd that cuts a poll short, and whether the owner's thread may be asleep in the poll.
struct InterruptibleMultiplexer::Wakeup {
  ~Wakeup() {
    // The descriptor is still -1 when construction failed before the eventfd was made.
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Signals add up in the eventfd's counter: three of them before the poller reads make it 3, and
  // a single read takes it back to 0, so they cost one wake-up.
  void signal() const {
    const uint64_t one = 1;
    // Fails only when the counter would overflow, which a drained counter never comes near; the
    // poll then returns at once anyway.
    while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  int fd = -1;
  apr_pollfd_t descriptor{};
  // Raised by enterPoll(), lowered by leavePoll() or by the first waker that takes it.
  std::atomic<bool> polling{false};
};

InterruptibleMultiplexer::InterruptibleMultiplexer(unsigned size)
    : Multiplexer(nullptr), wakeup_(std::make_unique<Wakeup>()) {
  // One slot more for the eventfd.
  createPollset(size + 1, 0);
  // Non-blocking, so that draining a counter that is already zero returns instead of hanging the
  // poller.
  wakeup_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeup_->fd < 0) {
    throw MultiplexerException("failed to create eventfd", APR_FROM_OS_ERROR(errno));
  }
  apr_file_t* file = nullptr;
  apr_os_file_t osFile = wakeup_->fd;
  apr_status_t status = apr_os_file_put(&file, &osFile, APR_FOPEN_READ, pool_);
  if (status != APR_SUCCESS) {
    throw MultiplexerException("failed to wrap eventfd", status);
  }
  wakeup_->descriptor.p = pool_;
  wakeup_->descriptor.desc_type = APR_POLL_FILE;
  wakeup_->descriptor.reqevents = APR_POLLIN;
  wakeup_->descriptor.desc.f = file;
  wakeup_->descriptor.client_data = nullptr;
  // Kept out of descriptors_, so clearConnections() and the loops over the connections pass it by
  // and it stays registered.
  addDescriptor(&wakeup_->descriptor);
}

// The poll set holds the eventfd's descriptor, so both must change hands together. No other thread
// may interrupt either object meanwhile, as the pointer is swapped without a lock.
InterruptibleMultiplexer& InterruptibleMultiplexer::operator=(InterruptibleMultiplexer&& other) noexcept {
  Multiplexer::operator=(std::move(other));
  std::swap(wakeup_, other.wakeup_);
  return *this;
}

InterruptibleMultiplexer::~InterruptibleMultiplexer() = default;

// Signals even when no poll is running; the counter then stays up and makes the next poll return
// at once.
void InterruptibleMultiplexer::interrupt() { wakeup_->signal(); }

void InterruptibleMultiplexer::interruptIfPolling() {
  // Pairs with enterPoll(): either the poller's look at the connections comes after the caller
  // queued its data, or this exchange sees the flag it set before looking.
  if (wakeup_->polling.exchange(false)) {
    wakeup_->signal();
  }
}

void InterruptibleMultiplexer::enterPoll() { wakeup_->polling.store(true); }

void InterruptibleMultiplexer::leavePoll() { wakeup_->polling.store(false); }

// Drains the counter, without which the eventfd would stay readable and every later poll would
// return at once. The result reports that data may have been queued.
bool InterruptibleMultiplexer::handleOwnDescriptor(const apr_pollfd_t& descriptor) {
  (void)descriptor;
  uint64_t count = 0;
  // Nonblocking: a second drain in the same pass, or a racing one, finds nothing and that is fine.
  while (::read(wakeup_->fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace qar
