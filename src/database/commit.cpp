#include "database/commit.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/checksum.hpp"
#include "storage/mmap_file.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

fs::path manifest_path(const DatabasePaths& paths) { return paths.root / MANIFEST_FILE; }

// Whether `bytes` are what `want` describes: exactly, or as their first
// bytes when `prefix` (a file that is appended to between commits).
bool matches(std::string_view bytes, const io::FileDigest& want, bool prefix) {
  if (prefix ? bytes.size() < want.size : bytes.size() != want.size) return false;
  return checksum::xxh3_64(bytes.substr(0, want.size)) == want.checksum;
}

// The file mapped, or nothing when it cannot be.
std::optional<PinnedFile> map_file(const fs::path& file) {
  PinnedFile pinned;
  if (!pinned.mapping.open_read(file)) return std::nullopt;
  return pinned;
}

bool matches(const fs::path& file, const io::FileDigest& want, bool prefix) {
  const auto mapped = map_file(file);
  return mapped && matches(mapped->bytes(), want, prefix);
}

bool is_prefix(const DatabasePaths& paths, const fs::path& target) {
  return committed_as_prefix(target.filename().string()) && target.parent_path() == paths.root;
}

// The committed bytes of `target`: the file, else its pending copy, both
// opened before either is checked so that a rename in between cannot slip
// past both names.
Result<PinnedFile> pin_file(const fs::path& target, const io::FileDigest& want, bool prefix, bool defer) {
  auto current = map_file(target);
  auto pending = map_file(pending_path(target));
  if (defer) {
    // When only one of the two can hold the commit, its reader checks it.
    const auto fits = [&](const std::optional<PinnedFile>& f, bool as_prefix) {
      return f && (as_prefix ? f->bytes().size() >= want.size : f->bytes().size() == want.size);
    };
    const bool current_fits = fits(current, prefix);
    if (current_fits != fits(pending, false)) {
      PinnedFile chosen = std::move(current_fits ? *current : *pending);
      chosen.unchecked = want;
      return chosen;
    }
  }
  if (current && matches(current->bytes(), want, prefix)) return std::move(*current);
  if (pending && matches(pending->bytes(), want, false)) return std::move(*pending);
  std::error_code ec;
  if (!current && !pending && !fs::exists(target, ec))
    return fail(ErrorCode::IoError, msg::committed_file_missing(target.string()));
  return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(target.string()));
}

// Pins the files of `manifest` into `out`.
Result<void> pin_files(const DatabasePaths& paths, const Manifest& manifest, Pin which, bool defer,
                       PinnedCommit& out) {
  for (const auto& entry : manifest.files) {
    const fs::path target = paths.root / entry.name;
    if (which == Pin::ConfigOnly && target != paths.config_file) continue;
    std::optional<PinnedFile>* slot = target == paths.config_file     ? &out.config
                                      : target == paths.index_file    ? &out.index
                                      : target == paths.metadata_file ? &out.metadata
                                      : target == paths.texts_file    ? &out.texts
                                                                      : nullptr;
    // Only the index and the records are checked as they are loaded; the
    // others are checked here, whole.
    const bool deferred = defer && (target == paths.index_file || target == paths.metadata_file);
    ZEL_ASSIGN_OR_RETURN(PinnedFile pinned, pin_file(target, entry.digest, is_prefix(paths, target), deferred));
    if (slot != nullptr) {
      slot->emplace(std::move(pinned));
    } else {
      out.user_files.emplace_back(entry.name, std::move(pinned));
    }
  }
  return {};
}

constexpr int MAX_NEWER_COMMITS = 100;
constexpr int MAX_SETTLED_MISSES = 2;

}  // namespace

std::optional<io::FileDigest> digest_file(const fs::path& file) {
  MemoryMappedFile mapped;
  if (!mapped.open_read(file)) return std::nullopt;
  return io::FileDigest{mapped.size(), checksum::xxh3_64(mapped.data(), mapped.size())};
}

bool committed_as_prefix(std::string_view name) { return name == "metadata.jsonl" || name == "texts.bin"; }

fs::path pending_path(const fs::path& file) {
  fs::path p = file;
  p += ".pending";
  return p;
}

Result<void> recover_commit(const DatabasePaths& paths, FileSystem* fs) {
  // A process killed while it wrote leaves its temporary files behind.
  io::remove_stale_temporaries_in(paths.root);
  io::remove_stale_temporaries_in(paths.models_dir);
  ZEL_ASSIGN_OR_RETURN(const auto manifest, read_manifest(manifest_path(paths)));
  if (manifest) {
    for (const auto& entry : manifest->files) {
      const fs::path target = paths.root / entry.name;
      const fs::path pending = pending_path(target);
      std::error_code ec;
      // Without a pending copy there is nothing to choose: pin_commit checks
      // the file itself.
      if (!fs::exists(pending, ec) || matches(target, entry.digest, is_prefix(paths, target))) continue;
      if (!matches(pending, entry.digest, false))
        return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(target.string()));
      ZEL_TRY(io::rename_durably(pending, target, fs));
    }
  }
  // Whatever pending copy is left belongs to a commit that never happened.
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(paths.root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pending") stale.push_back(it->path());
  }
  // One that cannot be removed does no harm: no manifest names it.
  for (const auto& file : stale) (void)io::remove_file(file, fs);
  return {};
}

Result<PinnedCommit> pin_commit(const DatabasePaths& paths, Pin which, bool retry, const ReadCommit& read) {
  int newer = 0, settled = 0;
  for (;;) {
    PinnedCommit out;
    ZEL_ASSIGN_OR_RETURN(out.manifest, read_manifest(manifest_path(paths)));
    if (!out.manifest) {
      if (read) ZEL_TRY(read(out));
      return out;
    }
    auto pinned = pin_files(paths, *out.manifest, which, static_cast<bool>(read), out);
    if (pinned && read) pinned = read(out);
    if (pinned || !retry) {
      if (!pinned) return fail(std::move(pinned).error());
      return out;
    }
    ZEL_ASSIGN_OR_RETURN(const auto now, read_manifest(manifest_path(paths)));
    if (now != out.manifest) {
      if (++newer > MAX_NEWER_COMMITS) return fail(ErrorCode::IoError, msg::COMMITS_KEPT_MOVING);
      continue;
    }
    // The same commit: its pending copies may have been renamed between the
    // two opens. Past a few tries the damage is real.
    if (++settled > MAX_SETTLED_MISSES) return fail(std::move(pinned).error());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<void> commit_files(const DatabasePaths& paths, Durability& state, std::span<const PendingFile> files,
                          std::uint64_t next_id) {
  Manifest next = state.manifest.value_or(Manifest{});
  for (const auto& f : files) next.set(f.target.filename().string(), f.digest);
  next.next_id = next_id;
  if (auto written = write_manifest(manifest_path(paths), next, state.fs); !written) {
    // Not committed: no pending copy of this attempt may be renamed later.
    for (const auto& f : files) (void)io::remove_file(pending_path(f.target), state.fs);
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
    if (const int err = io::rename_file(pending_path(target), target, state.fs))
      return io::failure(msg::failed_to_write_file(target.string()), err);
    state.renames_pending.pop_back();
  }
  // The renames need no fsync of their own: until the next commit's fsync of
  // the directory makes them durable, a crash leaves pending copies that
  // match the manifest, and recovery renames them again.
  return {};
}

}  // namespace zel
