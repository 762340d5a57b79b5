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
  Open,  // missing, unreadable or a directory
  Read,  // opened, but a read failed or stopped before the size a regular file reported
};

// Hands the file's bytes to `sink` in order, in blocks of at most 1 MiB.
// Streams that cannot seek (pipes, /proc files) are read to their end.
std::expected<void, ReadFailure> read_file_blocks(const std::filesystem::path& path,
                                                  const std::function<void(std::string_view)>& sink);

// The whole file in one string.
std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path);

}  // namespace zel::detail
