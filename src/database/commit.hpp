// Private to src/database: how a database directory stays one whole commit.
//
// A commit writes each changed file beside its current one under a pending
// name ("<file>.pending"), then replaces the manifest (one atomic rename: the
// commit point), then renames each pending file over its current one. A
// crash before the manifest rename leaves the previous commit whole, with
// stale pending files that the next writer removes; a crash after it leaves
// pending files that match the new manifest, which recovery renames into
// place (a reader reads them where they are). Every committed file is checked
// against the manifest's size and checksum when the database opens.
//
// "metadata.jsonl" is committed as a prefix: adds append lines after it
// between commits, and those lines belong to no commit. "vectors.bin" is not
// in the manifest: it is written in place through its mapping between
// commits, and every vector it holds is also in the committed index, which
// is what the database answers from and re-binds the file's slots to.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/file_lock.hpp"
#include "database/manifest.hpp"
#include "zel/database.hpp"

namespace zel {

inline constexpr std::string_view MANIFEST_FILE = "MANIFEST";
inline constexpr std::string_view LOCK_FILE = "LOCK";

// The lock and the commit a database holds while it is open.
struct Durability {
  io::FileLock lock;
  // The last commit; nothing for a directory written before manifests
  // existed, until its first commit.
  std::optional<Manifest> manifest;
  // The files of a commit whose renames did not all complete; finished
  // before the next commit.
  std::vector<std::filesystem::path> renames_pending;
};

// Size and checksum of a whole file; nothing when it cannot be read.
std::optional<io::FileDigest> digest_file(const std::filesystem::path& file);

// "<file>.pending".
std::filesystem::path pending_path(const std::filesystem::path& file);

// Where the committed index and metadata are read from after recovery.
struct CommittedSources {
  std::filesystem::path index_file;
  std::filesystem::path metadata_file;
};

// Reads the manifest into `state` and checks every file it names. A writer
// (`writable`) finishes a cut-short commit and removes stale pending files.
// Errors: InvalidFormat "Checksum mismatch in file: <path>", "Damaged
// manifest file: <path>"; IoError "Committed file missing: <path>" or a
// failed rename.
Result<CommittedSources> recover_commit(const DatabasePaths& paths, bool writable, Durability& state);

// The file holding the committed "config.json" (its pending copy while a
// commit's renames are unfinished), checked against the manifest when there
// is one, so that it can be parsed before the database opens. Errors as
// recover_commit.
Result<std::filesystem::path> committed_config_file(const DatabasePaths& paths);

// One pending file of a commit: written and checked, waiting for its rename.
struct PendingFile {
  std::filesystem::path target;
  io::FileDigest digest;
};

// Writes the manifest of `state` with `files` and the id counter `next_id`
// in it (the commit point), then renames each pending file over its target.
// On failure before the commit point nothing changes and the pending copies
// are removed. Once the manifest is written the commit has happened and this
// succeeds; a rename that fails then is retried by the next commit or by
// recovery (`state.renames_pending`).
Result<void> commit_files(const DatabasePaths& paths, Durability& state, std::span<const PendingFile> files,
                          std::uint64_t next_id);

// Completes the renames of a commit cut short in this process.
Result<void> finish_renames(Durability& state);

}  // namespace zel
