/*
 * Keeps sessions in a map by id under one mutex and hands out copies, so no caller holds a
 * reference into the map. Changes wake waitFor(), and making or closing a session also runs the
 * change listener once the lock is released. A lookup that fails in matches() may pull in a dump
 * from the source, which load() swaps in whole. dump() and load() are mirror images and have to
 * change together.
 */
#include "testbed/master/session_registry.h"

#include <cstdio>
#include <random>

#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

// make() releases the lock before the listener runs. The listener may call dump(), which takes the
// same non-recursive mutex and would deadlock if the lock were still held.
TestbedSession SessionRegistry::create(const std::string& user, uint64_t flags, uint32_t form,
                                       bool withToken) {
  TestbedSession session = make(user, flags, form, withToken);
  notifyChanged();
  return session;
}

TestbedSession SessionRegistry::make(const std::string& user, uint64_t flags, uint32_t form,
                                             bool withToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  TestbedSession session;
  session.id = nextId_++;
  session.user = user;
  session.flags = flags;
  session.form = form;
  if (withToken) {
    // One engine per thread, seeded once on the thread's first use.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[33];
    // Sixteen random hex digits and sixteen of the counter make 32, plus the terminator 33. The
    // counter keeps tokens of this registry distinct even if the random halves were equal; the
    // first one ends in 0000000000000001.
    std::snprintf(text, sizeof(text), "%016llx%016llx",
                  static_cast<unsigned long long>(engine()),
                  static_cast<unsigned long long>(++tokenCounter_));
    session.token = text;
  }
  sessions_[session.id] = session;
  changed_.notify_all();
  return session;
}

// Closed sessions are found too; the caller has to look at `closed`.
std::optional<TestbedSession> SessionRegistry::find(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// A wrong token or a closed session counts as a miss as well, so it also asks the source. No lock
// is held while the source runs.
bool SessionRegistry::matches(uint32_t id, const std::string& token) {
  if (matchesNow(id, token)) return true;
  if (!source_) return false;
  // Made elsewhere since this registry last looked: another master's, shared through a file.
  const std::vector<uint8_t> dumped = source_();
  if (dumped.empty()) return false;
  try {
    load(dumped);
  } catch (const std::exception&) {
    // An unreadable dump is treated like a missing one: the answer is no, and the sessions known
    // so far stay usable.
    return false;
  }
  return matchesNow(id, token);
}

bool SessionRegistry::matchesNow(uint32_t id, const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && !it->second.closed && it->second.token == token;
}

// The inner block ends the lock before the listener runs, as in create(). An unknown id changes no
// session but still notifies.
void SessionRegistry::markClosed(uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) it->second.closed = true;
    changed_.notify_all();
  }
  notifyChanged();
}

// Wakes waiters only. The listener is not run, so a dump it keeps shows the new count only after
// the next create or close.
void SessionRegistry::countReclaim(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) ++it->second.reclaims;
  changed_.notify_all();
}

void SessionRegistry::countRefresh(uint32_t id, uint64_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    ++it->second.refreshes;
    // The flags of the refresh replace those given at registration.
    it->second.flags = flags;
  }
  changed_.notify_all();
}

void SessionRegistry::forgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The next id and the token counter stay, so ids are not reused: after sessions 1 and 2 are
  // forgotten, the next one is 3.
  sessions_.clear();
  changed_.notify_all();
}

bool SessionRegistry::waitFor(const std::function<bool(const std::vector<TestbedSession>&)>& condition,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait and once more at the timeout, so one that
  // already holds returns at once.
  return changed_.wait_for(lock, timeout, [&] { return condition(allLocked()); });
}

std::vector<TestbedSession> SessionRegistry::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allLocked();
}

std::vector<TestbedSession> SessionRegistry::allLocked() const {
  std::vector<TestbedSession> result;
  for (const auto& [id, session] : sessions_) result.push_back(session);
  return result;
}

namespace {
constexpr uint32_t kSessionsDumpMagic = 0x51535331;  // "QSS1"
}  // namespace

std::vector<uint8_t> SessionRegistry::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  WireWriter out;
  // The next id and the counter travel along, so that a registry loaded from the dump goes on
  // numbering where this one stopped.
  out.u32(kSessionsDumpMagic).u32(nextId_).u64(tokenCounter_).u32(static_cast<uint32_t>(sessions_.size()));
  for (const auto& [id, session] : sessions_) {
    out.u32(session.id).string(session.user).string(session.token).u64(session.flags).u32(session.form);
    out.u8(session.closed ? 1 : 0).u32(static_cast<uint32_t>(session.reclaims));
    out.u32(static_cast<uint32_t>(session.refreshes));
  }
  return out.take();
}

void SessionRegistry::load(const std::vector<uint8_t>& bytes) {
  WireReader in(bytes);
  if (in.u32() != kSessionsDumpMagic) throw WireFormatError("not a sessions dump");
  const uint32_t nextId = in.u32();
  const uint64_t tokenCounter = in.u64();
  // Everything is read into locals first; a truncated dump throws from the reader before any
  // member is touched.
  std::map<uint32_t, TestbedSession> sessions;
  for (uint32_t n = in.u32(); n > 0; --n) {
    TestbedSession session;
    session.id = in.u32();
    session.user = in.string();
    session.token = in.string();
    session.flags = in.u64();
    session.form = in.u32();
    session.closed = in.u8() != 0;
    session.reclaims = static_cast<int>(in.u32());
    session.refreshes = static_cast<int>(in.u32());
    sessions[session.id] = session;
  }
  // Left-over bytes are refused too, and this has to come before the swap below.
  in.expectEnd("sessions dump");
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_ = std::move(sessions);
  nextId_ = nextId;
  tokenCounter_ = tokenCounter;
  changed_.notify_all();
}

}  // namespace qar::testbed
