// Private: ASCII case folding of bytes. Bytes from 0x80 up are left alone,
// whatever the process locale says about them.
#pragma once

#include <string>
#include <string_view>

namespace zel::detail {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace zel::detail
