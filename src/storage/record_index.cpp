/*
 * Keeps RecordIndex's lists in step with its rows. insert first erases the id, then appends it to
 * its type list and to the list of each interned date, asset and bias code, recording every
 * position in the id's Row. erase removes each entry by moving the list's last id into the hole
 * and fixing that id's Row.
 */
#include "storage/record_index.hpp"

namespace zel::detail {

std::uint32_t RecordIndex::Field::intern(const std::string& value) {
  // The candidate code is the number of lists so far. A new value takes the next code and gets an
  // empty list, while a known value keeps its code.
  const auto [it, added] = codes.try_emplace(value, static_cast<std::uint32_t>(ids.size()));
  if (added) ids.emplace_back();
  return it->second;
}

std::uint32_t RecordIndex::push(std::vector<std::uint64_t>& list, std::uint64_t id) {
  list.push_back(id);
  return static_cast<std::uint32_t>(list.size() - 1);
}

void RecordIndex::pull(std::vector<std::uint64_t>& list, std::uint32_t at, std::uint32_t Row::*place) {
  const std::uint64_t moved = list.back();
  list[at] = moved;
  list.pop_back();
  // When the removed entry was the last one, nothing moved and no Row needs fixing.
  if (at < list.size()) {
    Row r = rows_.find(moved);
    r.*place = at;
    rows_.set(moved, r, rows_.size());
  }
}

void RecordIndex::insert(const Metadata& md) {
  // Removing first keeps a re-inserted id from staying in the lists of its old values.
  erase(md.id);
  Row r;
  r.present = true;
  r.type = static_cast<std::uint8_t>(md.type);
  if (types_.size() <= r.type) types_.resize(std::size_t{r.type} + 1);
  r.at_type = push(types_[r.type], md.id);
  r.date = dates_.intern(md.date);
  r.at_date = push(dates_.ids[r.date], md.id);
  r.asset = assets_.intern(md.asset);
  r.at_asset = push(assets_.ids[r.asset], md.id);
  r.bias = biases_.intern(md.bias);
  r.at_bias = push(biases_.ids[r.bias], md.id);
  rows_.set(md.id, r, rows_.size() + 1);
}

void RecordIndex::erase(std::uint64_t id) {
  const Row r = rows_.find(id);
  if (!r.present) return;
  rows_.erase(id);
  pull(types_[r.type], r.at_type, &Row::at_type);
  pull(dates_.ids[r.date], r.at_date, &Row::at_date);
  pull(assets_.ids[r.asset], r.at_asset, &Row::at_asset);
  pull(biases_.ids[r.bias], r.at_bias, &Row::at_bias);
}

void RecordIndex::clear() { *this = RecordIndex(); }

std::span<const std::uint64_t> RecordIndex::ids_of_type(std::uint8_t type) const {
  if (type >= types_.size()) return {};
  return types_[type];
}

}  // namespace zel::detail
