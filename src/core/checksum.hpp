// Private: XXH3-64 checksums (xxHash), one-shot and streaming, shared by
// every file that carries a checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zel::checksum {

// XXH3-64 (seed 0) of `size` bytes.
std::uint64_t xxh3_64(const void* data, std::size_t size);
inline std::uint64_t xxh3_64(std::string_view bytes) { return xxh3_64(bytes.data(), bytes.size()); }

// XXH3-64 of a byte stream fed in pieces; equals xxh3_64 of the pieces
// joined. Movable, not copyable; one object per thread.
class Xxh3Stream {
 public:
  Xxh3Stream();
  ~Xxh3Stream();
  Xxh3Stream(Xxh3Stream&&) noexcept;
  Xxh3Stream& operator=(Xxh3Stream&&) noexcept;
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The checksum of everything fed so far; more may be fed afterwards.
  std::uint64_t digest() const;
  // Starts over, as if newly constructed.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::checksum
