// Metadata: the descriptive record that travels with every stored vector, its
// DocumentType, and the record's one-line JSON form.
//
// Every function here is safe to call from several threads.
#pragma once

#include <cstdint>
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
