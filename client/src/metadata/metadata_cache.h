// The path-keyed caches of the metadata service, which refuse answers that became stale while they
// were being fetched.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qar_common/core/class_info.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timeout.h"

namespace qar {

// The volume statistics cannot carry a className() of their own (they are a wire record below this
// layer); the statfs cache's entry counter needs the name.
template <>
struct ClassInfo<QarVolumeStats> {
  static std::string name() { return "QarVolumeStats"; }
};

// A value that names a file-system node: nodeId() gives its node id, 0 when it names none.
template <typename T>
concept NamesNode = requires(const T& value) {
  { value.nodeId() } -> std::convertible_to<uint32_t>;
};

// A cache from keys (lookup keys of absolute paths, optionally followed by a NUL byte and an
// extended-attribute name) to values of T, with per-entry lifetimes and a generation rule:
//
//   A caller reads generation() before it asks the master and offers the answer to put() with that
//   number. put() refuses it when the key, or any ancestor of it, was written after the number was
//   read: replaced by another put, or dropped (a tombstone). Ancestors are the prefixes that end
//   before a '/' or a NUL byte; the root key "/" is an ancestor of nothing but itself.
//
// A node has as many keys as it has names (hard links), and what changes it changes every name. When T
// names nodes (NamesNode<T>), the cache also knows which live keys hold each node: dropNode() and
// dropEntryAndNode() tombstone all of them at once, and a dropped node refuses, like a dropped key,
// every put of a value naming it whose caller read the generation before the drop, under any key,
// new keys included. putUnlessAncestorsRenamed() is put() with a looser rule for ancestors: only
// their drops (other than dropValueKeepingNode), and puts that made them name another node, refuse.
//
// Dropped entries stay as tombstones for kTombstoneLifetime so that the refusal outlives the value.
// Expired entries (live or tombstones) are erased lazily by get() and in bulk by cleanup(); until
// then an expired tombstone still refuses older puts.
//
// Owns its entries. Every operation may be called from any thread and holds the cache's one mutex for
// its whole run; generation() reads without it. Nothing throws except std::bad_alloc and what T's
// copy and the filter of dropSubtreeWithFilter throw (the mutex is released on every path out).
// T must be default-constructible (the value of a tombstone made for an absent key; it is never
// returned) and copyable. T names itself for the entry counter through ClassInfo<T> (a static
// className() member, or a ClassInfo specialisation); std::string and QarVolumeStats have theirs.
// Lifetimes are measured on the clock given at construction, which must outlive the cache.
template <typename T>
class MetadataCache {
 public:
  // How long a dropped entry keeps refusing older puts.
  static constexpr std::chrono::seconds kTombstoneLifetime{60};

  struct Entry : public StatsCountable<Entry> {
    static std::string className() { return "MetadataCache<" + ClassInfo<T>::name() + ">::Entry"; }

    Entry(Timeout timeout, T value, bool invalidated, uint64_t generation)
        : timeout(timeout),
          value(std::move(value)),
          invalidated(invalidated),
          generation(generation),
          namesGeneration(generation) {}

    // The time of the last write and the lifetime it was given.
    Timeout timeout;
    T value;
    // A tombstone: never returned by get().
    bool invalidated;
    // The cache's generation that the last write of the entry left in it.
    uint64_t generation;
    // The generation of the last write that may have changed what the key names: every drop but
    // dropValueKeepingNode, and every put of a value naming another node than the entry's value did
    // (of any value, when T names no nodes). A put that refreshes the same node's value leaves it.
    uint64_t namesGeneration;
    // A tombstone of dropValueKeepingNode: until then its value still names the node the key
    // resolves to (getNode), though the value itself is stale.
    std::optional<Clock::TimePoint> nodeValidUntil;
  };

  // One key to read and where to copy its value on a hit.
  using Request = std::pair<std::string_view, T*>;

  explicit MetadataCache(const Clock& clock = realClock()) : clock_(&clock) {}

  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // Stores `value` under `key` for `lifetime` unless the key or an ancestor carries an entry whose
  // generation is newer than `callerGeneration` (equal does not refuse). Returns false when refused,
  // leaving the cache unchanged. A new key keeps the current generation; replacing an existing entry
  // advances the generation, so that answers fetched before the replacement are refused.
  bool put(std::string_view key, T value, std::chrono::microseconds lifetime, uint64_t callerGeneration)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return putLocked(key, std::move(value), lifetime, callerGeneration, &Entry::generation);
  }

