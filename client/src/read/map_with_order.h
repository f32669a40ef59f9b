// An ordered map that also remembers the order in which its keys were inserted.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <utility>

namespace qar {

// Keeps its entries in key order (for lower-bound searches) and in age order (for removal from the
// oldest on) at once: every entry is in the map and in the age list, and knows its place in the list,
// so that removing it from either end costs no search.
//
// Positions are the map's iterators: `it->first` is the key and `it->second.value` the value. They
// stay valid until their entry is removed, like those of std::map.
//
// A plain container: no lock, owned by one thread at a time (its owner guards it). Removing through
// an invalid position, or the oldest entry of an empty map, is undefined as for std::map; insertion
// may throw std::bad_alloc and leaves the container unchanged then.
template <typename K, typename V, typename Compare = std::less<K>>
class MapWithOrder {
 public:
  struct Entry;
  using Map = std::map<K, Entry, Compare>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using OrderList = std::list<iterator>;

  struct Entry {
    template <typename... Args>
    explicit Entry(Args&&... args) : value(std::forward<Args>(args)...) {}

    V value;
    // This entry's place in the age list.
    typename OrderList::iterator order;
  };

  MapWithOrder() = default;
  MapWithOrder(const MapWithOrder&) = delete;
  MapWithOrder& operator=(const MapWithOrder&) = delete;

  // A new key gets a new entry holding `value`, as the newest one. A key already present keeps its
  // entry and its value (`value` is destroyed on return) and that entry becomes the newest. Returns the
  // entry of the key and whether it is new.
  std::pair<iterator, bool> insert(const K& key, V value) {
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (inserted) {
      try {
        it->second.order = order_.insert(order_.end(), it);
      } catch (...) {
        map_.erase(it);
        throw;
      }
    } else {
      order_.splice(order_.end(), order_, it->second.order);
    }
    return {it, inserted};
  }

  iterator find(const K& key) { return map_.find(key); }
  const_iterator find(const K& key) const { return map_.find(key); }
  // The first entry whose key is not below `key`.
  iterator lower_bound(const K& key) { return map_.lower_bound(key); }
  const_iterator lower_bound(const K& key) const { return map_.lower_bound(key); }

  // In key order.
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  // The entry inserted (or re-inserted) longest ago; end() when empty.
  iterator oldest() { return order_.empty() ? map_.end() : order_.front(); }
  const_iterator oldest() const { return order_.empty() ? map_.end() : const_iterator(order_.front()); }

  // Removes the entry from both orders; returns the entry following it in key order.
  iterator erase(iterator position) {
    order_.erase(position->second.order);
    return map_.erase(position);
  }
  void eraseOldest() { erase(order_.front()); }
  void clear() {
    order_.clear();
    map_.clear();
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
  // Positions in map_, oldest first.
  OrderList order_;
};

}  // namespace qar
