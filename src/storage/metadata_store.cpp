/*
 * Keeps each id's Metadata record in an in-memory RecordTable and mirrors the records in a
 * JSON-lines file. Adds write and flush their lines at once through one append stream that is
 * reused between calls. Updates and removals only change memory until sync() or write_snapshot()
 * writes one line per record through an atomic replacement. load() skips bad lines;
 * load_committed() instead checks a committed prefix by size and XXH3 checksum and only counts
 * what follows it. The dirty_ and only_appended_ flags record whether the file still matches the
 * records. select() returns a RecordSelection that borrows the table and its index lists, so the
 * store must outlive it and stay unchanged while it is used.
 */
#include "storage/metadata_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/checksum.hpp"
#include "core/file_io.hpp"
#include "storage/metadata_json.hpp"
#include "storage/mmap_file.hpp"
#include "storage/record_table.hpp"

namespace zel {

namespace {

// Whether the file's last byte is not a line feed (an empty file ends none).
bool ends_mid_line(const std::filesystem::path& path) {
  // Opening with ate positions the stream at the end, so tellg() is the file size; a file that
  // cannot be opened, or an empty one, counts as ending on a whole line.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  return in.get() != '\n';
}

// An append that failed: the old message, or, when the system says why (a
// full disk), the file and the reason.
Error append_failed(const std::filesystem::path& path, int err) {
  // If with_cause added no text, the result has the same length as the bare message; the older
  // fixed IoError message is used then instead of a message naming the file.
  const std::string caused = io::with_cause(msg::failed_to_write_file(path.string()), err);
  if (caused.size() == msg::failed_to_write_file(path.string()).size())
    return Error{ErrorCode::IoError, std::string(msg::FAILED_TO_OPEN_METADATA_FOR_APPEND)};
  return Error{io::code_for(err), caused};
}

}  // namespace

MetadataStore::MetadataStore(const std::filesystem::path& path, bool syncs_itself)
    : path_(path), records_(std::make_unique<detail::RecordTable>()), syncs_itself_(syncs_itself) {}

// Both flags are cleared in the source. Its destructor then finds it clean, and sync() returns
// before touching the records_ it no longer owns.
MetadataStore::MetadataStore(MetadataStore&& other) noexcept
    : path_(std::move(other.path_)),
      records_(std::move(other.records_)),
      append_stream_(std::move(other.append_stream_)),
      dirty_(std::exchange(other.dirty_, false)),
      only_appended_(std::exchange(other.only_appended_, false)),
      syncs_itself_(other.syncs_itself_),
      fs_(other.fs_) {}

MetadataStore& MetadataStore::operator=(MetadataStore&& other) noexcept {
  if (this != &other) {
    try {
      // The store being overwritten is saved first, as its destructor would do, and only when it
      // syncs itself.
      if (syncs_itself_) (void)sync();
    } catch (...) {
      // Unsaved changes of the overwritten store are lost; never throw here.
    }
    path_ = std::move(other.path_);
    records_ = std::move(other.records_);
    append_stream_ = std::move(other.append_stream_);
    dirty_ = std::exchange(other.dirty_, false);
    only_appended_ = std::exchange(other.only_appended_, false);
    syncs_itself_ = other.syncs_itself_;
    fs_ = other.fs_;
  }
  return *this;
}

MetadataStore::~MetadataStore() {
  try {
    if (syncs_itself_) (void)sync();
  } catch (...) {
    // A destructor must not throw; the records added so far are already in
    // the file line by line.
  }
}

void MetadataStore::reserve_for(std::string_view lines) {
  // The order capacity is a rough guess of one record per 256 bytes. The slot capacity below comes
  // from an exact count of lines.
  records_->reserve_order(records_->size() + lines.size() / 256);
  std::size_t count = 1;  // a last line may lack its line feed
  // Each line feed adds one to the count, so "a\nb\n" gives 3 and "a\nb" gives 2. Blank and
  // malformed lines are counted too, which makes this an upper bound.
  for (const char* at = lines.data(), *end = at + lines.size(); at != end &&
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at)
    ++count;
  records_->reserve_slots(records_->size() + count);
}

Result<void> MetadataStore::init() {
  std::error_code ec;
  // exists() with an error_code returns false when the check itself fails. A path that cannot be
  // checked is therefore treated like a missing file: no records, and success.
  if (!std::filesystem::exists(path_, ec)) return {};
  return load();
}

Result<void> MetadataStore::load() {
  // Mapped, not read: lines are parsed in place without a copy of the file.
  MemoryMappedFile file;
  if (!file.open_read(path_)) return fail(ErrorCode::IoError, msg::FAILED_TO_OPEN_METADATA);
  const std::string_view content(reinterpret_cast<const char*>(file.data()), file.size());
  reserve_for(content);
  std::string_view rest(content);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still parsed, because npos consumes the whole rest.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    // Malformed lines are dropped without an error. put replaces any earlier record for the same
    // id, so the last line for an id wins.
    if (auto md = metadata_from_json(line)) records_->put(std::move(*md));
  }
  return {};
}

