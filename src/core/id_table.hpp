// Private: a table from 64-bit ids to small values, laid out for the ids the
// database hands out (dense, from 1). Ids below a bound proportional to the
// element count index a direct table; the others go to a hash map. Not
// thread-safe: the owner serialises writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zel::detail {

template <class T>
class IdTable {
 public:
  // `absent` is what find() returns for an id that is not in the table.
  explicit IdTable(T absent) : absent_(absent) {}

  [[gnu::always_inline]] T find(std::uint64_t id) const {
    if (id < dense_.size()) return dense_[id];
    if (sparse_.empty()) return absent_;
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? absent_ : it->second;
  }
  // Stores `value` under `id`; `count` (the owner's element count) bounds
  // how far the direct table may grow.
  void set(std::uint64_t id, const T& value, std::uint64_t count) {
    if (id >= dense_.size() && id < 2 * count + DENSE_SLACK) grow(id);
    if (id < dense_.size()) {
      if (dense_[id] == absent_) ++size_;
      dense_[id] = value;
    } else if (sparse_.insert_or_assign(id, value).second) {
      ++size_;
    }
  }
  void erase(std::uint64_t id) {
    if (id < dense_.size()) {
      if (dense_[id] != absent_) --size_;
      dense_[id] = absent_;
    } else {
      size_ -= sparse_.erase(id);
    }
  }
  void clear() {
    dense_.clear();
    sparse_.clear();
    size_ = 0;
  }
  std::uint64_t size() const { return size_; }
  // Where find(id) will look first, for prefetching.
  const char* slot_address(std::uint64_t id) const {
    return id < dense_.size() ? reinterpret_cast<const char*>(dense_.data() + id) : nullptr;
  }

 private:
  static constexpr std::uint64_t DENSE_SLACK = 1 << 16;
  void grow(std::uint64_t id) {
    const std::uint64_t new_size = std::max<std::uint64_t>({id + 1, 2 * dense_.size(), 1024});
    dense_.resize(new_size, absent_);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first < new_size) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
  }
  T absent_;
  std::vector<T> dense_;
  std::unordered_map<std::uint64_t, T> sparse_;
  std::uint64_t size_ = 0;
};

}  // namespace zel::detail
