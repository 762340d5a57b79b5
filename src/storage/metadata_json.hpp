// Private: the plain nlohmann-object forms of a metadata record's JSON, which
// define what the fast writer and reader in metadata.cpp must produce. The
// reader falls back to the DOM form for any line its fast path does not take;
// tests compare both paths on the same input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zel/metadata.hpp"

namespace zel::detail {

// The fast writer alone, for a record whose strings are known to be valid
// UTF-8 (checked once on the way in, or read from a JSON line): the bytes of
// metadata_to_json without its check.
std::string metadata_to_json_valid(const Metadata& md);
// Builds the JSON object and dumps it (compact, strict UTF-8; throws the JSON
// library's type_error on invalid UTF-8).
std::string metadata_to_json_dom(const Metadata& md);
// Parses `text` as one JSON value and applies the reading rules.
std::optional<Metadata> metadata_from_json_dom(std::string_view text);
// The fast path alone: a record, a rejection, or "not decided" (fallback).
enum class FastRead { Accepted, Rejected, Undecided };
FastRead metadata_from_json_fast(std::string_view text, Metadata& out);

}  // namespace zel::detail
