/*
 * Records what a test chunkserver was asked and did, writes its replies to the socket, and looks
 * up request handlers by message type. A handler replies through the link writer, which counts
 * each send in the record before the bytes leave. The record's lists and most of its counters
 * share one mutex and one condition variable, so a test can block until a count is reached. A
 * failed send, a stopping server or a deliberate close all surface as StreamClosedError, which
 * unwinds the handler.
 */
#include "testbed/chunkserver/chunkserver_call.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "testbed/engine/packet_stream.h"

namespace qar::testbed {

void ChunkserverRecord::addRead(uint64_t connectionId, const ChunkReadRequest& request) {
  // `keep_` is const, so it can be read before the lock is taken.
  if (!keep_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.push_back(ChunkReadRecord{connectionId, request});
  // All waiters are woken because they share one condition variable while waiting for different
  // lists and counts. Waking just one could pick a thread whose condition still fails.
  changed_.notify_all();
}

void ChunkserverRecord::addCrcNotice(uint64_t connectionId, const ChunkCrcNotice& notice) {
  if (!keep_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  notices_.push_back(ChunkCrcNoticeRecord{connectionId, notice});
  changed_.notify_all();
}

std::vector<ChunkReadRecord> ChunkserverRecord::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while requests keep arriving.
  return reads_;
}

std::vector<ChunkCrcNoticeRecord> ChunkserverRecord::crcNotices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notices_;
}

bool ChunkserverRecord::waitForReads(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when n reads are already there, and false if the time runs out first. The
  // count starts again from zero after clear().
  return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= n; });
}

bool ChunkserverRecord::waitForCrcNotices(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return notices_.size() >= n; });
}

namespace {

// One more of a counted event, under the record's lock, and every waiter told.
template <typename Count>
void countOne(std::mutex& mutex, std::condition_variable& changed, Count& count) {
  std::lock_guard<std::mutex> lock(mutex);
  ++count;
  changed.notify_all();
}

// Count is deduced from both `count` and `n`, so the two must have exactly the same type: size_t
// for served requests, uint64_t for copied sends.
template <typename Count>
bool waitForAtLeast(std::mutex& mutex, std::condition_variable& changed, const Count& count, Count n,
                    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return count >= n; });
}

}  // namespace

// Counts whatever `keep_` says, unlike the two add methods.
void ChunkserverRecord::countServed() { countOne(mutex_, changed_, served_); }

size_t ChunkserverRecord::served() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return served_;
}

bool ChunkserverRecord::waitForServed(size_t n, std::chrono::milliseconds timeout) const {
  return waitForAtLeast(mutex_, changed_, served_, n, timeout);
}

void ChunkserverRecord::countCopiedSend() { countOne(mutex_, changed_, copiedSends_); }

uint64_t ChunkserverRecord::copiedSends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copiedSends_;
}

bool ChunkserverRecord::waitForCopiedSends(uint64_t n, std::chrono::milliseconds timeout) const {
  return waitForAtLeast(mutex_, changed_, copiedSends_, n, timeout);
}

void ChunkserverRecord::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.clear();
  notices_.clear();
  // The counts of sends and copied sends are left running, so a test that clears the record must
  // compare them with an earlier reading.
  served_ = 0;
}

// Most members are references, so the link, clock, mutex, flags and record must outlive the
// writer.
ChunkLinkWriter::ChunkLinkWriter(Link& link, Clock& clock, std::mutex& mutex,
                                 std::condition_variable& wake, const bool& stopping,
                                 const std::atomic<bool>& serverSilent, ChunkserverRecord& record)
    : link_(link),
      clock_(clock),
      mutex_(mutex),
      wake_(wake),
      stopping_(stopping),
      serverSilent_(serverSilent),
      record_(record) {}

void ChunkLinkWriter::send(const TestbedPacket& packet) {
  // A silent link drops the packet without counting it, and the caller gets no sign of that.
  if (silent()) return;
  // Counted before it goes: a client that has read it finds it counted.
  record_.countSend();
  if (!link_.send(packet)) throw StreamClosedError("the client left");
}

void ChunkLinkWriter::sendGathered(std::vector<iovec> pieces, bool changing) {
  if (silent()) return;
  // Straight from the store's blocks to the socket: a copy per block would make this server the
  // slower end of a benchmark. Only this link's thread writes on it (the server sends nothing
  // unsolicited), so the bytes of two packets cannot interleave.
  record_.countSend();
  // Bytes that may change go out only in a call that does not wait; what it leaves is copied at
  // once. (No lock holds the block's writers back meanwhile: a client that stopped reading would
  // stop them too.)
  bool mayWait = !changing;
  // Declared outside the loop because `pieces` points into it once the rest has been copied.
  std::vector<uint8_t> copy;
  size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = pieces.size() - first;
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t sent = ::sendmsg(link_.fd(), &message, MSG_NOSIGNAL | (mayWait ? 0 : MSG_DONTWAIT));
    // A full socket counts as zero bytes taken, which leads on to the copy below.
    if (sent < 0 && errno == EAGAIN && !mayWait) sent = 0;
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the shutdown may overwrite errno.
      const int error = errno;
      link_.shutdown();
      throw StreamClosedError(std::string("send failed: ") + std::strerror(error));
    }
    size_t done = static_cast<size_t>(sent);
    // Skips the pieces sent whole and trims the one sent in part. With pieces of 16 and 65,536
    // bytes and 1,016 sent, the first is dropped and the second starts 1,000 bytes in, with 64,536
    // left.
    while (first < pieces.size() && done >= pieces[first].iov_len) {
      done -= pieces[first].iov_len;
      ++first;
    }
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
      pieces[first].iov_len -= done;
    }
    if (first < pieces.size() && !mayWait) {
      for (size_t i = first; i < pieces.size(); ++i) {
        const uint8_t* bytes = static_cast<const uint8_t*>(pieces[i].iov_base);
        copy.insert(copy.end(), bytes, bytes + pieces[i].iov_len);
      }
      // The copy can no longer change, so later calls may wait for room. Setting `mayWait` also
      // means this branch runs at most once per call.
      pieces.assign({iovec{copy.data(), copy.size()}});
      first = 0;
      mayWait = true;
      record_.countCopiedSend();
    }
  }
}

void ChunkLinkWriter::pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ends the wait early, or at once if the server is already stopping. False means
  // the delay ran its course.
  if (clock_.waitFor(wake_, lock, delay, [&] { return stopping_; })) {
    throw StreamClosedError("the server stops");
  }
}

void ChunkLinkWriter::closeNow(const char* why) {
  link_.shutdown();
  throw StreamClosedError(why);
}

void ChunkserverHandlers::set(uint32_t type, ChunkserverHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later handler for the same type replaces the earlier one.
  handlers_[type] = std::move(handler);
}

std::optional<ChunkserverHandler> ChunkserverHandlers::find(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = handlers_.find(type);
  if (found == handlers_.end()) return std::nullopt;
  // Handing out a copy lets the handler run without the table's lock, and a set() meanwhile does
  // not disturb it.
  return found->second;
}

}  // namespace qar::testbed
