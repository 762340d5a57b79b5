// Private: the metadata store's indexes over the filterable fields of its
// records (type, date, asset, bias). Each field value gets a small code and
// a list of the ids that hold it; every id has a fixed-size row of codes, so
// a filter tests a record with one table read and no string compare.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/id_table.hpp"
#include "zel/metadata.hpp"

namespace zel::detail {

class RecordIndex {
 public:
  static constexpr std::uint32_t NO_CODE = 0xFFFFFFFFu;

  // The codes of one record and its place in each id list.
  struct Row {
    std::uint32_t date = NO_CODE;
    std::uint32_t asset = NO_CODE;
    std::uint32_t bias = NO_CODE;
    std::uint8_t type = 0;
    bool present = false;
    std::uint32_t at_type = 0, at_date = 0, at_asset = 0, at_bias = 0;

    friend bool operator==(const Row&, const Row&) = default;
  };

  // Values of one field: code by value (sorted, so dates give ranges) and
  // the ids holding each code.
  struct Field {
    std::map<std::string, std::uint32_t, std::less<>> codes;
    std::vector<std::vector<std::uint64_t>> ids;  // by code

    std::uint32_t find(std::string_view value) const {
      const auto it = codes.find(value);
      return it == codes.end() ? NO_CODE : it->second;
    }
    std::uint32_t intern(const std::string& value);
  };

  RecordIndex() : rows_(Row{}) {}

  // Indexes `md` under md.id, replacing what the id had.
  void insert(const Metadata& md);
  void erase(std::uint64_t id);
  void clear();

  Row row(std::uint64_t id) const { return rows_.find(id); }
  std::uint64_t size() const { return rows_.size(); }
  std::span<const std::uint64_t> ids_of_type(std::uint8_t type) const;
  const std::vector<std::vector<std::uint64_t>>& type_lists() const { return types_; }
  const Field& dates() const { return dates_; }
  const Field& assets() const { return assets_; }
  const Field& biases() const { return biases_; }

 private:
  // Appends id to list and returns its place; removes by moving the last id
  // into the hole (and fixing that id's row).
  static std::uint32_t push(std::vector<std::uint64_t>& list, std::uint64_t id);
  void pull(std::vector<std::uint64_t>& list, std::uint32_t at, std::uint32_t Row::*place);

  IdTable<Row> rows_;
  std::vector<std::vector<std::uint64_t>> types_;  // by type byte
  Field dates_, assets_, biases_;
};

}  // namespace zel::detail
