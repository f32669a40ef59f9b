/*
 * Queues scripted actions and hands one out for each received packet. Both add methods append to a
 * queue keyed by type and optional version; next() tries the exact version, then the versionless
 * key, then falls back to the normal answer, all under one mutex.
 */
#include "testbed/reply_script.h"

namespace qar::testbed {

void ReplyScript::add(uint32_t type, ScriptAction action, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Any negative count is stored as kForever, the one value take() tests for.
  entries_[Key(type, std::nullopt)].push_back(Entry{action, times < 0 ? kForever : times});
}

void ReplyScript::addForVersion(uint32_t type, uint32_t packetVersion, ScriptAction action,
                                int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[Key(type, packetVersion)].push_back(Entry{action, times < 0 ? kForever : times});
}

// Called with mutex_ held.
bool ReplyScript::take(const Key& key, ScriptAction& action) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.empty()) return false;
  Entry& front = it->second.front();
  action = front.action;
  // A count of 2 falls to 1, then to 0, when the entry leaves; a kForever entry stays in front, so
  // entries queued behind it are not reached.
  if (front.remaining != kForever && --front.remaining == 0) it->second.pop_front();
  return true;
}

ScriptAction ReplyScript::next(uint32_t type, std::optional<uint32_t> packetVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  ScriptAction action;
  if (packetVersion && take(Key(type, packetVersion), action)) return action;
  if (take(Key(type, std::nullopt), action)) return action;
  return ScriptAction::normal();
}

void ReplyScript::clear(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // erase() returns the next iterator, so the walk survives removals.
    it = it->first.first == type ? entries_.erase(it) : std::next(it);
  }
}

void ReplyScript::clearAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace qar::testbed
