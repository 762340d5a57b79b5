// Markdown journals and reports: the parsed form of a document and the market
// figures read from its head. Both functions are pure, keep no state and are
// safe to call from any thread; matching runs in time linear in the text and
// in constant stack, so documents of any size that fits in memory parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/metadata.hpp"
#include "zel/result.hpp"

namespace zel {

// Part of the data model only: no operation of the library fills it.
struct MarkdownTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};

// Figures found by extract_market_data; a figure whose pattern is not found,
// or whose text is not a number in float range, is absent.
struct MarketData {
  std::optional<float> gold_price;
  std::optional<float> silver_price;
  std::optional<float> dxy;
  std::optional<float> vix;
  std::optional<float> yield_10y;
  std::optional<float> gsr;
  std::optional<std::string> bias;  // "BULLISH", "BEARISH" or "NEUTRAL"
};

struct ParsedDocument {
  std::string title;    // text of the first "# " heading line; empty if none
  std::string date;     // ISO date from the file name; empty if none
  DocumentType type = DocumentType::Unknown;
  std::string bias;     // from MarketData; empty if absent
  std::string content;  // the whole input, unchanged
  std::string summary;  // Summary / Executive Summary section, trimmed
  std::optional<float> gold_price;
  std::optional<float> silver_price;
  std::optional<float> gsr;
  std::optional<float> dxy;
  std::optional<float> vix;
  std::optional<float> yield_10y;
  std::vector<std::string> sections;  // each from its "##" heading to the next
  std::vector<std::string> images;    // targets of "![..](...png)" links
  std::vector<MarkdownTable> tables;  // always empty
};

// Market figures from the first (leftmost) match of each fixed pattern in
// `text`: gold and silver prices (case-insensitive, "$" and thousands
// separators allowed), DXY, VIX, 10Y yield (needs "%"), GSR, and the bias
// word upper-cased. Never throws for malformed figures: they stay absent.
MarketData extract_market_data(std::string_view text);

// Title, date and type (from `filename`, the bare name; may be empty), market
// figures from the first 1000 bytes, "##" sections, PNG image links and the
// summary. Always returns a value; only allocation failure throws.
Result<ParsedDocument> parse_markdown(std::string_view content, std::string_view filename = {});

}  // namespace zel
