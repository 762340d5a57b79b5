/*
 * Classifies a document from its filename, then from phrases near the start of its content; hashes
 * text or a file's bytes with SHA-256 as hex; and reads files in blocks or whole. The two readers
 * share one path: open_file refuses directories, and seekable_size decides whether the length is
 * known. A known length is read exactly through a bounded reader, and an unknown one is read to
 * the end in 1 MiB blocks. Failures come back as Open or Read, which file_hash turns into its two
 * I/O messages.
 */
#include "zel/document.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <vector>

#include "core/ascii.hpp"
#include "core/file_io.hpp"
#include "core/iso_date.hpp"
#include "ingest/read_file.hpp"
#include "core/sha256.hpp"

namespace zel {
namespace {

// Only these bytes are lowercased and searched, so a phrase that ends past byte 500 is not seen.
constexpr std::size_t CONTENT_HEAD_BYTES = 500;
// 1 MiB. A seekable file smaller than this gets a buffer of exactly its own size instead.
constexpr std::size_t READ_BLOCK_BYTES = std::size_t{1} << 20;

struct NameRule {
  std::array<std::string_view, 2> keywords;  // either one matches; "" is unused
  DocumentType type;
};

// Order matters: the first rule whose keyword occurs decides.
constexpr std::array<NameRule, 9> NAME_RULES = {{
    {{"journal", ""}, DocumentType::Journal},
    {{"catalyst", ""}, DocumentType::CatalystWatchlist},
    {{"inst_matrix", "institutional"}, DocumentType::InstitutionalMatrix},
    {{"economic_calendar", "calendar"}, DocumentType::EconomicCalendar},
    {{"weekly", ""}, DocumentType::WeeklyRundown},
    {{"3m", "three_month"}, DocumentType::ThreeMonthReport},
    {{"1y", "one_year"}, DocumentType::OneYearReport},
    {{"monthly_yearly", ""}, DocumentType::MonthlyReport},
    {{"premarket", "pre_market"}, DocumentType::PreMarket},
}};

struct ContentRule {
  std::string_view phrase;
  DocumentType type;
};

constexpr std::array<ContentRule, 3> CONTENT_RULES = {{
    {"catalyst watchlist", DocumentType::CatalystWatchlist},
    {"institutional scenario", DocumentType::InstitutionalMatrix},
    {"economic calendar", DocumentType::EconomicCalendar},
}};

}  // namespace

DocumentType detect_document_type(std::string_view filename, std::string_view content) {
  const std::string name = detail::ascii_lower(filename);
  for (const NameRule& rule : NAME_RULES) {
    for (std::string_view keyword : rule.keywords) {
      // The name is lowercased first, so "Journal" matches "journal". The first matching rule
      // wins, so "weekly_journal.md" is a Journal, not a WeeklyRundown.
      if (!keyword.empty() && name.find(keyword) != std::string::npos) return rule.type;
    }
  }
  // Checked only after the name rules, so "catalyst.png" is a CatalystWatchlist, not a Chart;
  // ".PNG" counts because the name is already lowercased.
  if (name.ends_with(".png") || name.ends_with(".jpg")) return DocumentType::Chart;
  // Callers that pass no content, as ingest() does, get a type from the filename alone.
  if (content.empty()) return DocumentType::Unknown;

  const std::string head = detail::ascii_lower(content.substr(0, CONTENT_HEAD_BYTES));
  for (const ContentRule& rule : CONTENT_RULES) {
    if (head.find(rule.phrase) != std::string::npos) return rule.type;
  }
  return DocumentType::Unknown;
}

std::optional<std::string> extract_date_from_filename(std::string_view name) {
  return detail::find_iso_date(name);
}

std::string content_hash(std::string_view text) {
  detail::Sha256 hasher;
  hasher.update(text);
  return hasher.hex_digest();
}

Result<std::string> file_hash(const std::filesystem::path& path) {
  detail::Sha256 hasher;
  // The file is hashed block by block and is never held whole.
  const auto read = detail::read_file_blocks(path, [&](std::string_view block) { hasher.update(block); });
  if (!read) {
    return fail(ErrorCode::IoError, read.error() == detail::ReadFailure::Open ? msg::FAILED_TO_OPEN_FILE
                                                                               : msg::FAILED_TO_READ_FILE);
  }
  return hasher.hex_digest();
}

namespace detail {

namespace {

// A directory opens as a stream on Linux and then reads nothing; it is not a
// file whose bytes could be hashed or parsed.
bool open_file(const std::filesystem::path& path, std::ifstream& stream) {
  std::error_code ec;
  // With the error_code overload, a failed check returns false and the open is tried anyway.
  if (std::filesystem::is_directory(path, ec)) return false;
  stream.open(path, std::ios::binary);
  return stream.is_open();
}

// The size a regular file reports, or nothing for a stream that cannot seek
// (a pipe, a file under /proc), which is then read to its end.
std::optional<std::uint64_t> seekable_size(std::ifstream& stream) {
  stream.seekg(0, std::ios::end);
  const auto end = stream.tellg();
  // Seeking to the end of an unseekable stream can set failbit, which would make the seek back to
  // the start fail too.
  stream.clear();
  stream.seekg(0, std::ios::beg);
  // tellg gives -1 when the stream cannot report a position. The second clear leaves the stream
  // readable so read_to_end can run.
  if (end < 0 || !stream) {
    stream.clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(end);
}

// Hands the rest of an unseekable stream to `sink` in blocks.
std::expected<void, ReadFailure> read_to_end(std::ifstream& stream, const std::function<void(std::string_view)>& sink) {
  std::vector<char> block(READ_BLOCK_BYTES);
  // A short final read sets eof and ends the loop, but gcount still delivers that partial block
  // first.
  while (stream) {
    stream.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (const auto got = stream.gcount(); got > 0) sink(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  // Only badbit counts as a failure; reaching eof is the normal end.
  if (stream.bad()) return std::unexpected(ReadFailure::Read);
  return {};
}

}  // namespace

std::expected<void, ReadFailure> read_file_blocks(const std::filesystem::path& path,
                                                  const std::function<void(std::string_view)>& sink) {
  std::ifstream stream;
  if (!open_file(path, stream)) return std::unexpected(ReadFailure::Open);
  const auto size = seekable_size(stream);
  if (!size) return read_to_end(stream, sink);
  // A regular file must deliver the bytes it reported.
  io::BoundedReader reader(stream, *size);
  // A zero-length file gets an empty buffer, and the loop below never runs.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(*size, READ_BLOCK_BYTES)));
  while (reader.remaining() > 0) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(reader.remaining(), block.size()));
    if (!reader.read(block.data(), take)) return std::unexpected(ReadFailure::Read);
    sink(std::string_view(block.data(), take));
  }
  return {};
}

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
  std::ifstream stream;
  if (!open_file(path, stream)) return std::unexpected(ReadFailure::Open);
  const auto size = seekable_size(stream);
  std::string content;
  if (!size) {
    if (auto r = read_to_end(stream, [&](std::string_view block) { content.append(block); }); !r)
      return std::unexpected(r.error());
    return content;
  }
  // The string is sized first so the bytes are read straight into its storage.
  content.assign(static_cast<std::size_t>(*size), '\0');
  io::BoundedReader reader(stream, *size);
  if (!reader.read(content.data(), *size)) return std::unexpected(ReadFailure::Read);
  return content;
}

}  // namespace detail
}  // namespace zel
