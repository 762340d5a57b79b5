// Private: the date shape that archive file names carry, shared by the file
// identity functions and the chart record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::detail {

// The leftmost "dddd-dd-dd" (ASCII digits) in `text`, or nothing; not
// checked as a calendar date.
inline std::optional<std::string> find_iso_date(std::string_view text) {
  constexpr std::string_view SHAPE = "dddd-dd-dd";
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t start = 0; start + SHAPE.size() <= text.size(); ++start) {
    bool matches = true;
    for (std::size_t i = 0; i < SHAPE.size() && matches; ++i) {
      const char c = text[start + i];
      matches = SHAPE[i] == 'd' ? is_digit(c) : c == '-';
    }
    if (matches) return std::string(text.substr(start, SHAPE.size()));
  }
  return std::nullopt;
}

}  // namespace zel::detail
