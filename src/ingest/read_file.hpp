// Private: whole-file reads shared by file_hash and the ingest pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zel::detail {

enum class ReadFailure : std::uint8_t {
  Open,  // missing, unreadable, a directory or not seekable
  Read,  // opened, but the bytes stopped before the size it reported
};

// Hands the file's bytes to `sink` in order, in blocks of at most 1 MiB.
std::expected<void, ReadFailure> read_file_blocks(const std::filesystem::path& path,
                                                  const std::function<void(std::string_view)>& sink);

// The whole file in one string.
std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path);

}  // namespace zel::detail
