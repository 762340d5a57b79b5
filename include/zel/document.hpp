// Identity of an archive file before it is parsed: its kind (from the name,
// else from the head of its text), the ISO date in its name, and SHA-256
// fingerprints. All functions are pure and safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zel/metadata.hpp"
#include "zel/result.hpp"

namespace zel {

// Kind of a file from its bare name (not a path), by ordered keyword rules on
// the ASCII-lower-cased name, then ".png"/".jpg" as Chart; only when no name
// rule matches, by phrases in the first 500 bytes of `content`. Unknown else.
DocumentType detect_document_type(std::string_view filename, std::string_view content = {});

// The leftmost "dddd-dd-dd" (ASCII digits) in a name or a whole path, or
// nothing. Not validated as a calendar date: "2024-13-45" is returned as is.
std::optional<std::string> extract_date_from_filename(std::string_view name);

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string content_hash(std::string_view text);

// SHA-256 of the file's bytes, as content_hash. Streams the file, so memory
// use does not grow with its size. IoError "Failed to open file" when the
// file cannot be opened or is a directory; IoError "Failed to read file" when
// reading stops early.
Result<std::string> file_hash(const std::filesystem::path& path);

}  // namespace zel
