// texts.bin as a database opens it: the committed part (its checksum right,
// or now and then wrong) of a log of puts and removals, then the words a
// database answers from them.
#include <string>

#include "core/checksum.hpp"
#include "database/text_store.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto content = fuzz::as_text(data, size);
  // Some inputs commit all but a tail of uncommitted bytes.
  const std::size_t committed = size == 0 ? 0 : size - (data[0] % 4 == 0 ? size / 3 : 0);
  std::uint64_t sum = checksum::xxh3_64(content.substr(0, committed));
  if (size > 1 && data[1] == 'X') sum ^= 1;  // a damaged commit
  auto loaded = detail::TextStore::load(content, io::FileDigest{committed, sum}, false, "texts.bin");
  if (!loaded) {
    fuzz::check(loaded.error().code == ErrorCode::InvalidFormat, "a bad texts file is InvalidFormat");
    return 0;
  }
  fuzz::check(sum == checksum::xxh3_64(content.substr(0, committed)), "a wrong checksum never loads");
  const detail::TextStore& store = *loaded;
  const auto ids = store.ids();
  fuzz::check(ids.size() == store.size(), "ids() lists every text");
  for (const std::uint64_t id : ids) fuzz::check(store.contains(id) && store.text(id), "every listed id has its text");
  if (ids.empty()) return 0;
  // A text's own words find it, when it has any.
  const std::string first = *store.text(ids.front());
  const auto found = store.words().search(first, ids.size(), 0.0f);
  if (found && store.words().contains(ids.front())) {
    bool seen = false;
    for (const auto& hit : *found) seen = seen || hit.id == ids.front();
    fuzz::check(seen, "a text is found by its own words");
  }
  (void)store.words().term_weights(first);
  return 0;
}
