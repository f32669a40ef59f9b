#include "testbed/reply_script.h"

void ReplyScript::add(uint32_t type, ScriptAction action, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[type].push_back(Entry{action, times < 0 ? kForever : times});
}

ScriptAction ReplyScript::next(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(type);
  if (it == entries_.end() || it->second.empty()) return ScriptAction::normal();
  Entry& front = it->second.front();
  ScriptAction action = front.action;
  if (front.remaining != kForever && --front.remaining == 0) it->second.pop_front();
  return action;
}

void ReplyScript::clear(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(type);
}

void ReplyScript::clearAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}