Result<MetadataTail> MetadataStore::load_committed(std::uint64_t committed_size, std::uint64_t committed_checksum) {
  MemoryMappedFile file;
  if (!file.open_read(path_)) return fail(ErrorCode::IoError, msg::FAILED_TO_OPEN_METADATA);
  // The mapping lasts only for this call, and records are parsed out of it into the table before
  // it is unmapped.
  return load_committed(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), committed_size,
                        committed_checksum);
}

Result<MetadataTail> MetadataStore::load_committed(std::string_view content, std::uint64_t committed_size,
                                                   std::uint64_t committed_checksum) {
  // A committed size larger than the bytes present means the file lost committed data; this is
  // reported as a checksum mismatch.
  if (committed_size > content.size()) return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(path_.string()));
  // Checked on the bytes the records are parsed from, in the same pass: each
  // block is hashed just before its lines are parsed, while it is in the
  // cache. A mismatch wins over a damaged line.
  constexpr std::size_t BLOCK = std::size_t{1} << 18;
  const std::string_view committed_bytes = content.substr(0, committed_size);
  checksum::Xxh3Stream hash;
  std::size_t hashed = 0;
  // hash_to hashes only bytes it has not hashed yet, clamped to the committed part, so each byte
  // is hashed once and `hashed` never goes back.
  const auto hash_to = [&](std::size_t end) {
    end = std::min(end, committed_bytes.size());
    if (end > hashed) hash.update(committed_bytes.data() + hashed, end - hashed);
    hashed = std::max(hashed, end);
  };
  const auto checksum_ok = [&] {
    hash_to(committed_bytes.size());
    return hash.digest() == committed_checksum;
  };
  std::uint64_t line_number = 0;
  // A damaged line is first checked against the checksum of the whole committed part, so a
  // mismatch is reported in its place.
  const auto damaged = [&] {
    if (!checksum_ok()) return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(path_.string()));
    return fail(ErrorCode::InvalidFormat, msg::damaged_metadata_line(path_.string(), line_number + 1));
  };
  // Because the committed part must end on a line feed, every find() in the loop below succeeds
  // and nl is never npos.
  if (committed_size > 0 && content[committed_size - 1] != '\n') return damaged();
  reserve_for(committed_bytes);
  std::string_view committed = committed_bytes;
  while (!committed.empty()) {
    const auto nl = committed.find('\n');
    const std::size_t at = committed_bytes.size() - committed.size();
    // The hash runs up to one block ahead of the parser. For example, a first line ending at 100
    // hashes bytes up to 262244 (or the committed end), and no more hashing happens until a line
    // ends at or past that point.
    if (at + nl >= hashed) hash_to(at + nl + BLOCK);
    auto md = metadata_from_json(committed.substr(0, nl));
    // Loading is strict: the first line that fails to parse stops it, and the records already put
    // stay in the table.
    if (!md) return damaged();
    records_->put(std::move(*md));
    committed.remove_prefix(nl + 1);
    ++line_number;
  }
  // The loop checks the checksum only when a line fails, so it is checked here for a fully parsed
  // part. An empty committed part compares the digest of no bytes.
  if (!checksum_ok()) return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(path_.string()));
  // The file matches the loaded records exactly only when nothing follows the committed part.
  only_appended_ = content.size() == committed_size;
  MetadataTail tail;
  std::string_view rest = content.substr(committed_size);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto md = metadata_from_json(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Tail records are never put into the table; only valid ones are counted. highest_id stays 0
    // when no tail line parses.
    if (!md) continue;
    ++tail.records;
    tail.highest_id = std::max(tail.highest_id, md->id);
  }
  return tail;
}

Result<void> MetadataStore::add(const Metadata& md) {
  ZEL_TRY(validate_metadata(md));
  return add_validated(md);
}

