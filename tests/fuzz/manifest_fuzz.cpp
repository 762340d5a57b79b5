// MANIFEST: parse_manifest on any bytes; what it accepts formats and parses
// back to the same manifest.
#include "database/manifest.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = zel::parse_manifest(zel::fuzz::as_text(data, size));
  if (!manifest) return 0;
  const auto again = zel::parse_manifest(zel::format_manifest(*manifest));
  zel::fuzz::check(again && *again == *manifest, "a parsed manifest formats to one that parses the same");
  return 0;
}
