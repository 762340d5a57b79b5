// metadata.jsonl as a database opens it: load_committed of a committed part
// (its checksum right, or now and then wrong) and a tail, then the queries
// a database answers from the records.
#include <string>

#include "core/checksum.hpp"
#include "record_json.hpp"
#include "storage/metadata_store.hpp"

namespace {

// The end of the committed part: after all but the last (first byte % 3)
// line feeds, so some inputs keep a tail of uncommitted lines.
std::size_t committed_end(std::string_view content) {
  if (content.empty()) return 0;
  std::size_t drop = static_cast<unsigned char>(content[0]) % 3;
  std::size_t end = content.size();
  for (;;) {
    if (end == 0) return 0;
    const auto nl = content.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return 0;
    if (drop-- == 0) return nl + 1;
    end = nl;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto content = fuzz::as_text(data, size);
  const std::size_t committed = committed_end(content);
  std::uint64_t sum = checksum::xxh3_64(content.substr(0, committed));
  if (size > 1 && data[1] == 'X') sum ^= 1;  // a damaged commit
  MetadataStore store(fuzz::scratch_dir() / "metadata.jsonl", /*syncs_itself=*/false);
  const auto loaded = store.load_committed(content, committed, sum);
  if (!loaded) return 0;
  fuzz::check((sum == checksum::xxh3_64(content.substr(0, committed))), "a wrong checksum never loads");

  const auto ids = store.ids();
  fuzz::check(ids.size() == store.size(), "ids() lists every record");
  for (const std::uint64_t id : ids) {
    const auto md = store.get(id);
    fuzz::check(md && md->id == id, "every listed id has its record");
    fuzz::check_round_trip(*md);
  }
  if (ids.empty()) return 0;
  // A filter made of one record's values matches at least that record.
  const Metadata first = *store.get(ids.front());
  RecordFilter filter;
  filter.type = first.type;
  filter.asset = first.asset;
  filter.date_from = first.date;
  filter.date_to = first.date;
  const RecordSelection selection = store.select(filter);
  fuzz::check(selection.matches(first.id), "a record matches a filter of its own values");
  for (const std::uint64_t id : selection.matching_ids()) fuzz::check(selection.matches(id), "listed matches match");
  fuzz::check(!store.find_by_date(first.date).empty(), "a record is found by its date");
  (void)store.find_by_asset(first.asset);
  (void)store.remove(first.id);
  fuzz::check(!store.contains(first.id), "a removed record is gone");
  return 0;
}
