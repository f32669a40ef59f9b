#include "testbed/master/session_registry.h"

#include <cstdio>
#include <random>

namespace qar::testbed {

TestbedSession SessionRegistry::create(const std::string& user, uint64_t flags, uint32_t form,
                                       bool withToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  TestbedSession session;
  session.id = nextId_++;
  session.user = user;
  session.flags = flags;
  session.form = form;
  if (withToken) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[33];
    std::snprintf(text, sizeof(text), "%016llx%016llx",
                  static_cast<unsigned long long>(engine()),
                  static_cast<unsigned long long>(++tokenCounter_));
    session.token = text;
  }
  sessions_[session.id] = session;
  changed_.notify_all();
  return session;
}

std::optional<TestbedSession> SessionRegistry::find(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool SessionRegistry::matches(uint32_t id, const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && !it->second.closed && it->second.token == token;
}

void SessionRegistry::markClosed(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.closed = true;
  changed_.notify_all();
}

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
    it->second.flags = flags;
  }
  changed_.notify_all();
}

void SessionRegistry::forgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.clear();
  changed_.notify_all();
}

bool SessionRegistry::waitFor(const std::function<bool(const std::vector<TestbedSession>&)>& condition,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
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

}  // namespace qar::testbed
