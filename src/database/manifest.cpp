/*
 * Converts a Manifest to its text form and back, and reads and writes that text as a file.
 * format_manifest writes file lines in the order of `files` and ends with a checksum over all the
 * text before it. parse_manifest verifies that checksum before reading any other line, then
 * accepts file lines only ahead of a single next_id line and refuses a repeated name.
 * read_manifest bounds the size before reading the whole file, and write_manifest passes the text
 * to the atomic writer.
 */
#include "database/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/checksum.hpp"

namespace zel {
namespace {

constexpr std::string_view HEADER = "zelbase-manifest 1\n";
constexpr std::string_view FILE_TAG = "file ";
constexpr std::string_view NEXT_ID_TAG = "next_id ";
constexpr std::string_view CHECKSUM_TAG = "checksum ";
// A manifest names a handful of files; anything much larger is not one.
constexpr std::uintmax_t MAX_SIZE = 1 << 16;

// Always exactly 16 lowercase digits, zero-padded on the left: 255 becomes "00000000000000ff", the
// fixed width parse_number requires for base 16.
std::string hex16(std::uint64_t v) {
  char buf[16];
  for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = "0123456789abcdef"[v & 15];
  return std::string(buf, 16);
}

// Parses exactly the whole of `s` as a number in `base`.
bool parse_number(std::string_view s, std::uint64_t& out, int base) {
  // Base 16 is used here only for checksums, which hex16 always writes as 16 digits, so any other
  // length is damage; from_chars accepts no sign, space or prefix, and a value beyond 64 bits
  // fails as out of range.
  if (s.empty() || (base == 16 && s.size() != 16)) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // Both the error and the end are checked: "71x" yields 71 but stops short of the end, so it is
  // refused.
  return ec == std::errc() && end == s.data() + s.size();
}

// Only letters, digits, '.', '_' and '-' pass, so a name can hold no path separator, and "." and
// ".." are refused outright.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// One "file <name> <size> <checksum>" line, without its line feed.
std::optional<ManifestEntry> parse_entry(std::string_view line) {
  if (!line.starts_with(FILE_TAG)) return std::nullopt;
  line.remove_prefix(FILE_TAG.size());
  // A valid name holds no space, so it ends at the first space and the checksum begins after the
  // last; in "config.json 71 9f86d081884c7d65" that gives a = 11, b = 14 and size "71". A single
  // space (a == b) leaves no room for a size.
  const auto a = line.find(' ');
  const auto b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) return std::nullopt;
  ManifestEntry e;
  e.name = std::string(line.substr(0, a));
  if (!valid_name(e.name) || !parse_number(line.substr(a + 1, b - a - 1), e.digest.size, 10) ||
      !parse_number(line.substr(b + 1), e.digest.checksum, 16))
    return std::nullopt;
  return e;
}

}  // namespace

const io::FileDigest* Manifest::find(std::string_view name) const {
  for (const auto& e : files)
    if (e.name == name) return &e.digest;
  return nullptr;
}

void Manifest::set(std::string_view name, const io::FileDigest& digest) {
  for (auto& e : files) {
    if (e.name == name) {
      e.digest = digest;
      return;
    }
  }
  files.push_back({std::string(name), digest});
}

std::string format_manifest(const Manifest& manifest) {
  std::string text(HEADER);
  for (const auto& e : manifest.files) {
    text.append(FILE_TAG).append(e.name).append(" ").append(std::to_string(e.digest.size));
    text.append(" ").append(hex16(e.digest.checksum)).push_back('\n');
  }
  text.append(NEXT_ID_TAG).append(std::to_string(manifest.next_id)).push_back('\n');
  const std::uint64_t sum = checksum::xxh3_64(text);
  text.append(CHECKSUM_TAG).append(hex16(sum)).push_back('\n');
  return text;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  if (!text.starts_with(HEADER) || !text.ends_with('\n')) return std::nullopt;
  // Searching back from the second-last byte skips the final line feed, so `last` ends the line
  // before the checksum line; body keeps that line feed and tail drops its own.
  const auto last = text.rfind('\n', text.size() - 2);
  const std::string_view body = text.substr(0, last + 1);
  const std::string_view tail = text.substr(last + 1, text.size() - last - 2);
  std::uint64_t sum = 0;
  if (!tail.starts_with(CHECKSUM_TAG) || !parse_number(tail.substr(CHECKSUM_TAG.size()), sum, 16) ||
      sum != checksum::xxh3_64(body))
    return std::nullopt;
  Manifest m;
  std::string_view rest = body.substr(HEADER.size());
  bool counter = false;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // Only the first next_id line is taken; a second one falls through to parse_entry and fails,
    // and so does any file line after the counter.
    if (line.starts_with(NEXT_ID_TAG) && !counter) {
      counter = parse_number(line.substr(NEXT_ID_TAG.size()), m.next_id, 10);
      if (!counter) return std::nullopt;
      continue;
    }
    auto entry = parse_entry(line);
    if (counter || !entry || m.find(entry->name) != nullptr) return std::nullopt;
    m.files.push_back(std::move(*entry));
  }
  if (!counter) return std::nullopt;
  return m;
}

Result<std::optional<Manifest>> read_manifest(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::optional<Manifest>();
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return fail(ErrorCode::IoError, msg::failed_to_open_file(file.string()));
  // The size is checked before reading, so a large file is never loaded whole.
  if (size > MAX_SIZE) return fail(ErrorCode::InvalidFormat, msg::damaged_manifest(file.string()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorCode::IoError, msg::failed_to_open_file(file.string()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = parse_manifest(text);
  if (!manifest) return fail(ErrorCode::InvalidFormat, msg::damaged_manifest(file.string()));
  return manifest;
}

Result<void> write_manifest(const std::filesystem::path& file, const Manifest& manifest, FileSystem* fs) {
  return io::write_file_atomically(file, format_manifest(manifest), msg::failed_to_open_for_writing(file.string()), fs);
}

}  // namespace zel
