// Metadata: the descriptive record that travels with every stored vector, its
// DocumentType, and the record's one-line JSON form.
//
// Every function here is safe to call from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zel/result.hpp"

namespace zel {

// Kind of source document; stored in the metadata file as its number.
enum class DocumentType : std::uint8_t {
  Journal = 0,
  Chart = 1,
  CatalystWatchlist = 2,
  InstitutionalMatrix = 3,
  EconomicCalendar = 4,
  WeeklyRundown = 5,
  ThreeMonthReport = 6,
  OneYearReport = 7,
  MonthlyReport = 8,
  YearlyReport = 9,
  PreMarket = 10,
  Unknown = 11,
};

// "journal", "chart", ..., "3m_report", ...; any value outside 0..10 gives
// "unknown". Display and export only: nothing parses it back.
std::string_view to_string(DocumentType type);

// How a filter's asset is compared with a record's.
enum class AssetMatch : std::uint8_t {
  Exact,   // byte for byte
  // The whole asset or its symbol (the part before its first '_'), ASCII
  // case ignored: "xauusd" finds "XAUUSD_4H_2024-04-12" and "XAUUSD".
  Symbol,
};

// Whether a record whose asset is `asset` passes a filter asking for
// `wanted` compared as `how` says. Pure; safe from any thread.
bool asset_matches(std::string_view asset, std::string_view wanted, AssetMatch how);

struct Metadata {
  std::uint64_t id = 0;
  DocumentType type = DocumentType::Unknown;
  std::string date;  // ISO date, compared as an exact byte string
  std::string source_file;
  std::string asset;
  std::string bias;
  std::optional<float> gold_price;
  std::optional<float> silver_price;
  std::optional<float> gsr;
  std::optional<float> dxy;
  std::optional<float> vix;
  std::optional<float> yield_10y;
  std::string content_hash;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The record of a chart image, as every ingest makes it: type Chart,
// source_file the path as given, asset its file name before the last "."
// (empty without one), date the first "dddd-dd-dd" in the name of its
// directory, else in its own name, else empty (not checked as a calendar
// date), content_hash the SHA-256 of `image` when the caller read it (empty
// otherwise), created_at and updated_at now. Reads no file; safe from any
// thread.
Metadata chart_record(const std::filesystem::path& path, std::optional<std::string_view> image = std::nullopt);

// ---- The record's fields, described once ---------------------------------

enum class FieldKind : std::uint8_t {
  Id,      // Metadata::id
  Type,    // Metadata::type, written as its number
  Text,    // a std::string member: must be valid UTF-8
  Market,  // a std::optional<float> member: absent when empty or not finite
  Time,    // a std::int64_t member: ms since the Unix epoch
};

struct MetadataField {
  std::string_view key;         // in the metadata file's JSON
  FieldKind kind;
  std::string_view export_key;  // in the training export; empty: not exported
  std::string Metadata::*text = nullptr;
  std::optional<float> Metadata::*market = nullptr;
  std::int64_t Metadata::*time = nullptr;
};

// Every field of the record, in byte order of their keys (the order of the
// JSON form). The JSON reader and writer, the UTF-8 check, the training
// export and the Python module's Arrow export all walk this table.
inline constexpr std::array<MetadataField, 15> METADATA_FIELDS = {{
    {.key = "asset", .kind = FieldKind::Text, .export_key = "asset", .text = &Metadata::asset},
    {.key = "bias", .kind = FieldKind::Text, .export_key = "bias", .text = &Metadata::bias},
    {.key = "content_hash", .kind = FieldKind::Text, .export_key = "", .text = &Metadata::content_hash},
    {.key = "created_at", .kind = FieldKind::Time, .export_key = "", .time = &Metadata::created_at},
    {.key = "date", .kind = FieldKind::Text, .export_key = "date", .text = &Metadata::date},
    {.key = "dxy", .kind = FieldKind::Market, .export_key = "dxy", .market = &Metadata::dxy},
    {.key = "gold_price", .kind = FieldKind::Market, .export_key = "gold_price", .market = &Metadata::gold_price},
    {.key = "gsr", .kind = FieldKind::Market, .export_key = "gsr", .market = &Metadata::gsr},
    {.key = "id", .kind = FieldKind::Id, .export_key = "id"},
    {.key = "silver_price", .kind = FieldKind::Market, .export_key = "silver_price", .market = &Metadata::silver_price},
    {.key = "source_file", .kind = FieldKind::Text, .export_key = "source", .text = &Metadata::source_file},
    {.key = "type", .kind = FieldKind::Type, .export_key = "type"},
    {.key = "updated_at", .kind = FieldKind::Time, .export_key = "", .time = &Metadata::updated_at},
    {.key = "vix", .kind = FieldKind::Market, .export_key = "vix", .market = &Metadata::vix},
    {.key = "yield_10y", .kind = FieldKind::Market, .export_key = "yield_10y", .market = &Metadata::yield_10y},
}};

namespace detail {
constexpr bool keys_ascending() {
  for (std::size_t i = 1; i < METADATA_FIELDS.size(); ++i)
    if (!(METADATA_FIELDS[i - 1].key < METADATA_FIELDS[i].key)) return false;
  return true;
}
}  // namespace detail
static_assert(detail::keys_ascending(), "the JSON writer relies on the table's order");

// Whether every string field is valid UTF-8 (the JSON form requires it).
bool is_valid_utf8(const Metadata& md);
// Ok, or InvalidData "Metadata is not valid UTF-8".
Result<void> validate_metadata(const Metadata& md);

// The compact JSON object of the record (keys in byte order, absent market
// values left out, floats widened to double), without a line feed. A market
// value that is infinite or NaN has no JSON form and is left out. Throws the
// JSON library's type_error when a string field is not valid UTF-8: check
// with validate_metadata() first.
std::string metadata_to_json(const Metadata& md);
// Reads one JSON text (a metadata file line) into a record; nullopt when the
// text is not JSON or breaks the reading rules (a null market value, a string
// where a number belongs, ...). Never throws for bad input.
std::optional<Metadata> metadata_from_json(std::string_view text);

}  // namespace zel