Result<void> MetadataStore::add_validated(const Metadata& md) {
  // The record is stored before the append, so it stays in memory if the write fails, and dirty_
  // makes the next sync write it. A successful append leaves only_appended_ as it was.
  records_->put(md);
  dirty_ = true;
  return append_lines(detail::metadata_to_json_valid(md) + '\n');
}

Result<void> MetadataStore::add_all_validated(std::span<const Metadata> records) {
  std::string lines;
  for (const Metadata& md : records) {
    records_->put(md);
    lines += detail::metadata_to_json_valid(md);
    lines.push_back('\n');
  }
  // This check comes after the loop, so an empty span leaves both the flags and the file
  // untouched.
  if (records.empty()) return {};
  dirty_ = true;
  return append_lines(std::move(lines));
}

Result<void> MetadataStore::append_to_file(const Metadata& md) {
  ZEL_TRY(validate_metadata(md));
  only_appended_ = false;  // a line of no record
  return append_lines(detail::metadata_to_json_valid(md) + '\n');
}

Result<void> MetadataStore::append_lines(std::string lines) {
  std::error_code ec;
  // The fs_ hook is asked before a missing file is created. A nonzero code ends the append before
  // anything is created.
  if (!append_stream_.is_open() && !std::filesystem::exists(path_, ec)) {
    if (const int err = before_step(fs_, FileStep::Create, path_)) return fail(append_failed(path_, err));
  }
  // The stream stays open across appends. It is closed after a failed open or write, or by
  // snapshot_installed, so the next append opens a fresh one.
  if (!append_stream_.is_open()) append_stream_.open(path_, std::ios::app | std::ios::binary);
  if (!append_stream_.is_open() || !append_stream_) {
    const int err = errno;
    append_stream_.close();  // the next append tries a fresh stream
    return fail(append_failed(path_, err));
  }
  // A last line cut short (a crash mid-write) must not swallow these.
  if (ends_mid_line(path_)) {
    // The added line feed ends the cut-short line so these lines start on a fresh one. The file
    // then holds a malformed line and no longer matches the records exactly.
    lines.insert(lines.begin(), '\n');
    only_appended_ = false;
  }
  // The hook is told how many bytes are about to be written before anything is written.
  if (const int err = before_step(fs_, FileStep::Write, path_, lines.size())) {
    only_appended_ = false;  // the records are kept; their lines come with the next rewrite
    return fail(append_failed(path_, err));
  }
  // Clearing errno first means the value read after a failure belongs to this write and not to an
  // earlier call.
  errno = 0;
  append_stream_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  append_stream_.flush();
  if (!append_stream_) {
    const int err = errno;
    append_stream_.close();
    only_appended_ = false;  // the file may hold part of the lines
    return fail(append_failed(path_, err));
  }
  return {};
}

Result<void> MetadataStore::update(const Metadata& md) {
  ZEL_TRY(validate_metadata(md));
  // Nothing is written here; only a later sync or snapshot puts the change into the file.
  records_->put(md);
  dirty_ = true;
  only_appended_ = false;
  return {};
}

Result<void> MetadataStore::remove(std::uint64_t id) {
  // An id that is absent still marks the store dirty, so the next sync rewrites the file.
  records_->erase(id);
  dirty_ = true;
  only_appended_ = false;
  return {};
}

std::size_t MetadataStore::size() const { return records_->size(); }

bool MetadataStore::contains(std::uint64_t id) const { return records_->contains(id); }

std::optional<Metadata> MetadataStore::get(std::uint64_t id) const {
  const std::uint32_t slot = records_->slot_of(id);
  if (slot == detail::RecordTable::NO_SLOT) return std::nullopt;
  return records_->record_at(slot);
}

std::vector<std::uint64_t> MetadataStore::ids() const {
  std::vector<std::uint64_t> out;
  out.reserve(records_->size());
  records_->for_each([&](std::uint64_t id, std::uint32_t) { out.push_back(id); });
  return out;
}

std::vector<Metadata> MetadataStore::all() const {
  std::vector<Metadata> out;
  out.reserve(records_->size());
  records_->for_each([&](std::uint64_t, std::uint32_t slot) { out.push_back(records_->record_at(slot)); });
  return out;
}

namespace {
// The records whose slot passes `pred`, in the store's order.
template <class Pred>
std::vector<Metadata> copy_where(const detail::RecordTable& records, Pred pred) {
  // Every record is visited, so each find_by_* call is a linear scan over the store.
  std::vector<Metadata> out;
  records.for_each([&](std::uint64_t, std::uint32_t slot) {
    if (pred(slot)) out.push_back(records.record_at(slot));
  });
  return out;
}
}  // namespace

