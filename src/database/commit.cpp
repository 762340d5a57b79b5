#include "database/commit.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "core/checksum.hpp"
#include "zel/mmap_file.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

fs::path manifest_path(const DatabasePaths& paths) { return paths.root / MANIFEST_FILE; }

// Whether `file` holds what `want` describes: exactly, or as its first bytes
// when `prefix` (a file that is appended to between commits).
bool matches(const fs::path& file, const io::FileDigest& want, bool prefix) {
  MemoryMappedFile mapped;
  if (!mapped.open_read(file)) return false;
  if (prefix ? mapped.size() < want.size : mapped.size() != want.size) return false;
  return checksum::xxh3_64(mapped.data(), want.size) == want.checksum;
}

enum class Where { Current, Pending };

// Where the committed content of `file` is: in the file, or still in its
// pending copy (the commit's renames were cut short).
Result<Where> locate(const fs::path& file, const io::FileDigest& want, bool prefix) {
  const fs::path pending = pending_path(file);
  std::error_code ec;
  // Without a pending copy there is nothing to choose: a file appended to is
  // checked by its reader, on the mapping it parses anyway.
  if (prefix && !fs::exists(pending, ec)) return Where::Current;
  if (matches(file, want, prefix)) return Where::Current;
  if (matches(pending, want, false)) return Where::Pending;
  if (!fs::exists(file, ec) && !fs::exists(pending, ec))
    return fail(ErrorCode::IoError, msg::committed_file_missing(file.string()));
  return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(file.string()));
}

// The files a commit may hold.
std::array<const fs::path*, 3> committed_targets(const DatabasePaths& paths) {
  return {&paths.config_file, &paths.index_file, &paths.metadata_file};
}

}  // namespace

std::optional<io::FileDigest> digest_file(const fs::path& file) {
  MemoryMappedFile mapped;
  if (!mapped.open_read(file)) return std::nullopt;
  return io::FileDigest{mapped.size(), checksum::xxh3_64(mapped.data(), mapped.size())};
}

fs::path pending_path(const fs::path& file) {
  fs::path p = file;
  p += ".pending";
  return p;
}

Result<CommittedSources> recover_commit(const DatabasePaths& paths, bool writable, Durability& state) {
  ZEL_ASSIGN_OR_RETURN(state.manifest, read_manifest(manifest_path(paths)));
  state.renames_pending.clear();
  CommittedSources sources{paths.index_file, paths.metadata_file};
  if (state.manifest) {
    for (const auto& entry : state.manifest->files) {
      const fs::path target = paths.root / entry.name;
      ZEL_ASSIGN_OR_RETURN(const Where where, locate(target, entry.digest, target == paths.metadata_file));
      if (where == Where::Current) continue;
      if (writable) {
        ZEL_TRY(io::rename_durably(pending_path(target), target));
      } else if (target == paths.index_file) {
        sources.index_file = pending_path(target);
      } else if (target == paths.metadata_file) {
        sources.metadata_file = pending_path(target);
      }
    }
  }
  if (writable) {
    // Whatever pending copy is left belongs to a commit that never happened.
    for (const fs::path* target : committed_targets(paths)) {
      std::error_code ec;
      fs::remove(pending_path(*target), ec);
    }
  }
  return sources;
}

Result<fs::path> committed_config_file(const DatabasePaths& paths) {
  ZEL_ASSIGN_OR_RETURN(const auto manifest, read_manifest(manifest_path(paths)));
  const io::FileDigest* want = manifest ? manifest->find(paths.config_file.filename().string()) : nullptr;
  if (want == nullptr) return paths.config_file;
  ZEL_ASSIGN_OR_RETURN(const Where where, locate(paths.config_file, *want, false));
  return where == Where::Current ? paths.config_file : pending_path(paths.config_file);
}

Result<void> commit_files(const DatabasePaths& paths, Durability& state, std::span<const PendingFile> files,
                          std::uint64_t next_id) {
  Manifest next = state.manifest.value_or(Manifest{});
  for (const auto& f : files) next.set(f.target.filename().string(), f.digest);
  next.next_id = next_id;
  if (auto written = write_manifest(manifest_path(paths), next); !written) {
    // Not committed: no pending copy of this attempt may be renamed later.
    for (const auto& f : files) {
      std::error_code ec;
      fs::remove(pending_path(f.target), ec);
    }
    return written;
  }
  state.manifest = std::move(next);
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::exists(pending_path(f.target), ec)) state.renames_pending.push_back(f.target);
  }
  // Committed: the new files are the database from here on, whether or not
  // the renames succeed now. One that fails is retried by the next commit
  // (which reports it) or by recovery at the next open.
  (void)finish_renames(state);
  return {};
}

Result<void> finish_renames(Durability& state) {
  while (!state.renames_pending.empty()) {
    const fs::path& target = state.renames_pending.back();
    if (std::rename(pending_path(target).c_str(), target.c_str()) != 0)
      return fail(ErrorCode::IoError, msg::failed_to_write_file(target.string()));
    state.renames_pending.pop_back();
  }
  // The renames need no fsync of their own: until the next commit's fsync of
  // the directory makes them durable, a crash leaves pending copies that
  // match the manifest, and recovery renames them again.
  return {};
}

}  // namespace zel
