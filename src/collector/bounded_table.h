// BoundedTable: the pending-connection table of first-flight reassembly (TCP and QUIC). Entries
// are kept oldest first (by when they were inserted); each has a deadline and a byte count, and
// the table holds at most `max_entries` entries and `max_bytes` bytes over all of them,
// dropping the oldest entries first.
//
// Not thread-safe. Iterators stay valid until their entry is erased (by the caller, by Expire,
// or to make room).
#ifndef VANTREL_COLLECTOR_BOUNDED_TABLE_H_
#define VANTREL_COLLECTOR_BOUNDED_TABLE_H_

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

#include "model/model.h"

namespace vantrel::collector {

template <class Key, class Value, class Hash = std::hash<Key>>
class BoundedTable {
 public:
  struct Entry {
    Key key;
    model::TimePoint deadline;
    Value value;
    std::size_t bytes = 0;  // as last given to Resize
  };
  using Iterator = typename std::list<Entry>::iterator;

  BoundedTable(std::size_t max_entries, std::size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The entry for `key`, or End().
  Iterator Find(const Key& key) {
    if (index_.empty()) return entries_.end();
    const auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : it->second;
  }
  Iterator End() { return entries_.end(); }

  // Adds `value` for `key` as the newest entry, holding no bytes yet. An entry already there for
  // `key` goes first, then the oldest ones while the table is full.
  Iterator Insert(const Key& key, model::TimePoint deadline, Value value) {
    if (const auto found = index_.find(key); found != index_.end()) Erase(found->second);
    while (!entries_.empty() && index_.size() >= max_entries_) Erase(entries_.begin());
    entries_.push_back(Entry{key, deadline, std::move(value)});
    const Iterator it = std::prev(entries_.end());
    index_.emplace(key, it);
    return it;
  }

  void Erase(Iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->key);
    entries_.erase(it);
  }

  // Records that `it` now holds `bytes` bytes. Over the byte budget, the oldest other entries
  // are dropped until it fits again (`it` itself is kept even when it alone is over).
  void Resize(Iterator it, std::size_t bytes) {
    bytes_ = bytes_ - it->bytes + bytes;
    it->bytes = bytes;
    while (bytes_ > max_bytes_) {
      Iterator victim = entries_.begin();
      if (victim == it) ++victim;
      if (victim == entries_.end()) break;
      Erase(victim);
    }
  }

  // Drops the entries, oldest first, up to the first whose deadline is not before `now`.
  void Expire(model::TimePoint now) {
    while (!entries_.empty() && entries_.front().deadline < now) Erase(entries_.begin());
  }

  std::size_t Size() const { return index_.size(); }
  bool Empty() const { return index_.empty(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<Key, Iterator, Hash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_BOUNDED_TABLE_H_
