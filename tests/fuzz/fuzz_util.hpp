// Helpers shared by the fuzz targets (not part of the library). Each target
// is one <name>_fuzz.cpp defining LLVMFuzzerTestOneInput, listed once in
// CMakeLists.txt beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own (on tmpfs where there is one), made on
// first use and removed at exit, for loaders that read a path.
const std::filesystem::path& scratch_dir();

// Writes `bytes` to scratch_dir()/name, replacing it, and returns the path.
std::filesystem::path write_scratch(std::string_view name, std::string_view bytes);

// An invariant the loaders promise was broken: prints `what` and aborts, which
// libFuzzer reports as a crash with the input that caused it.
[[noreturn]] void broken(std::string_view what);
inline void check(bool holds, std::string_view what) {
  if (!holds) broken(what);
}

}  // namespace zel::fuzz
