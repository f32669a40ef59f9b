// Per-type scripting of how a test server answers: normally, with a status, with a wrong type,
// version or id, late, not at all, by closing the link or by falling silent.
#ifndef QAR_TESTS_TESTBED_REPLY_SCRIPT_H_
#define QAR_TESTS_TESTBED_REPLY_SCRIPT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qar::testbed {

// What to do with one received packet of a type.
struct ScriptAction {
  enum class Kind {
    kNormal,        // answer as the server would
    kStatus,        // answer with the status form of the reply (4401/4439 refusal, status reply)
    kError,         // answer with 4012 matoan::error carrying `status`
    kWrongType,     // normal answer sent as type `value` (0: reply type + 100)
    kWrongVersion,  // normal answer with packet version `value` (new-style replies only)
    kWrongId,       // normal answer with message id `value` (0: the request's id + 1)
    kDrop,          // record the packet, answer nothing
    kClose,         // close the connection without answering
    kGoSilent,      // answer nothing, and send nothing more on this connection (no heartbeats)
  };

  Kind kind = Kind::kNormal;
  uint8_t status = 0;
  uint32_t value = 0;
  // Postpones the answer (or the close) while the link goes on reading, so later requests may be
  // answered first; inside a TLS stretch the link's own thread waits instead. Ignored by kDrop
  // and kGoSilent.
  std::chrono::milliseconds delay{0};

  // The same action, postponed: ScriptAction::error(56).after(milliseconds(200)).
  ScriptAction after(std::chrono::milliseconds d) const {
    ScriptAction postponed = *this;
    postponed.delay = d;
    return postponed;
  }

  static ScriptAction normal() { return {}; }
  static ScriptAction withStatus(uint8_t s) { return {Kind::kStatus, s, 0, {}}; }
  static ScriptAction error(uint8_t s) { return {Kind::kError, s, 0, {}}; }
  static ScriptAction wrongType(uint32_t t = 0) { return {Kind::kWrongType, 0, t, {}}; }
  static ScriptAction wrongVersion(uint32_t v) { return {Kind::kWrongVersion, 0, v, {}}; }
  static ScriptAction wrongId(uint32_t id = 0) { return {Kind::kWrongId, 0, id, {}}; }
  static ScriptAction delayed(std::chrono::milliseconds d) { return {Kind::kNormal, 0, 0, d}; }
  static ScriptAction drop() { return {Kind::kDrop, 0, 0, {}}; }
  static ScriptAction close() { return {Kind::kClose, 0, 0, {}}; }
  static ScriptAction goSilent() { return {Kind::kGoSilent, 0, 0, {}}; }
};

// Owns the queued actions per packet type. Thread-safe. Each received packet of a type takes
// the front action of that type; an action given a count serves that many packets, one given
// kForever serves all that follow. An empty queue means kNormal. Never throws.
class ReplyScript {
 public:
  static constexpr int kForever = -1;

  // Appends an action for the next `times` packets of `type` (after those already queued).
  void add(uint32_t type, ScriptAction action, int times = 1);
  // The same for new-style packets of `type` with one packet version only (for example 4400
  // form 3, the session reclaim); such actions come before those added for the whole type.
  void addForVersion(uint32_t type, uint32_t packetVersion, ScriptAction action, int times = 1);
  // Takes the action for one received packet of `type` (and, for new-style packets, its
  // packet version).
  ScriptAction next(uint32_t type, std::optional<uint32_t> packetVersion = std::nullopt);
  // Forgets every queued action of `type` (all its versions included), or of all types.
  void clear(uint32_t type);
  void clearAll();

 private:
  struct Entry {
    ScriptAction action;
    int remaining;
  };
  // Type and packet version; no version: every packet of the type.
  using Key = std::pair<uint32_t, std::optional<uint32_t>>;
  bool take(const Key& key, ScriptAction& action);

  std::mutex mutex_;
  std::map<Key, std::deque<Entry>> entries_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_REPLY_SCRIPT_H_
