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
}

void SessionRegistry::countReclaim(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) ++it->second.reclaims;
}

void SessionRegistry::countRefresh(uint32_t id, uint64_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    ++it->second.refreshes;
    it->second.flags = flags;
  }
}

void SessionRegistry::forgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.clear();
}

std::vector<TestbedSession> SessionRegistry::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TestbedSession> result;
  for (const auto& [id, session] : sessions_) result.push_back(session);
  return result;
}

}  // namespace qar::testbed
