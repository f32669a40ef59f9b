// The sessions a test master (or a whole test cluster) has handed out.
#ifndef QAR_TESTS_TESTBED_MASTER_SESSION_REGISTRY_H_
#define QAR_TESTS_TESTBED_MASTER_SESSION_REGISTRY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qar::testbed {

// One registered session.
struct TestbedSession {
  uint32_t id = 0;
  std::string user;
  std::string token;    // empty when the server issued none
  uint64_t flags = 0;   // registration flags word of the request (0 for form 0)
  uint32_t form = 0;    // the 4400 form that created it
  bool closed = false;  // a close form (4400 form 2) arrived
  int reclaims = 0;     // accepted reclaims (4400 form 3)
  int refreshes = 0;    // refresh forms (4400 form 7)
};

// Owns the sessions; shared by every server of a cluster so that shadows know the master's
// sessions and a restarted master still knows the old ones. Thread-safe; never throws except
// std::bad_alloc and what load() says.
class SessionRegistry {
 public:
  // New session with the next id (from 1); a random 32-hex-digit token when `withToken`.
  TestbedSession create(const std::string& user, uint64_t flags, uint32_t form, bool withToken);
  std::optional<TestbedSession> find(uint32_t id) const;
  // True when the session exists, is not closed and the token matches (asking the source on a miss).
  bool matches(uint32_t id, const std::string& token);
  void markClosed(uint32_t id);
  void countReclaim(uint32_t id);
  void countRefresh(uint32_t id, uint64_t flags);
  // Forgets every session, so that reclaims and shadow registrations are refused.
  void forgetAll();
  std::vector<TestbedSession> all() const;
  // The sessions as a master keeps them across a restart of its process, and back: load() replaces
  // every session and the next id, and throws WireFormatError (leaving the registry alone) for
  // bytes that are not a dump.
  std::vector<uint8_t> dump() const;
  void load(const std::vector<uint8_t>& bytes);
  // Waits in real time until `condition` holds over all(), looked at again at every change; returns
  // whether it did. `condition` runs under the registry's lock and must not call back into it.
  bool waitFor(const std::function<bool(const std::vector<TestbedSession>&)>& condition,
               std::chrono::milliseconds timeout) const;
  // For the masters of a cluster that run in processes of their own and share their sessions
  // through files: `changed` runs after every session made or closed (outside the registry's
  // lock, on the thread that changed it, before that thread answers anyone), and `source` is asked
  // for a dump (empty: none) when matches() finds no such session, which it then looks for again.
  // Both are set before the registry serves anyone.
  void setChangeListener(std::function<void()> changed) { changedListener_ = std::move(changed); }
  void setSource(std::function<std::vector<uint8_t>()> source) { source_ = std::move(source); }

 private:
  std::vector<TestbedSession> allLocked() const;  // mutex_ held
  TestbedSession make(const std::string& user, uint64_t flags, uint32_t form, bool withToken);
  bool matchesNow(uint32_t id, const std::string& token) const;
  void notifyChanged() const {
    if (changedListener_) changedListener_();
  }

  std::function<void()> changedListener_;
  std::function<std::vector<uint8_t>()> source_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // notified at every change of sessions_
  std::map<uint32_t, TestbedSession> sessions_;
  uint32_t nextId_ = 1;
  uint64_t tokenCounter_ = 0;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_SESSION_REGISTRY_H_
