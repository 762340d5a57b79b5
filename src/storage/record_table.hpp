// Private: the metadata store's records, held compactly, with its indexes
// over the filterable fields (type, date, asset, bias).
//
// A record lives in a slot: fixed-size columns hold its field codes, its
// times and the place of its slot in each index list. Text is shared, so a
// date or a source file that many passages have is held once; market
// values, which most records lack, sit in a side table. A record that shares
// its text costs about 140 bytes, a third of a Metadata in a hash map, which
// matters once the vectors beside it are 8-bit codes.
//
// Ids iterate in the order of an std::unordered_map keyed by id, changed by
// the same inserts and erases as before: the order the metadata file's lines
// and the store's lists have always had.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/id_table.hpp"
#include "zel/metadata.hpp"

namespace zel::detail {

// Strings shared by runs of records, with use counts: a record whose value
// equals the one its field held last shares that entry (a document's
// passages come in a row, in memory and in the file), any other value gets
// an entry of its own. Equal values apart are held twice, which costs memory,
// never correctness; no hash look-up is paid for text that rarely repeats
// elsewhere (source files, content hashes).
class SharedStrings {
 public:
  static constexpr std::uint32_t NO_HINT = 0xFFFFFFFFu;

  // A code for `value` (moved in when new), one use more; `hint` is the
  // code to share when it holds the same value.
  // Takes the room of make_room() when it needs a new entry.
  std::uint32_t acquire(std::string&& value, std::uint32_t hint);
  void release(std::uint32_t code) noexcept;
  // Room for two acquires and every release, made before they run.
  void make_room();
  std::string_view at(std::uint32_t code) const { return entries_[code].value; }

 private:
  struct Entry {
    std::string value;
    std::uint32_t uses = 0;
  };
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
};

class RecordTable {
 public:
  static constexpr std::uint32_t NO_CODE = 0xFFFFFFFFu;
  static constexpr std::uint32_t NO_SLOT = 0xFFFFFFFFu;

  // What a filter tests of a record: one 16-byte read.
  struct Keys {
    std::uint32_t date = NO_CODE;
    std::uint32_t asset = NO_CODE;
    std::uint32_t bias = NO_CODE;
    std::uint8_t type = 0;
  };

  // Values of one filterable field: code by value (sorted, so dates give
  // ranges) and the slots holding each code. Codes are never freed: a
  // field has few values.
  struct Field {
    std::map<std::string, std::uint32_t, std::less<>> codes;
    std::vector<const std::string*> values;        // by code: the key in `codes`
    std::vector<std::vector<std::uint32_t>> slots;  // by code

    std::uint32_t find(std::string_view value) const {
      const auto it = codes.find(value);
      return it == codes.end() ? NO_CODE : it->second;
    }
    std::uint32_t intern(std::string_view value);
  };

  RecordTable() = default;
  // Field::values points into its own map: a copy would point into this one.
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  // Stores `md` under md.id, replacing what the id had. On an exception
  // (out of memory) nothing has changed.
  void put(const Metadata& md) { put(Metadata(md)); }
  // The same, taking the record's strings.
  void put(Metadata&& md);
  // Whether the id had a record (now gone).
  bool erase(std::uint64_t id);
  // Sizes the id map's buckets as the store always has (its iteration order
  // depends on them).
  void reserve_order(std::size_t records) { order_.reserve(records); }
  // Room for `records` in every column, so a load fills them without growing
  // them by doubling.
  void reserve_slots(std::size_t records);

  std::size_t size() const { return order_.size(); }
  bool contains(std::uint64_t id) const { return slot_of(id) != NO_SLOT; }
  std::uint32_t slot_of(std::uint64_t id) const { return slot_by_id_.find(id); }
  std::uint64_t id_at(std::uint32_t slot) const { return ids_[slot]; }
  const Keys& keys_at(std::uint32_t slot) const { return keys_[slot]; }
  Metadata record_at(std::uint32_t slot) const;

  // Calls f(id, slot) for every record, in the stable order described above.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, slot] : order_) f(id, slot);
  }

  std::span<const std::uint32_t> slots_of_type(std::uint8_t type) const {
    if (type >= types_.size()) return {};
    return types_[type];
  }
  const std::vector<std::vector<std::uint32_t>>& type_lists() const { return types_; }
  const Field& dates() const { return dates_; }
  const Field& assets() const { return assets_; }
  const Field& biases() const { return biases_; }

 private:
  // Where a slot sits in each of its four lists.
  struct Places {
    std::uint32_t type = 0, date = 0, asset = 0, bias = 0;
  };
  // The market values of a record that has any.
  struct Market {
    std::array<float, 6> values{};
    std::uint8_t present = 0;  // bit i: values[i] is set
  };

  // Calls f(column) for each by-slot column.
  template <class F>
  void each_column(F&& f) {
    f(ids_), f(keys_), f(places_), f(sources_), f(hashes_), f(markets_), f(created_), f(updated_);
  }
  // Every allocation a put of `md` may need, so that what follows cannot
  // throw; returns the record's codes.
  Keys make_room(const Metadata& md);
  // Puts `id` in `slot`: the free list's first, or the next new one.
  void take_slot(std::uint32_t slot, std::uint64_t id) noexcept;
  // Takes the slot out of its lists and gives back its strings and market
  // entry; the slot itself stays allocated.
  void unlink(std::uint32_t slot) noexcept;
  void link(std::uint32_t slot, const Keys& keys, Metadata&& md) noexcept;
  std::uint32_t push(std::vector<std::uint32_t>& list, std::uint32_t slot) noexcept;
  void pull(std::vector<std::uint32_t>& list, std::uint32_t at, std::uint32_t Places::*place) noexcept;

  std::unordered_map<std::uint64_t, std::uint32_t> order_;  // id -> slot
  IdTable<std::uint32_t> slot_by_id_{NO_SLOT};               // the fast look-up
  // By slot.
  std::vector<std::uint64_t> ids_;
  std::vector<Keys> keys_;
  std::vector<Places> places_;
  std::vector<std::uint32_t> sources_, hashes_, markets_;
  std::vector<std::int64_t> created_, updated_;
  // Freed slots, each holding the next in its ids_ entry.
  std::uint32_t free_slot_ = NO_SLOT;

  std::vector<Market> market_values_;
  std::vector<std::uint32_t> free_markets_;
  SharedStrings strings_;  // source files and content hashes
  std::uint32_t last_source_ = SharedStrings::NO_HINT, last_hash_ = SharedStrings::NO_HINT;
  std::vector<std::vector<std::uint32_t>> types_;  // by type byte
  Field dates_, assets_, biases_;
};

}  // namespace zel::detail
