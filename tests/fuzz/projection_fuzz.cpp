// models/projection.bin: what reads writes back and reads the same, and a
// matrix read projects a vector of its input dimension.
#include <vector>

#include "encoder/projection_file.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto path = fuzz::write_scratch("projection.bin", fuzz::as_text(data, size));
  const auto read = detail::read_projection_file(path);
  if (!read) return 0;
  for (const auto& p : *read) {
    const Vector v(std::vector<float>(p.matrix.input_dim(), 0.5f));
    fuzz::check(p.matrix.project(v).dim == p.matrix.output_dim(), "a matrix projects to its output dimension");
  }
  const auto again_path = fuzz::scratch_dir() / "projection-again.bin";
  fuzz::check(detail::write_projection_file(again_path, *read).has_value(), "read projections write");
  const auto again = detail::read_projection_file(again_path);
  fuzz::check(again && again->size() == read->size(), "written projections read back");
  for (std::size_t i = 0; i < read->size(); ++i) {
    const auto a = (*read)[i].matrix.data(), b = (*again)[i].matrix.data();
    fuzz::check((*read)[i].seed == (*again)[i].seed && std::equal(a.begin(), a.end(), b.begin(), b.end()),
                "written projections read back the same");
  }
  return 0;
}
