// Private to src/database: the manifest, a small text file ("MANIFEST") that
// names each file of the database's last commit with its size and XXH3-64
// checksum. It is replaced by one atomic rename, which makes a commit
// current. Its last line is the checksum of everything before it:
//
//   zelbase-manifest 1
//   file config.json 71 9f86d081884c7d65
//   file index.hnsw 1069 2c26b46b68ffc68f
//   file metadata.jsonl 812 fcde2b2edba56bf4
//   next_id 43
//   checksum 60303ae22b998861
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.hpp"
#include "zel/result.hpp"

namespace zel {

struct ManifestEntry {
  std::string name;  // a file name inside the database directory
  io::FileDigest digest;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::vector<ManifestEntry> files;
  // The id counter at the commit: no id below it is handed out again, even
  // one whose item was removed before any commit held it.
  std::uint64_t next_id = 0;

  // The entry of `name`, or null.
  const io::FileDigest* find(std::string_view name) const;
  // Adds or replaces the entry of `name`.
  void set(std::string_view name, const io::FileDigest& digest);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::string format_manifest(const Manifest& manifest);
// Nothing when `text` is not a whole, intact manifest.
std::optional<Manifest> parse_manifest(std::string_view text);

// Reads `file`: nothing when it does not exist. Errors: InvalidFormat
// "Damaged manifest file: <path>"; IoError "Failed to open file: <path>".
Result<std::optional<Manifest>> read_manifest(const std::filesystem::path& file);
// Replaces `file` atomically (the commit point). IoError on failure, with
// the previous manifest left whole.
Result<void> write_manifest(const std::filesystem::path& file, const Manifest& manifest, FileSystem* fs = nullptr);

}  // namespace zel
