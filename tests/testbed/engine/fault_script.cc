/*
 * Picks the scripted action for a received packet and spends the rule it came from, and keeps
 * replies back behind a gate until a test opens it. Rules live in two places under one mutex: a
 * list of conditional rules, and queues keyed by packet type and optional version. next() tries
 * the list, then the version's queue, then the type's. armed_ mirrors whether either place holds a
 * rule, so a change that adds or removes rules must keep it in step.
 */
#include "testbed/engine/fault_script.h"

namespace qar::testbed {

// On an open gate `send` runs under the mutex, so it must not call back into this gate.
void ReplyGate::hold(std::function<void()> send) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) {
    send();
  } else {
    held_.push_back(std::move(send));
  }
}

// Sends under the mutex: a reply held meanwhile goes out behind those held before it.
void ReplyGate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  for (const auto& send : held_) send();
  held_.clear();
}

size_t ReplyGate::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// In these predicates an empty optional never equals a value, so a request lacking the field does
// not match.
RequestPredicate onInode(uint32_t inode) {
  return [inode](const RequestView& r) { return r.inode == inode; };
}

RequestPredicate onChunk(uint64_t chunkId) {
  return [chunkId](const RequestView& r) { return r.chunkId == chunkId; };
}

RequestPredicate onPart(uint16_t part) {
  return [part](const RequestView& r) { return r.part == part; };
}

RequestPredicate onBlock(uint32_t block) {
  return [block](const RequestView& r) { return r.block == block; };
}

void FaultScript::add(uint32_t type, ScriptAction action, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Any negative count is stored as kForever, so spend() never counts it down.
  entries_[Key(type, std::nullopt)].push_back(Entry{action, times < 0 ? kForever : times});
  armed_ = true;
}

void FaultScript::addForVersion(uint32_t type, uint32_t packetVersion, ScriptAction action,
                                int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[Key(type, packetVersion)].push_back(Entry{action, times < 0 ? kForever : times});
  armed_ = true;
}

void FaultScript::addWhen(uint32_t type, RequestPredicate when, ScriptAction action, int times) {
  // An empty predicate is dropped here, since calling it in next() would throw.
  if (times == 0 || !when) return;
  std::lock_guard<std::mutex> lock(mutex_);
  conditional_.push_back(Conditional{type, std::move(when), Entry{action, times < 0 ? kForever : times}});
  armed_ = true;
}

void FaultScript::updateArmedLocked() {
  bool any = !conditional_.empty();
  for (auto it = entries_.begin(); !any && it != entries_.end(); ++it) any = !it->second.empty();
  armed_ = any;
}

void FaultScript::spend(Entry& entry, ScriptAction& action) {
  action = entry.action;
  if (entry.remaining != kForever) --entry.remaining;
}

// Called with mutex_ held.
bool FaultScript::take(const Key& key, ScriptAction& action) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.empty()) return false;
  Entry& front = it->second.front();
  spend(front, action);
  // A kForever entry stays at -1 and never gets here, so rules queued behind it wait until a
  // clear.
  if (front.remaining == 0) {
    it->second.pop_front();
    if (it->second.empty()) entries_.erase(it);
    updateArmedLocked();
  }
  return true;
}

ScriptAction FaultScript::next(const RequestView& request) {
  if (!armed_) return ScriptAction::normal();
  const uint32_t type = request.packet.type;
  // Predicates run under this lock and so must not call the script themselves.
  std::lock_guard<std::mutex> lock(mutex_);
  ScriptAction action;
  for (auto it = conditional_.begin(); it != conditional_.end(); ++it) {
    if (it->type != type || !it->when(request)) continue;
    spend(it->entry, action);
    if (it->entry.remaining == 0) {
      conditional_.erase(it);
      updateArmedLocked();
    }
    return action;
  }
  // Tests presence, not value: packet version 0 has a queue of its own.
  if (request.packetVersion && take(Key(type, request.packetVersion), action)) return action;
  if (take(Key(type, std::nullopt), action)) return action;
  return ScriptAction::normal();
}

void FaultScript::clear(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->first.first == type ? entries_.erase(it) : std::next(it);
  }
  conditional_.remove_if([type](const Conditional& c) { return c.type == type; });
  // Rules of other types may remain, so armed_ is worked out again rather than set to false.
  updateArmedLocked();
}

void FaultScript::clearAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  conditional_.clear();
  armed_ = false;
}

}  // namespace qar::testbed
