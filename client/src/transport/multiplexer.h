#pragma once

#include <apr_poll.h>
#include <apr_pools.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "transport/multiplexable.h"
#include "qar_common/core/exceptions.h"

namespace qar {

class AprMemory;

// A failure of a poll set or its memory pool.
class MultiplexerException : public Exception {
 public:
  MultiplexerException(const std::string& message, apr_status_t status);
};

// Drives many non-blocking connections from one thread through an APR poll set: before every poll it asks
// each connection what it wants, then lets each ready connection do its own I/O, completes asynchronous
// connects and enforces a connect and a receive time-out. A connection with a receive watch has the
// watch polled for its readability instead (one more descriptor of the poll set's size).
//
// Owns its pool (drawing on a shared allocator when given one), its poll set and one descriptor per
// registered connection; the connections are not
// owned and must outlive their registration. Used by one thread at a time (registration, time-outs and
// passes); InterruptibleMultiplexer's interrupt() and interruptIfPolling() are the only calls other
// threads may make. Throws MultiplexerException for poll-set failures and MultiplexableException for
// failures of one connection.
class Multiplexer {
 public:
  // With `memory`, the pool draws on that shared allocator, which must outlive the multiplexer;
  // without, on an allocator of its own.
  explicit Multiplexer(unsigned size, AprMemory* memory = nullptr);
  Multiplexer(Multiplexer&& other) noexcept;
  Multiplexer& operator=(Multiplexer&& other) noexcept;
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;
  virtual ~Multiplexer();

  void addConnection(Multiplexable* connection);
  // Ignores a connection that is not registered.
  void removeConnection(Multiplexable* connection);
  void clearConnections();

  void addDescriptor(apr_pollfd_t* descriptor);
  void removeDescriptor(apr_pollfd_t* descriptor);

  // 0 switches a check off.
  void setConnectTimeout(std::chrono::microseconds timeout) { connectTimeout_ = timeout; }
  void setReceiveTimeout(std::chrono::microseconds timeout) { receiveTimeout_ = timeout; }
  // When on, a connected connection that wants to send writes right before the poll, and again
  // right after a wake-up of an InterruptibleMultiplexer, instead of waiting for a poll that would
  // only report its socket writable (which a socket nearly always is): one poll less per packet
  // sent. Off by default.
  void setWriteBeforePoll(bool on) { writeBeforePoll_ = on; }

  // One pass: update requested events, poll for at most `timeout`, dispatch, check time-outs.
  void waitAndHandleEvents(std::chrono::microseconds timeout);

  // One pass without poll and without time-out checks: sends and receives what connected sockets can.
  void handleEvents();

  size_t connectionCount() const { return descriptors_.size(); }

 protected:
  // Creates only the pool; the subclass creates the poll set.
  explicit Multiplexer(AprMemory* memory);
  void createPollset(unsigned size, apr_uint32_t flags);

  // Called by waitAndHandleEvents before it asks the connections what they want, and once the
  // poll has returned or failed.
  virtual void enterPoll() {}
  virtual void leavePoll() {}
  // A signalled descriptor of the subclass's own (added with a null client_data); true when it
  // announced queued data.
  virtual bool handleOwnDescriptor(const apr_pollfd_t& descriptor) {
    (void)descriptor;
    return false;
  }

  apr_pollset_t* pollset_ = nullptr;
  apr_pool_t* pool_ = nullptr;

 private:
  void updateRequestedEvents(apr_pollfd_t& descriptor);
  void dispatch(const apr_pollfd_t& descriptor);
  // The read step of a connection whose receive watch polled readable.
  void dispatchWatch(const apr_pollfd_t& watch);
  void checkTimeouts();
  // One write step for every connected connection that wants to send.
  void writeQueued();

  std::list<apr_pollfd_t> descriptors_;
  // The receive watches of the connections that have one (see Multiplexable::receiveWatch).
  std::list<apr_pollfd_t> watches_;
  std::chrono::microseconds connectTimeout_{0};
  std::chrono::microseconds receiveTimeout_{0};
  bool writeBeforePoll_ = false;
};

// A multiplexer whose poll can be cut short from another thread, through an eventfd in its poll
// set. Throws MultiplexerException also when the eventfd cannot be made.
class InterruptibleMultiplexer : public Multiplexer {
 public:
  explicit InterruptibleMultiplexer(unsigned size);
  InterruptibleMultiplexer(InterruptibleMultiplexer&& other) noexcept = default;
  // Swaps, so that each poll set keeps the eventfd it holds.
  InterruptibleMultiplexer& operator=(InterruptibleMultiplexer&& other) noexcept;
  ~InterruptibleMultiplexer() override;

  // Wakes a thread blocked in waitAndHandleEvents; if none is, the next poll returns at once. Any thread.
  void interrupt();
  // For data just queued on a connection: wakes the polling thread only when it may be asleep,
  // that is from the moment its pass starts asking the connections what they want until its poll
  // returns, and only once per poll. A thread between passes asks every connection again before
  // it polls, so the data is seen either way, provided that the connection's wantSend() reads it
  // under a lock (or with an ordering at least as strong) that the queueing thread also took.
  // Saves a system call on both sides whenever the poller is awake anyway. Any thread.
  void interruptIfPolling();

 protected:
  void enterPoll() override;
  void leavePoll() override;
  bool handleOwnDescriptor(const apr_pollfd_t& descriptor) override;

 private:
  struct Wakeup;
  std::unique_ptr<Wakeup> wakeup_;
};

}  // namespace qar
