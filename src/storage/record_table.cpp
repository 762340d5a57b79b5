/*
 * Stores records by slot in parallel columns, with slot lists per type, date, asset and bias.
 * put() splits into a throwing make_room() that allocates everything in advance, followed by
 * noexcept take_slot(), unlink() and link(), so a failed put leaves the visible table unchanged.
 * Freed slots form a list threaded through ids_, and freed market entries and string codes go onto
 * free lists for reuse. Strings are shared through SharedStrings, using the previous record's code
 * as the hint.
 */
#include "storage/record_table.hpp"

#include <algorithm>
#include <utility>

namespace zel::detail {

namespace {

// The record's market members, in the order of their bits in Market::present.
constexpr auto MARKET_MEMBERS = [] {
  // Built at compile time from METADATA_FIELDS; a seventh market field would index past the array
  // and fail constant evaluation.
  std::array<std::optional<float> Metadata::*, 6> out{};
  std::size_t n = 0;
  for (const MetadataField& f : METADATA_FIELDS)
    if (f.kind == FieldKind::Market) out[n++] = f.market;
  return out;
}();
static_assert(std::ranges::none_of(MARKET_MEMBERS, [](auto m) { return m == nullptr; }),
              "one market column per market field");

// Room for n more elements, grown by doubling, so that what may throw does
// before anything changes.
template <class T>
void room_for(std::vector<T>& v, std::size_t n) {
  // Example: size 4, capacity 4, n 1 reserves 8, so growth still doubles while the reserve happens
  // ahead of time.
  if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

}  // namespace

std::uint32_t SharedStrings::acquire(std::string&& value, std::uint32_t hint) {
  // Testing uses > 0 keeps a freed entry, which stays in entries_, from being revived by a stale
  // hint.
  if (hint < entries_.size() && entries_[hint].uses > 0 && entries_[hint].value == value) {
    ++entries_[hint].uses;
    return hint;
  }
  std::uint32_t code;
  if (free_.empty()) {
    code = static_cast<std::uint32_t>(entries_.size());
    // This cannot reallocate, because make_room reserved it, so nothing here throws.
    entries_.emplace_back();  // room made by make_room
  } else {
    code = free_.back();
    free_.pop_back();
  }
  entries_[code] = Entry{std::move(value), 1};
  return code;
}

void SharedStrings::make_room() {
  // Two free codes already cover both acquires of one link().
  if (free_.size() >= 2) return;
  room_for(entries_, 2);
  // A freed code never needs more room than there are entries.
  free_.reserve(entries_.capacity());
}

void SharedStrings::release(std::uint32_t code) noexcept {
  Entry& e = entries_[code];
  if (--e.uses > 0) return;
  e.value = std::string();  // gives its memory back
  free_.push_back(code);
}

std::uint32_t RecordTable::Field::intern(std::string_view value) {
  if (const auto it = codes.find(value); it != codes.end()) return it->second;
  // Both vectors get room before the map insert, so a throwing emplace leaves them as they were
  // and the push_backs cannot throw. std::map nodes do not move, so the stored key pointer stays
  // valid.
  room_for(values, 1);
  room_for(slots, 1);
  const auto code = static_cast<std::uint32_t>(slots.size());
  values.push_back(&codes.emplace(std::string(value), code).first->first);
  slots.emplace_back();
  return code;
}

std::uint32_t RecordTable::push(std::vector<std::uint32_t>& list, std::uint32_t slot) noexcept {
  list.push_back(slot);
  return static_cast<std::uint32_t>(list.size() - 1);
}

void RecordTable::pull(std::vector<std::uint32_t>& list, std::uint32_t at, std::uint32_t Places::*place) noexcept {
  // The last slot moves into the hole.
  const std::uint32_t moved = list.back();
  list[at] = moved;
  list.pop_back();
  // When the hole was the last place, nothing moved and no Places entry needs fixing.
  if (at < list.size()) places_[moved].*place = at;
}

RecordTable::Keys RecordTable::make_room(const Metadata& md) {
  Keys k;
  k.type = static_cast<std::uint8_t>(md.type);
  if (types_.size() <= k.type) types_.resize(std::size_t{k.type} + 1);
  room_for(types_[k.type], 1);
  k.date = dates_.intern(md.date);
  room_for(dates_.slots[k.date], 1);
  k.asset = assets_.intern(md.asset);
  room_for(assets_.slots[k.asset], 1);
  k.bias = biases_.intern(md.bias);
  room_for(biases_.slots[k.bias], 1);
  strings_.make_room();
  // A reused free slot already has its column entries, so new room is needed only for a new slot.
  if (free_slot_ == NO_SLOT) each_column([](auto& column) { room_for(column, 1); });
  if (free_markets_.empty()) {
    room_for(market_values_, 1);
    // unlink can return every market entry to free_markets_, so its capacity matches
    // market_values_.
    free_markets_.reserve(market_values_.capacity());
  }
  return k;
}

void RecordTable::take_slot(std::uint32_t slot, std::uint64_t id) noexcept {
  if (slot == free_slot_) {
    // A free slot's ids_ entry holds the next free slot. Example: erasing slot 3 and then slot 7
    // gives free_slot_ 7 and ids_[7] = 3, so taking 7 leaves free_slot_ 3.
    free_slot_ = static_cast<std::uint32_t>(ids_[slot]);
  } else {
    each_column([](auto& column) { column.emplace_back(); });  // link() fills them
  }
  ids_[slot] = id;
}

void RecordTable::link(std::uint32_t slot, const Keys& k, Metadata&& md) noexcept {
  keys_[slot] = k;
  Places& p = places_[slot];
  p.type = push(types_[k.type], slot);
  p.date = push(dates_.slots[k.date], slot);
  p.asset = push(assets_.slots[k.asset], slot);
  p.bias = push(biases_.slots[k.bias], slot);
  // The previous record's code is the hint, so consecutive passages of one document share one
  // entry.
  sources_[slot] = last_source_ = strings_.acquire(std::move(md.source_file), last_source_);
  hashes_[slot] = last_hash_ = strings_.acquire(std::move(md.content_hash), last_hash_);
  created_[slot] = md.created_at;
  updated_[slot] = md.updated_at;

  Market m;
  for (std::size_t i = 0; i < MARKET_MEMBERS.size(); ++i) {
    if (const auto& v = md.*MARKET_MEMBERS[i]) {
      m.values[i] = *v;
      m.present |= static_cast<std::uint8_t>(1u << i);
    }
  }
  // A record without market values keeps no side entry; NO_CODE marks that.
  if (m.present == 0) {
    markets_[slot] = NO_CODE;
  } else if (!free_markets_.empty()) {
    markets_[slot] = free_markets_.back();
    free_markets_.pop_back();
    market_values_[markets_[slot]] = m;
  } else {
    markets_[slot] = static_cast<std::uint32_t>(market_values_.size());
    market_values_.push_back(m);
  }
}

void RecordTable::unlink(std::uint32_t slot) noexcept {
  const Keys k = keys_[slot];
  const Places p = places_[slot];
  pull(types_[k.type], p.type, &Places::type);
  pull(dates_.slots[k.date], p.date, &Places::date);
  pull(assets_.slots[k.asset], p.asset, &Places::asset);
  pull(biases_.slots[k.bias], p.bias, &Places::bias);
  strings_.release(sources_[slot]);
  strings_.release(hashes_[slot]);
  // The exchange resets markets_ so the slot holds no entry until link assigns one.
  if (markets_[slot] != NO_CODE) free_markets_.push_back(std::exchange(markets_[slot], NO_CODE));
}

void RecordTable::reserve_slots(std::size_t records) {
  each_column([&](auto& column) { column.reserve(records); });
}

void RecordTable::put(Metadata&& md) {
  // Whatever may throw comes first, so a failed put changes nothing a
  // reader can see.
  const Keys keys = make_room(md);
  std::uint32_t slot = slot_of(md.id);
  if (slot == NO_SLOT) {
    slot = free_slot_ != NO_SLOT ? free_slot_ : static_cast<std::uint32_t>(ids_.size());
    // order_ and slot_by_id_ must agree. If set throws, the order_ entry is removed again before
    // the exception leaves.
    order_.try_emplace(md.id, slot);
    try {
      slot_by_id_.set(md.id, slot, order_.size());
    } catch (...) {
      order_.erase(md.id);
      throw;
    }
    take_slot(slot, md.id);
  } else {
    // For a known id, the slot is kept and only its old links, strings and market entry are given
    // back.
    unlink(slot);
  }
  link(slot, keys, std::move(md));
}

bool RecordTable::erase(std::uint64_t id) {
  const std::uint32_t slot = slot_of(id);
  if (slot == NO_SLOT) return false;
  unlink(slot);
  slot_by_id_.erase(id);
  order_.erase(id);
  // The erased slot becomes the head of the free list, and its ids_ entry now links to the
  // previous head.
  ids_[slot] = free_slot_;
  free_slot_ = slot;
  return true;
}

Metadata RecordTable::record_at(std::uint32_t slot) const {
  Metadata md;
  const Keys& k = keys_[slot];
  md.id = ids_[slot];
  md.type = static_cast<DocumentType>(k.type);
  md.date = *dates_.values[k.date];
  md.asset = *assets_.values[k.asset];
  md.bias = *biases_.values[k.bias];
  // The shared strings are copied out, so the returned Metadata owns its text.
  md.source_file = strings_.at(sources_[slot]);
  md.content_hash = strings_.at(hashes_[slot]);
  md.created_at = created_[slot];
  md.updated_at = updated_[slot];
  if (markets_[slot] != NO_CODE) {
    const Market& m = market_values_[markets_[slot]];
    for (std::size_t i = 0; i < MARKET_MEMBERS.size(); ++i)
      if (m.present & (1u << i)) md.*MARKET_MEMBERS[i] = m.values[i];
  }
  return md;
}

}  // namespace zel::detail
