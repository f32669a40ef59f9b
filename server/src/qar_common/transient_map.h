// A hash map whose entries expire a fixed time after insertion.
#pragma once

#include <chrono>
#include <functional>
#include <unordered_map>
#include <utility>

#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/timeout.h"

namespace qar {

// Raised by TransientMap::entryAt for a key it does not hold.
class TransientMapException : public Exception {
 public:
  using Exception::Exception;
};

// Remembers recent answers for a while: every entry expires `lifetime` after its insertion (or after
// its owner restarts its timeout through entryAt). Expiry is never checked on access: an expired entry
// is still found until removeExpiredItems() or remove() erases it, so owners purge from a periodic
// thread or before use.
//
// Owns its entries. Not thread-safe: the owner guards every call with a mutex of its own. entryAt
// throws TransientMapException for an absent key; nothing else throws except std::bad_alloc and what
// the key's hash and V's constructors throw. Lifetimes are measured on the clock given at
// construction, which must outlive the map.
template <typename K, typename V, typename Hash = std::hash<K>>
class TransientMap {
 public:
  struct Entry {
    V value;
    // Started at insertion with the map's lifetime; the owner may restart it.
    Timeout timeout;
  };

  explicit TransientMap(std::chrono::microseconds lifetime, const Clock& clock = realClock())
      : lifetime_(lifetime), clock_(&clock) {}

  TransientMap(const TransientMap&) = delete;
  TransientMap& operator=(const TransientMap&) = delete;

  // Inserts only when the key is absent and returns true; otherwise returns false and leaves the
  // existing entry, its value and its expiry alone (the given value is discarded).
  bool insert(K key, V value) {
    return entries_.try_emplace(std::move(key), Entry{std::move(value), Timeout(lifetime_, *clock_)}).second;
  }

  // The key's entry, expired or not.
  Entry& entryAt(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      throw TransientMapException("the requested element does not exist");
    }
    return it->second;
  }

  // Whether an entry, expired or not, is stored under the key.
  bool contains(const K& key) const { return entries_.find(key) != entries_.end(); }

  // Erases the key's entry if there is one.
  void remove(const K& key) { entries_.erase(key); }

  // Erases every entry, expired or not, for which predicate(key, value) holds.
  template <typename Predicate>
  void removeIf(Predicate predicate) {
    std::erase_if(entries_, [&predicate](const auto& item) { return predicate(item.first, item.second.value); });
  }

  void removeExpiredItems() {
    // One clock reading for the whole walk: expired means the reading has reached the deadline.
    const Clock::TimePoint now = clock_->now();
    std::erase_if(entries_, [now](const auto& item) { return now >= item.second.timeout.deadline(); });
  }

 private:
  const std::chrono::microseconds lifetime_;
  const Clock* clock_;
  std::unordered_map<K, Entry, Hash> entries_;
};

}  // namespace qar
