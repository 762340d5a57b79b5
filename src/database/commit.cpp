#include "database/commit.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/checksum.hpp"
#include "zel/mmap_file.hpp"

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

// The files a commit may hold.
std::array<const fs::path*, 3> committed_targets(const DatabasePaths& paths) {
  return {&paths.config_file, &paths.index_file, &paths.metadata_file};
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
    std::optional<PinnedFile>* slot = target == paths.config_file     ? &out.config
                                      : which == Pin::ConfigOnly      ? nullptr
                                      : target == paths.index_file    ? &out.index
                                      : target == paths.metadata_file ? &out.metadata
                                                                      : nullptr;
    if (slot == nullptr) continue;
    ZEL_ASSIGN_OR_RETURN(PinnedFile pinned, pin_file(target, entry.digest, target == paths.metadata_file,
                                                     defer && target != paths.config_file));
    slot->emplace(std::move(pinned));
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

fs::path pending_path(const fs::path& file) {
  fs::path p = file;
  p += ".pending";
  return p;
}

Result<void> recover_commit(const DatabasePaths& paths) {
  ZEL_ASSIGN_OR_RETURN(const auto manifest, read_manifest(manifest_path(paths)));
  if (manifest) {
    for (const auto& entry : manifest->files) {
      const fs::path target = paths.root / entry.name;
      const fs::path pending = pending_path(target);
      std::error_code ec;
      // Without a pending copy there is nothing to choose: pin_commit checks
      // the file itself.
      if (!fs::exists(pending, ec) || matches(target, entry.digest, target == paths.metadata_file)) continue;
      if (!matches(pending, entry.digest, false))
        return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(target.string()));
      ZEL_TRY(io::rename_durably(pending, target));
    }
  }
  // Whatever pending copy is left belongs to a commit that never happened.
  for (const fs::path* target : committed_targets(paths)) {
    std::error_code ec;
    fs::remove(pending_path(*target), ec);
  }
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