  // As put, except that an ancestor refuses only when it was dropped, or made to name another node,
  // after `callerGeneration` (its namesGeneration): a refresh of an ancestor's attributes that names
  // the same node says nothing of the names below it. For answers that depend on the path still
  // leading to the same directories, not on their attributes.
  bool putUnlessAncestorsRenamed(std::string_view key, T value, std::chrono::microseconds lifetime,
                                 uint64_t callerGeneration) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return putLocked(key, std::move(value), lifetime, callerGeneration, &Entry::namesGeneration);
  }

 private:
  bool putLocked(std::string_view key, T value, std::chrono::microseconds lifetime, uint64_t callerGeneration,
                 uint64_t Entry::*ancestorGeneration) REQUIRES(mutex_) {
    if (droppedNodeRefuses(value, callerGeneration)) return false;
    // Every proper prefix that ends before a separator; position 0 never counts, so "/" guards only
    // itself.
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] == '/' || key[i] == '\0') {
        auto ancestor = entries_.find(key.substr(0, i));
        if (ancestor != entries_.end() && ancestor->second.*ancestorGeneration > callerGeneration) {
          return false;
        }
      }
    }
    // The key itself: one search serves the refusal test, the overwrite and the insertion hint.
    auto it = entries_.lower_bound(key);
    if (it != entries_.end() && it->first == key) {
      Entry& entry = it->second;
      if (entry.generation > callerGeneration) {
        return false;
      }
      const uint64_t generation = generation_.fetch_add(1) + 1;
      unlinkNode(it);
      if (!sameNode(entry.value, value)) entry.namesGeneration = generation;
      entry.timeout = Timeout(lifetime, *clock_);
      entry.value = std::move(value);
      entry.invalidated = false;
      entry.generation = generation;
      entry.nodeValidUntil.reset();
      linkNode(it);
      return true;
    }
    it = entries_.emplace_hint(it, std::string(key),
                               Entry(Timeout(lifetime, *clock_), std::move(value), false, generation_.load()));
    linkNode(it);
    return true;
  }

  static bool sameNode(const T& before, const T& after) {
    if constexpr (NamesNode<T>) {
      return before.nodeId() != 0 && before.nodeId() == after.nodeId();
    } else {
      return false;
    }
  }

 public:

  // For each request in order: true when its key holds a live, unexpired entry, whose value is then
  // copied to the request's pointer; false otherwise (the pointer's target untouched). Expired
  // entries met on the way are erased; tombstones stay. One lock serves all requests.
  std::vector<bool> get(std::span<const Request> requests) EXCLUDES(mutex_) {
    std::vector<bool> hits(requests.size(), false);
    MutexLock lock(mutex_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      hits[i] = getLocked(requests[i].first, requests[i].second);
    }
    return hits;
  }
  std::vector<bool> get(std::initializer_list<Request> requests) {
    return get(std::span<const Request>(requests.begin(), requests.size()));
  }
  // The same for one key.
  bool get(std::string_view key, T* out) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return getLocked(key, out);
  }

  // Advances the generation and turns the key's entry into a tombstone (keeping its value), or
  // inserts a tombstone when there is none. True when an entry, in any state, was there.
  bool dropEntry(std::string_view key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const uint64_t generation = generation_.fetch_add(1) + 1;
    auto it = entries_.lower_bound(key);
    if (it != entries_.end() && it->first == key) {
      unlinkNode(it);
      markDropped(it->second, Timeout(kTombstoneLifetime, *clock_), generation);
      return true;
    }
    entries_.emplace_hint(it, std::string(key), Entry(Timeout(kTombstoneLifetime, *clock_), T(), true, generation));
    return false;
  }

  // Advances the generation and turns the key's entry into a tombstone, as dropEntry does, for a
  // change of the value that leaves the key naming the same node (a directory whose attributes a
  // creation in it changed): getNode() still answers the value until the live entry's lifetime would
  // have ended, or until anything else drops or replaces the key or drops the node. A tombstone
  // made this way stays one through further such drops. What the key names is unchanged, so its
  // namesGeneration stays (a new tombstone takes the drop's): answers of putUnlessAncestorsRenamed
  // below the key are not refused for it. True when the key still names a node.
  // `written`, when given, receives the generation the key's entry had before the drop (nullopt
  // when there was none), its namesGeneration then, and the generation of the drop itself.
  struct Rewrite {
    std::optional<uint64_t> before;
    std::optional<uint64_t> namesBefore;
    uint64_t after = 0;
  };
  bool dropValueKeepingNode(std::string_view key, Rewrite* written = nullptr) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const uint64_t generation = generation_.fetch_add(1) + 1;
    const Timeout tombstone(kTombstoneLifetime, *clock_);
    bool inserted = false;
    auto it = findOrInsertTombstone(key, tombstone, generation, inserted);
    if (written != nullptr) {
      written->before = inserted ? std::nullopt : std::optional<uint64_t>(it->second.generation);
      written->namesBefore = inserted ? std::nullopt : std::optional<uint64_t>(it->second.namesGeneration);
      written->after = generation;
    }
    if (inserted) return false;
    Entry& entry = it->second;
    std::optional<Clock::TimePoint> nodeValidUntil;
    if (!entry.timeout.expired()) {
      nodeValidUntil = entry.invalidated ? (namesNodeLocked(entry) ? entry.nodeValidUntil : std::nullopt)
                                         : std::optional<Clock::TimePoint>(entry.timeout.deadline());
    }
    const uint64_t namesGeneration = entry.namesGeneration;
    unlinkNode(it);
    markDropped(entry, tombstone, generation);
    entry.namesGeneration = namesGeneration;
    entry.nodeValidUntil = nodeValidUntil;
    return nodeValidUntil.has_value();
  }

  // True when `key` holds a live entry, or a tombstone of dropValueKeepingNode that still names its
  // node; the value is then copied to `out` (for what names the node, not for its attributes).
  bool getNode(std::string_view key, T* out) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.invalidated) return getLocked(key, out);
    if (it->second.timeout.expired() || !namesNodeLocked(it->second)) return false;
    *out = it->second.value;
    return true;
  }

  // As dropEntry, and when the key holds a live value naming a node, dropNode() of that node in the
  // same step (one generation); the other keys dropped with it are appended to `othersDropped`.
  // True when an entry, in any state, was there.
  bool dropEntryAndNode(std::string_view key, std::vector<std::string>* othersDropped = nullptr) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const uint64_t generation = generation_.fetch_add(1) + 1;
    const Timeout tombstone(kTombstoneLifetime, *clock_);
    bool inserted = false;
    auto it = findOrInsertTombstone(key, tombstone, generation, inserted);
    if (inserted) return false;
    const uint32_t node = indexedNode(it->second);
    unlinkNode(it);
    markDropped(it->second, tombstone, generation);
    if (node != 0) {
      std::vector<std::string> others = dropNodeLocked(node, key, tombstone, generation);
      if (othersDropped != nullptr) othersDropped->insert(othersDropped->end(), others.begin(), others.end());
    }
    return true;
  }

  // Advances the generation, turns into tombstones the live entries of every key that holds `node`
  // except `keep`, and refuses from now on the puts of values naming the node whose callers read
  // the generation before this call (until kTombstoneLifetime has passed). Returns the keys
  // dropped. Nothing but the refusal is recorded when T names no nodes or no key holds the node.
  std::vector<std::string> dropNode(uint32_t node, std::string_view keep = {}) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const uint64_t generation = generation_.fetch_add(1) + 1;
    return dropNodeLocked(node, keep, Timeout(kTombstoneLifetime, *clock_), generation);
  }

  // The generation of the key's live, unexpired entry; nullopt for a tombstone or no entry.
  std::optional<uint64_t> liveGeneration(std::string_view key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.invalidated || it->second.timeout.expired()) return std::nullopt;
    return it->second.generation;
  }

  // The keys that hold `node` now, in no particular order.
  std::vector<std::string> keysOfNode(uint32_t node) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::string> keys;
    auto record = nodes_.find(node);
    if (record == nodes_.end()) return keys;
    for (const std::string* key : record->second.keys) keys.push_back(*key);
    return keys;
  }

  // Advances the generation once and turns into tombstones the existing entries whose key begins
  // with `prefix`, byte-wise (so "/a" covers "/a/x" and also "/ab"), and which
  // filter(const std::string& key, const T& value) accepts. No tombstone is made for absent keys.
  // The filter runs under the cache's mutex and must not call back into the cache.
  template <typename Filter>
  void dropSubtreeWithFilter(std::string_view prefix, Filter&& filter) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const uint64_t generation = generation_.fetch_add(1) + 1;
    // One clock reading for the whole run: every tombstone of the call starts at the same moment.
    const Timeout tombstone(kTombstoneLifetime, *clock_);
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
      if (filter(static_cast<const std::string&>(it->first), static_cast<const T&>(it->second.value))) {
        unlinkNode(it);
        markDropped(it->second, tombstone, generation);
      }
    }
  }
  void dropSubtree(std::string_view prefix) {
    dropSubtreeWithFilter(prefix, [](const std::string&, const T&) { return true; });
  }

  // Erases every expired entry, tombstones included.
  void cleanup() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // One clock reading for the whole walk: expired means the reading has reached the deadline.
    const Clock::TimePoint now = clock_->now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now >= it->second.timeout.deadline()) {
        unlinkNode(it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(nodes_, [&](const auto& record) {
      return record.second.keys.empty() && now >= record.second.refusalEnds;
    });
  }

  // The current generation, to be captured before asking the master. Any thread, without the lock.
  uint64_t generation() const { return generation_.load(); }

 private:
  bool getLocked(std::string_view key, T* out) REQUIRES(mutex_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return false;
    }
    if (it->second.timeout.expired()) {
      unlinkNode(it);
      entries_.erase(it);
      return false;
    }
    if (it->second.invalidated) {
      return false;
    }
    *out = it->second.value;
    return true;
  }

  using Entries = std::map<std::string, Entry, std::less<>>;

  // The keys whose live entries hold one node, and until when puts naming it are refused.
  struct NodeRecord {
    // The map's own keys: a node's key is stable until its entry is erased, and the entry leaves
    // the record before that.
    std::vector<const std::string*> keys;
    uint64_t droppedGeneration = 0;
    Clock::TimePoint refusalEnds{};
  };

  // The key's entry; when there is none, a tombstone of `generation` inserted for it (`inserted`).
  typename Entries::iterator findOrInsertTombstone(std::string_view key, const Timeout& tombstone, uint64_t generation,
                                                   bool& inserted) REQUIRES(mutex_) {
    auto it = entries_.lower_bound(key);
    inserted = it == entries_.end() || it->first != key;
    if (inserted) it = entries_.emplace_hint(it, std::string(key), Entry(tombstone, T(), true, generation));
    return it;
  }

  // Whether a tombstone of dropValueKeepingNode still names its node. It left the node's index, so
  // a later dropNode() could not reach it: the node's record tells.
  bool namesNodeLocked(const Entry& entry) const REQUIRES(mutex_) {
    if (!entry.nodeValidUntil || clock_->now() >= *entry.nodeValidUntil) return false;
    if constexpr (NamesNode<T>) {
      auto record = nodes_.find(static_cast<uint32_t>(entry.value.nodeId()));
      if (record != nodes_.end() && record->second.droppedGeneration > entry.generation) return false;
    }
    return true;
  }

  static void markDropped(Entry& entry, const Timeout& tombstone, uint64_t generation) {
    entry.invalidated = true;
    entry.timeout = tombstone;
    entry.generation = generation;
    entry.namesGeneration = generation;
    entry.nodeValidUntil.reset();
  }

  // The node a live entry holds in the index; 0 for tombstones and for values naming none.
  static uint32_t indexedNode(const Entry& entry) {
    if constexpr (NamesNode<T>) {
      return entry.invalidated ? 0 : static_cast<uint32_t>(entry.value.nodeId());
    } else {
      return 0;
    }
  }

  bool droppedNodeRefuses(const T& value, uint64_t callerGeneration) const REQUIRES(mutex_) {
    if constexpr (NamesNode<T>) {
      const uint32_t node = static_cast<uint32_t>(value.nodeId());
      if (node == 0) return false;
      auto record = nodes_.find(node);
      return record != nodes_.end() && record->second.droppedGeneration > callerGeneration;
    } else {
      return false;
    }
  }

  void linkNode(typename Entries::iterator it) REQUIRES(mutex_) {
    const uint32_t node = indexedNode(it->second);
    if (node != 0) nodes_[node].keys.push_back(&it->first);
  }

  // Before the entry stops being live (replaced, dropped, erased).
  void unlinkNode(typename Entries::iterator it) REQUIRES(mutex_) {
    const uint32_t node = indexedNode(it->second);
    if (node == 0) return;
    auto record = nodes_.find(node);
    if (record == nodes_.end()) return;
    std::vector<const std::string*>& keys = record->second.keys;
    auto at = std::find(keys.begin(), keys.end(), &it->first);
    if (at != keys.end()) {
      *at = keys.back();
      keys.pop_back();
    }
    if (keys.empty() && record->second.droppedGeneration == 0) nodes_.erase(record);
  }

  std::vector<std::string> dropNodeLocked(uint32_t node, std::string_view keep, const Timeout& tombstone,
                                          uint64_t generation) REQUIRES(mutex_) {
    std::vector<std::string> dropped;
    if constexpr (NamesNode<T>) {
      NodeRecord& record = nodes_[node];
      record.droppedGeneration = generation;
      record.refusalEnds = tombstone.deadline();
      std::vector<const std::string*> kept;
      for (const std::string* key : record.keys) {
        if (*key == keep) {
          kept.push_back(key);
          continue;
        }
        dropped.push_back(*key);
        markDropped(entries_.find(*key)->second, tombstone, generation);
      }
      record.keys = std::move(kept);
    }
    return dropped;
  }

  const Clock* clock_;
  Mutex mutex_;
  // Ordered byte-wise (std::less on strings compares as unsigned chars via char_traits), so the keys
  // that share a prefix are contiguous; transparent, so that prefixes are searched as string_views.
  Entries entries_ GUARDED_BY(mutex_);
  // Only filled when T names nodes.
  std::unordered_map<uint32_t, NodeRecord> nodes_ GUARDED_BY(mutex_);
  // Advanced only under mutex_.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace qar
