// Scripted faults of a test server: which received requests are answered how (normally, with a
// status, with a wrong type, version or id, late, not at all, by closing the link or by falling
// silent). A rule matches on the packet type, and optionally on its packet version or on a
// predicate over the decoded request (chunk id, part, block, inode, ...).
#ifndef QAR_TESTS_TESTBED_ENGINE_FAULT_SCRIPT_H_
#define QAR_TESTS_TESTBED_ENGINE_FAULT_SCRIPT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// Holds the replies of the rules that name it until the test opens it: a reply that comes exactly
// when the test lets it, not after a delay that a slow machine may outlast. Thread-safe; open for
// good once opened. Replies held go out on the opening thread, in the order held.
class ReplyGate {
 public:
  // Runs `send` at once when the gate is open, else keeps it for open().
  void hold(std::function<void()> send);
  void open();
  size_t held() const;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> held_;
};

// What to do with one received packet.
struct ScriptAction {
  enum class Kind {
    kNormal,        // answer as the server would
    kStatus,        // answer with the status form of the reply (the protocol decides its shape)
    kError,         // answer with the protocol's error packet carrying `status`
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
  // answered first; inside a protected stretch (TLS) the link's own thread waits instead. Ignored
  // by kDrop and kGoSilent.
  std::chrono::milliseconds delay{0};
  // Holds the answer (or the close) until the gate opens, in place of any delay. Links with a
  // stream of their own (TLS) do not take it: the server records a protocol error and answers.
  std::shared_ptr<ReplyGate> gate;

  // The same action, postponed: ScriptAction::error(56).after(milliseconds(200)).
  ScriptAction after(std::chrono::milliseconds d) const {
    ScriptAction postponed = *this;
    postponed.delay = d;
    return postponed;
  }
  // The same action, held until `g` opens: ScriptAction::normal().heldBy(gate).
  ScriptAction heldBy(std::shared_ptr<ReplyGate> g) const {
    ScriptAction held = *this;
    held.gate = std::move(g);
    return held;
  }

  static ScriptAction normal() { return {}; }
  static ScriptAction withStatus(uint8_t s) { return {Kind::kStatus, s, 0, {}, {}}; }
  static ScriptAction error(uint8_t s) { return {Kind::kError, s, 0, {}, {}}; }
  static ScriptAction wrongType(uint32_t t = 0) { return {Kind::kWrongType, 0, t, {}, {}}; }
  static ScriptAction wrongVersion(uint32_t v) { return {Kind::kWrongVersion, 0, v, {}, {}}; }
  static ScriptAction wrongId(uint32_t id = 0) { return {Kind::kWrongId, 0, id, {}, {}}; }
  static ScriptAction delayed(std::chrono::milliseconds d) { return {Kind::kNormal, 0, 0, d, {}}; }
  static ScriptAction drop() { return {Kind::kDrop, 0, 0, {}, {}}; }
  static ScriptAction close() { return {Kind::kClose, 0, 0, {}, {}}; }
  static ScriptAction goSilent() { return {Kind::kGoSilent, 0, 0, {}, {}}; }
};

// The fields of one request that fault rules may match on, as the protocol of the server decoded
// them; a field the request does not carry stays empty.
struct RequestView {
  const TestbedPacket& packet;
  std::optional<uint32_t> packetVersion;  // new-style packets
  std::optional<uint32_t> messageId;
  std::optional<uint32_t> inode;
  std::optional<uint32_t> chunkIndex;  // position of the chunk in its file
  std::optional<uint64_t> chunkId;
  std::optional<uint16_t> part;   // chunk part, two-byte form
  std::optional<uint32_t> block;  // first block of the request within its chunk part
};

using RequestPredicate = std::function<bool(const RequestView&)>;

// Predicates for the usual cases; a test may write any other.
RequestPredicate onInode(uint32_t inode);
RequestPredicate onChunk(uint64_t chunkId);
RequestPredicate onPart(uint16_t part);
RequestPredicate onBlock(uint32_t block);

// Owns the queued rules. Thread-safe. Each received packet takes the action of the first rule that
// matches it; a rule given a count serves that many packets, one given kForever serves all that
// follow. Rules with a predicate come first (in the order added), then those for the packet
// version, then those for the whole type; rules of one version or of the whole type are a queue:
// only the front one serves. No rule means kNormal. Never throws except what a predicate throws.
class FaultScript {
 public:
  static constexpr int kForever = -1;

  // Appends an action for the next `times` packets of `type` (after those already queued).
  void add(uint32_t type, ScriptAction action, int times = 1);
  // The same for new-style packets of `type` with one packet version only (for example 4400
  // form 3, the session reclaim).
  void addForVersion(uint32_t type, uint32_t packetVersion, ScriptAction action, int times = 1);
  // The same for packets of `type` whose decoded request satisfies `when`.
  void addWhen(uint32_t type, RequestPredicate when, ScriptAction action, int times = 1);
  // Takes the action for one received request.
  ScriptAction next(const RequestView& request);
  // Forgets every queued rule of `type` (versions and predicates included), or of all types.
  void clear(uint32_t type);
  void clearAll();

 private:
  struct Entry {
    ScriptAction action;
    int remaining;
  };
  struct Conditional {
    uint32_t type;
    RequestPredicate when;
    Entry entry;
  };
  // Type and packet version; no version: every packet of the type.
  using Key = std::pair<uint32_t, std::optional<uint32_t>>;
  bool take(const Key& key, ScriptAction& action);
  static void spend(Entry& entry, ScriptAction& action);
  // Under mutex_: publishes whether any rule is left.
  void updateArmedLocked();

  std::mutex mutex_;
  std::map<Key, std::deque<Entry>> entries_;
  std::list<Conditional> conditional_;
  // Whether any rule is queued. next() on an empty script reads only this: every link thread
  // calls next() for every packet, and taking the lock each time made the links queue on it.
  // A rule added before a packet is sent is seen by the thread that reads that packet.
  std::atomic<bool> armed_{false};
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_FAULT_SCRIPT_H_
