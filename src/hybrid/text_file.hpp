// Private to src/hybrid: helpers shared by the lexical components' text files
// and their result ordering.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/nan_order.hpp"

namespace zel::hybrid::detail {

// std::stof's contract (leading white space skipped, trailing text ignored,
// std::invalid_argument / std::out_of_range on failure) without its
// dependence on the C locale's decimal point, so that a file written here
// reads back the same under any locale.
inline float parse_float(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first != last && (*first == ' ' || (*first >= '\t' && *first <= '\r'))) ++first;
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::invalid_argument) throw std::invalid_argument("stof");
  if (ec == std::errc::result_out_of_range) throw std::out_of_range("stof");
  return value;
}

// std::stoul in base 10 (unsigned long is 64 bits here).
inline std::uint64_t parse_unsigned(const std::string& text) { return std::stoul(text, nullptr, 10); }

// The key=value header of a lexical file. Each read() leaves its target
// alone when the key is absent; the numeric ones throw as parse_float and
// parse_unsigned do.
class Header {
 public:
  // The value of `key`, or null.
  const std::string* find(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  void read(const std::string& key, float& out) const {
    if (const auto* v = find(key)) out = parse_float(*v);
  }
  void read(const std::string& key, std::uint64_t& out) const {
    if (const auto* v = find(key)) out = parse_unsigned(*v);
  }
  // Booleans are written as 1 or 0; anything but "1" reads as false.
  void read(const std::string& key, bool& out) const {
    if (const auto* v = find(key)) out = *v == "1";
  }

 private:
  friend Header read_header(std::istream& in, std::string_view end_marker);
  std::unordered_map<std::string, std::string> values_;
};

// Header lines of a lexical file up to `end_marker` (or the end of the
// stream): key before the first '=', value after it, later keys win; empty
// lines and lines without '=' are skipped.
inline Header read_header(std::istream& in, std::string_view end_marker) {
  Header header;
  std::string line;
  while (std::getline(in, line)) {
    if (line == end_marker) break;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    header.values_.insert_or_assign(line.substr(0, eq), line.substr(eq + 1));
  }
  return header;
}

// Default stream formatting (six significant digits, shortest form) in the
// classic locale.
template <class T>
std::string format_number(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return std::move(out).str();
}

// Highest score first. NaN sorts last instead of breaking the ordering that
// std::sort relies on (a NaN compared with < makes it read out of bounds).
inline constexpr auto& score_greater = zel::detail::greater_nan_last;

}  // namespace zel::hybrid::detail
