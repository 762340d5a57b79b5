// Shared by the two record targets: what a record read from a JSON line
// promises.
#pragma once

#include <cmath>

#include "fuzz_util.hpp"
#include "zel/metadata.hpp"

namespace zel::fuzz {

// Equal as written: a market value that is not finite has no JSON form and
// is written as absent.
inline bool same_when_written(Metadata a, Metadata b) {
  for (const auto& field : METADATA_FIELDS) {
    if (field.kind != FieldKind::Market) continue;
    for (Metadata* m : {&a, &b})
      if (m->*field.market && !std::isfinite(*(m->*field.market))) (m->*field.market).reset();
  }
  return a == b;
}

// A record read from a line writes a line that reads back as the same record.
inline void check_round_trip(const Metadata& md) {
  check(is_valid_utf8(md), "a record read from JSON is valid UTF-8");
  const auto again = metadata_from_json(metadata_to_json(md));
  check(again && same_when_written(*again, md), "a record read from JSON writes JSON that reads the same");
}

}  // namespace zel::fuzz
