// Private: streaming SHA-256 (FIPS 180-4) behind content_hash and file_hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel::detail {

class Sha256 {
 public:
  Sha256();
  // Feeds more bytes; may be called any number of times before hex_digest().
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Pads, finishes and returns the digest as 64 lower-case hex digits. The
  // object must not be fed again afterwards.
  std::string hex_digest();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace zel::detail
