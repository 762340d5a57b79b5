// Test helper: damages a saved file in every way a disk, a copy or a crash
// can (truncations, flipped bytes, header fields set to extremes), loads each
// result, and counts what the loader made of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zel/result.hpp"

namespace zel::testing {

// Where files written and read back many times go: a memory file system
// where there is one, since every save fsyncs.
inline std::filesystem::path scratch_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A header field to set to extreme values: its offset and size in bytes, and
// whether it is content (a setting any value of which is valid).
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  bool payload = false;
};

struct DamageCounts {
  int tried = 0;
  int clean_error = 0;       // a failed Result with a message
  int threw = 0;             // an exception (the documented one of a lexical header value)
  int identical = 0;         // loaded, and saving it again gives the original bytes
  int changed_payload = 0;   // loaded with other data; only bytes a checksum could guard were hit
  int changed_structure = 0; // loaded with other data although a count, marker or length was hit
  std::vector<std::string> structure_cases;  // the first few of changed_structure
  std::vector<std::string> payload_cases;    // the first few of changed_payload

  void print(const char* kind) const {
    std::printf("damaged %-28s tried %5d | clean error %5d | threw %3d | identical %4d | "
                "changed: payload %4d, structure %d | crash 0 | hang 0\n",
                kind, tried, clean_error, threw, identical, changed_payload, changed_structure);
  }
};

// `load_and_save(path)` loads the file and, on success, returns the bytes of
// saving the result the way the original was saved; on failure it returns
// the error. `is_payload(offset)` says whether a byte is content (a float, a
// text, an id, a setting) rather than structure.
class DamageTable {
 public:
  using LoadAndSave = std::function<Result<std::string>(const std::filesystem::path&)>;

  DamageTable(std::filesystem::path scratch, std::string original, LoadAndSave load_and_save,
              std::function<bool(std::size_t)> is_payload)
      : scratch_(std::move(scratch)),
        original_(std::move(original)),
        load_and_save_(std::move(load_and_save)),
        is_payload_(std::move(is_payload)) {}

  // Every truncation shorter than the file, and a few longer ones.
  void truncations() {
    for (std::size_t len = 0; len < original_.size(); ++len) {
      try_bytes(original_.substr(0, len), "cut at " + std::to_string(len), false);
    }
    try_bytes(original_ + std::string(1, '\0'), "one byte appended", false);
    try_bytes(original_ + original_, "file twice", false);
  }

  // Each byte XORed with each mask.
  void single_flips(std::initializer_list<unsigned char> masks) {
    for (std::size_t at = 0; at < original_.size(); ++at) {
      for (const unsigned char mask : masks) {
        std::string bytes = original_;
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        try_bytes(bytes, "flip " + std::to_string(mask) + " at " + std::to_string(at), is_payload_(at));
      }
    }
  }

  // `rounds` files with 2 to 4 random bytes changed. A change counts as
  // payload when any changed byte is: a file without a checksum can lose a
  // check to one damaged byte (a renamed count key) and a text to another.
  void random_flips(int rounds, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < rounds; ++round) {
      std::string bytes = original_;
      bool payload = false;
      const int flips = 2 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = rng() % bytes.size();
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + rng() % 255));
        payload = payload || is_payload_(at);
      }
      try_bytes(bytes, "random flips, round " + std::to_string(round), payload);
    }
  }

  // Each field set to 0, 1, all ones, the top bit alone, and its value +-1.
  void extremes(const std::vector<Field>& fields) {
    for (const Field& f : fields) {
      std::uint64_t value = 0;
      std::memcpy(&value, original_.data() + f.offset, f.size);
      const std::uint64_t ones = f.size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * f.size)) - 1;
      const std::uint64_t top = std::uint64_t{1} << (8 * f.size - 1);
      for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, ones, top, value + 1, value - 1}) {
        std::string bytes = original_;
        std::memcpy(bytes.data() + f.offset, &v, f.size);
        try_bytes(bytes, std::string(f.name) + " = " + std::to_string(v & ones), f.payload);
      }
    }
  }

  // Whole lines of a text file replaced, for fields whose value is text.
  void replace_text(const std::string& from, const std::vector<std::string>& values, bool payload) {
    const std::size_t at = original_.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    for (const std::string& v : values) {
      std::string bytes = original_;
      bytes.replace(at, from.size(), v);
      try_bytes(bytes, "'" + from + "' -> '" + v + "'", payload);
    }
  }

  const DamageCounts& counts() const { return counts_; }

 private:
  void try_bytes(const std::string& bytes, const std::string& what, bool payload) {
    if (bytes == original_) return;
    ++counts_.tried;
    const auto path = scratch_ / "damaged";
    write_all(path, bytes);
    try {
      const Result<std::string> saved = load_and_save_(path);
      if (!saved) {
        EXPECT_FALSE(saved.error().message.empty()) << what;
        ++counts_.clean_error;
      } else if (*saved == original_) {
        ++counts_.identical;
      } else {
        ++(payload ? counts_.changed_payload : counts_.changed_structure);
        auto& cases = payload ? counts_.payload_cases : counts_.structure_cases;
        if (cases.size() < 8) cases.push_back(what);
      }
    } catch (const std::exception& e) {
      ++counts_.threw;
    }
  }

  std::filesystem::path scratch_;
  std::string original_;
  LoadAndSave load_and_save_;
  std::function<bool(std::size_t)> is_payload_;
  DamageCounts counts_;
};

}  // namespace zel::testing