std::vector<Metadata> MetadataStore::find_by_date(std::string_view date) const {
  const std::uint32_t code = records_->dates().find(date);
  // Each slot compares integer codes from the table's date field instead of strings.
  return copy_where(*records_, [&](std::uint32_t slot) { return records_->keys_at(slot).date == code; });
}
std::vector<Metadata> MetadataStore::find_by_type(DocumentType type) const {
  const auto byte = static_cast<std::uint8_t>(type);
  return copy_where(*records_, [&](std::uint32_t slot) { return records_->keys_at(slot).type == byte; });
}
std::vector<Metadata> MetadataStore::find_by_asset(std::string_view asset) const {
  const std::uint32_t code = records_->assets().find(asset);
  return copy_where(*records_, [&](std::uint32_t slot) { return records_->keys_at(slot).asset == code; });
}

RecordSelection MetadataStore::select(const RecordFilter& filter) const {
  using detail::RecordTable;
  RecordSelection s;
  s.table_ = records_.get();
  const double total = static_cast<double>(records_->size());
  std::uint64_t shortest = records_->size();
  double share = 1.0;
  // Narrows the selection by one field's id lists (several for a range).
  const auto narrow = [&](std::vector<std::span<const std::uint32_t>> lists) {
    // Each set field multiplies share by its fraction of the records, and the shortest field wins.
    // For example, with 1000 records, a type list of 200 and a date list of 50: share = 0.2 × 0.05
    // = 0.01, so the estimate is 10, lists_ is the date list, and candidates is 50.
    std::uint64_t n = 0;
    for (const auto& l : lists) n += l.size();
    share *= total > 0 ? static_cast<double>(n) / total : 0.0;
    // The empty check makes the first field's lists stick even when they hold every record, where
    // n < shortest alone would fail.
    if (n < shortest || s.lists_.empty()) {
      shortest = n;
      s.lists_ = std::move(lists);
    }
  };
  // An unset value leaves the code at its NO_DATE default. A value with no code in the field
  // cannot match any record, so it sets none_ instead of narrowing.
  const auto code_of = [&](const RecordTable::Field& field, const std::optional<std::string>& value,
                           std::uint32_t& code) {
    if (!value) return;
    code = field.find(*value);
    if (code == RecordTable::NO_CODE) {
      s.none_ = true;
    } else {
      narrow({field.slots[code]});
    }
  };
  if (filter.type) {
    s.type_ = static_cast<std::uint8_t>(*filter.type);
    narrow({records_->slots_of_type(*s.type_)});
  }
  code_of(records_->dates(), filter.date, s.date_);
  if (filter.asset && filter.asset_match != AssetMatch::Exact) {
    // Every asset the filter names: a list for each.
    const auto& assets = records_->assets();
    // asset_ok_ is indexed by asset code and flags each code whose value passes asset_matches
    // under the filter's match mode.
    s.asset_ok_.assign(assets.slots.size(), 0);
    std::vector<std::span<const std::uint32_t>> lists;
    for (const auto& [value, code] : assets.codes) {
      if (!asset_matches(value, *filter.asset, filter.asset_match)) continue;
      s.asset_ok_[code] = 1;
      lists.emplace_back(assets.slots[code]);
    }
    if (lists.empty()) {
      s.none_ = true;
    } else {
      narrow(std::move(lists));
    }
  } else {
    code_of(records_->assets(), filter.asset, s.asset_);
  }
  code_of(records_->biases(), filter.bias, s.bias_);
  if (filter.date_from || filter.date_to) {
    const auto& dates = records_->dates();
    s.date_ok_.assign(dates.slots.size(), 0);
    // The map is ordered by value, so lower_bound(from) through upper_bound(to) covers both bounds
    // inclusively. With codes for A, C and E and a range of B to D, only C is flagged.
    auto it = filter.date_from ? dates.codes.lower_bound(*filter.date_from) : dates.codes.begin();
    const auto end = filter.date_to ? dates.codes.upper_bound(*filter.date_to) : dates.codes.end();
    std::vector<std::span<const std::uint32_t>> lists;
    // With from > to the first bound lies past the second: nothing matches.
    if (!filter.date_from || !filter.date_to || *filter.date_from <= *filter.date_to) {
      for (; it != end; ++it) {
        s.date_ok_[it->second] = 1;
        lists.emplace_back(dates.slots[it->second]);
      }
    }
    // An empty range still narrows, with a count of 0, which makes share 0. date_ok_ is then all
    // zero, so matches_slot rejects every record.
    narrow(std::move(lists));
  }
  // With no field set, the per-type lists are walked instead; shortest keeps the full record
  // count.
  if (s.lists_.empty() && !filter.type && !filter.date && !filter.asset && !filter.bias &&
      !filter.date_from && !filter.date_to) {
    for (const auto& list : records_->type_lists()) s.lists_.emplace_back(list);
  }
  // When a value matched no record, the candidate count and the estimate both drop to 0.
  if (s.none_) shortest = 0;
  s.candidates_ = shortest;
  s.estimate_ = s.none_ ? 0.0 : total * share;
  return s;
}

