// One metadata record line: the fast reader and the JSON library's reader
// must agree whenever the fast one decides, and what is read writes back
// (by both writers, to the same bytes) as the same record.
#include "record_json.hpp"
#include "storage/metadata_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto text = fuzz::as_text(data, size);
  Metadata fast;
  const detail::FastRead verdict = detail::metadata_from_json_fast(text, fast);
  const auto dom = detail::metadata_from_json_dom(text);
  if (verdict == detail::FastRead::Accepted) fuzz::check(dom && *dom == fast, "fast and DOM readers accept alike");
  if (verdict == detail::FastRead::Rejected) fuzz::check(!dom, "fast and DOM readers reject alike");
  const auto md = metadata_from_json(text);
  if (!md) return 0;
  fuzz::check_round_trip(*md);
  fuzz::check(detail::metadata_to_json_valid(*md) == detail::metadata_to_json_dom(*md),
              "the fast writer writes the JSON library's bytes");
  return 0;
}
