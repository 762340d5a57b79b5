// Private: XXH3-64 checksums (xxHash), the one checksum of the library's
// files. A streaming form for data that arrives in pieces and a one-shot form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zel::checksum {

// The XXH3-64 hash of `size` bytes at `data` (seed 0).
std::uint64_t xxh3_64(const void* data, std::size_t size);
inline std::uint64_t xxh3_64(std::string_view bytes) { return xxh3_64(bytes.data(), bytes.size()); }

// Hashes data fed in pieces; digest() equals xxh3_64 of their concatenation.
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(Xxh3Stream&&) noexcept;
  Xxh3Stream& operator=(Xxh3Stream&&) noexcept;
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;

  void update(const void* data, std::size_t size);
  // The hash of everything fed so far; feeding may go on afterwards.
  std::uint64_t digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::checksum
