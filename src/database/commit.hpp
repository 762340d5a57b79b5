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
// Readers take no lock: they pin a commit by opening each file its manifest
// names and checking the bytes they opened, which a later rename over the
// name does not change; a file that no longer matches because a commit moved
// on meanwhile starts the reading over.
//
// "metadata.jsonl" and "texts.bin" are committed as prefixes: adds append
// after them between commits, and those bytes belong to no commit. Files a
// caller keeps in the database (its settings, say: see
// VectorDatabase::set_user_file) are committed whole like the index.
// "vectors.bin" is not
// in the manifest: it is written in place through its mapping between
// commits, and every vector it holds is also in the committed index, which
// is what the database answers from and re-binds the file's slots to.
// Readers never read it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/file_lock.hpp"
#include "database/manifest.hpp"
#include "storage/mmap_file.hpp"
#include "zel/database.hpp"

namespace zel {

inline constexpr std::string_view MANIFEST_FILE = "MANIFEST";
inline constexpr std::string_view LOCK_FILE = "LOCK";

// The lock and the commit a database holds while it is open.
struct Durability {
  // Every step of a commit is asked of it first (none: plain system calls).
  FileSystem* fs = nullptr;
  // A writer's; a reader holds none.
  io::FileLock lock;
  // The last commit (a reader's: the one it reads); nothing for a directory
  // written before manifests existed, until its first commit.
  std::optional<Manifest> manifest;
  // A reader's: the directory it opened (see io::identity_of).
  std::optional<io::FileIdentity> root_identity;
  // The files of a commit whose renames did not all complete; finished
  // before the next commit.
  std::vector<std::filesystem::path> renames_pending;
};

// Size and checksum of a whole file; nothing when it cannot be read.
std::optional<io::FileDigest> digest_file(const std::filesystem::path& file);

// "<file>.pending".
std::filesystem::path pending_path(const std::filesystem::path& file);

// Whether the file `name` of a commit is committed as a prefix (appended to
// between commits).
bool committed_as_prefix(std::string_view name);

// A writer's first step after taking the lock: renames into place the
// pending copies of a commit cut short after its manifest, and removes every
// other pending copy and every temporary file a dead writer left. Errors:
// InvalidFormat "Damaged manifest file: <path>", "Checksum mismatch in
// file: <path>" (a pending copy exists and neither it nor the file
// matches); IoError for a failed rename.
Result<void> recover_commit(const DatabasePaths& paths, FileSystem* fs);

// One committed file, open: `mapping` holds the bytes the manifest names
// (for a file appended to, as its first bytes), whatever replaces the name
// afterwards. Checked already, or, when `unchecked` is set, chosen by its
// size alone: then whoever reads the bytes checks them against that digest
// in the same pass (a mismatch is InvalidFormat "Checksum mismatch in file:
// <path>"), so opening reads each file once.
struct PinnedFile {
  MemoryMappedFile mapping;
  std::optional<io::FileDigest> unchecked;
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(mapping.data()), static_cast<std::size_t>(mapping.size())};
  }
};

// The files of one commit. Without a manifest nothing is pinned: such a
// directory is read under the file names, unchecked.
struct PinnedCommit {
  std::optional<Manifest> manifest;
  // Absent when the commit does not hold the file.
  std::optional<PinnedFile> config, index, metadata, texts;
  // The caller's files (see VectorDatabase::set_user_file), by name.
  std::vector<std::pair<std::string, PinnedFile>> user_files;
};

enum class Pin { All, ConfigOnly };

// Reads what a pinned commit holds; run by pin_commit on each attempt.
using ReadCommit = std::function<Result<void>(PinnedCommit&)>;

// Reads the manifest and pins each file it names (`which`): under its name,
// else its pending copy (a commit's renames under way or cut short). With
// `read`, the index and metadata files are pinned by size where that
// decides between the two names, left `unchecked` for `read` to check as it
// reads them; `read` runs on every attempt and its failure counts as a file
// that does not match. A reader (`retry`) that finds a file no longer
// matching starts over from the manifest: at once when a newer manifest has
// replaced it, twice more after a millisecond when it has not (renames under
// way), before reporting the mismatch; IoError "Database files kept changing
// while a commit was read" after 100 newer manifests. Errors: InvalidFormat
// "Checksum mismatch in file: <path>", "Damaged manifest file: <path>";
// IoError "Committed file missing: <path>"; those of `read`.
Result<PinnedCommit> pin_commit(const DatabasePaths& paths, Pin which, bool retry, const ReadCommit& read = {});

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
