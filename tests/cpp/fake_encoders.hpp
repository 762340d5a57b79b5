// Test encoders (not part of the library): small deterministic stand-ins for
// models, and a switch that makes them misbehave in each way the database
// must catch.
#pragma once

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "zel/encoder.hpp"

namespace zel::testing {

enum class Fault { None, Error, FewerVectors, WrongDimension, NaN, Infinity };

// Every output component of an input is a fixed function of its bytes, so
// equal inputs give equal vectors and different ones (almost surely)
// different vectors.
inline Vector bytes_vector(std::string_view bytes, std::uint32_t dim) {
  Vector v(dim);
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint32_t j = 0; j < dim; ++j) {
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ j) * 1099511628211ull;
    v[j] = static_cast<float>(static_cast<double>(h >> 11) / 9007199254740992.0 - 0.5);
  }
  return v;
}

// Shared by the fakes: applies `fault` to a finished batch.
inline Result<std::vector<Vector>> with_fault(Fault fault, std::vector<Vector> out) {
  switch (fault) {
    case Fault::None:
      break;
    case Fault::Error:
      return fail(ErrorCode::InvalidData, std::string("model exploded"));
    case Fault::FewerVectors:
      if (!out.empty()) out.pop_back();
      break;
    case Fault::WrongDimension:
      for (Vector& v : out) v = Vector(v.dim + 1);
      break;
    case Fault::NaN:
      if (!out.empty()) out.back()[0] = std::numeric_limits<float>::quiet_NaN();
      break;
    case Fault::Infinity:
      if (!out.empty()) out.back()[0] = std::numeric_limits<float>::infinity();
      break;
  }
  return out;
}

class FakeTextEncoder : public TextEncoder {
 public:
  explicit FakeTextEncoder(std::uint32_t dim) : dim_(dim) {}
  std::string name() const override { return "fake-text"; }
  std::uint32_t dimension() const override { return dim_; }
  Result<std::vector<Vector>> encode(std::span<const std::string_view> texts) override {
    ++calls;
    std::vector<Vector> out;
    for (const std::string_view text : texts) out.push_back(bytes_vector(text, dim_));
    return with_fault(fault.load(), std::move(out));
  }

  std::atomic<Fault> fault{Fault::None};
  std::atomic<int> calls{0};

 private:
  std::uint32_t dim_;
};

// Reads each image file; its bytes decide the vector.
class FakeImageEncoder : public ImageEncoder {
 public:
  explicit FakeImageEncoder(std::uint32_t dim) : dim_(dim) {}
  std::string name() const override { return "fake-image"; }
  std::uint32_t dimension() const override { return dim_; }
  Result<std::vector<Vector>> encode(std::span<const std::filesystem::path> paths) override {
    std::vector<Vector> out;
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return fail(ErrorCode::IoError, "cannot read " + path.string());
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back(bytes_vector(bytes, dim_));
    }
    return with_fault(fault.load(), std::move(out));
  }

  std::atomic<Fault> fault{Fault::None};

 private:
  std::uint32_t dim_;
};

}  // namespace zel::testing