bool RecordSelection::matches(std::uint64_t id) const {
  if (none_) return false;
  const std::uint32_t slot = table_->slot_of(id);
  return slot != detail::RecordTable::NO_SLOT && matches_slot(slot);
}

bool RecordSelection::matches_slot(std::uint32_t slot) const {
  // NO_DATE in date_, asset_ or bias_ means that field is unset. The ok-vectors are indexed by
  // code and were sized when select() ran, which holds only while the store is unchanged.
  const detail::RecordTable::Keys& k = table_->keys_at(slot);
  if (type_ && k.type != *type_) return false;
  if (date_ != NO_DATE && k.date != date_) return false;
  if (!date_ok_.empty() && !date_ok_[k.date]) return false;
  if (asset_ != NO_DATE && k.asset != asset_) return false;
  if (!asset_ok_.empty() && !asset_ok_[k.asset]) return false;
  if (bias_ != NO_DATE && k.bias != bias_) return false;
  return true;
}

std::vector<std::uint64_t> RecordSelection::matching_ids() const {
  std::vector<std::uint64_t> out;
  if (none_) return out;
  // candidates_ is an upper bound on the matches, so this single reservation covers the output.
  out.reserve(candidates_);
  for (const auto& list : lists_)
    for (const std::uint32_t slot : list)
      if (matches_slot(slot)) out.push_back(table_->id_at(slot));
  return out;
}

std::uint32_t RecordSelection::date_code(std::uint64_t id) const {
  const std::uint32_t slot = table_->slot_of(id);
  return slot == detail::RecordTable::NO_SLOT ? NO_DATE : table_->keys_at(slot).date;
}

Result<void> MetadataStore::sync() {
  // A failed write returns before snapshot_installed, so dirty_ stays set and the append stream
  // stays open.
  if (!dirty_) return {};
  ZEL_TRY(write_snapshot(path_));
  snapshot_installed();
  return {};
}

Result<std::uint64_t> MetadataStore::write_snapshot(const std::filesystem::path& target, bool sync_directory) const {
  // Written beside the file and renamed over it: a crash or a full disk
  // leaves the old file whole.
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile file,
                       io::AtomicFile::create(target, std::string(msg::FAILED_TO_OPEN_METADATA_FOR_WRITING), fs_));
  file.start_digest();  // hashed as it is written, in large pieces
  // One buffer is reused for every record's line rather than a new string per record.
  std::string line;
  records_->for_each([&](std::uint64_t, std::uint32_t slot) {
    line = detail::metadata_to_json_valid(records_->record_at(slot));
    line.push_back('\n');
    file.write(line);
  });
  // The digest covers exactly the bytes written, and it is taken before commit renames the file
  // into place.
  const std::uint64_t checksum = file.digest().checksum;
  ZEL_TRY(file.commit(sync_directory));
  return checksum;
}

Result<SavedDigest> MetadataStore::sync_appended() {
  const auto failed = [this](int err) {
    return io::failure(msg::failed_to_write_file(path_.string()), err);
  };
  if (append_stream_.is_open()) {
    // Buffered lines have to reach the file before it is synced and hashed, or the size and
    // checksum would miss them.
    append_stream_.flush();
    if (!append_stream_) return failed(errno);
  }
  if (const int err = io::sync_file(path_, fs_)) return failed(err);
  MemoryMappedFile file;
  // A failed mapping reports 0 as its cause, since there is no errno to attach.
  if (!file.open_read(path_)) return failed(0);
  // The whole file is hashed, including any lines after a previous committed part. The result is
  // the size and checksum pair that load_committed checks.
  return SavedDigest{file.size(), checksum::xxh3_64(file.data(), file.size())};
}

void MetadataStore::snapshot_installed() {
  // The append stream still points at the replaced file: reopen on next add.
  append_stream_.close();
  dirty_ = false;
  only_appended_ = true;
}

}  // namespace zel
