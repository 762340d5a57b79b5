// The conversions every binding shares (declared in bindings.hpp).
#include <algorithm>
#include <limits>
#include <string>

#include "bindings.hpp"

namespace zovur {

// Looks up the class by name in zovur._zovur on every call, builds it from the leniently decoded
// message, attaches `code`, then makes it the pending Python error so pybind11 rethrows it.
void raise_error(const zel::Error& error) {
  // An interrupt an encoder left pending (Ctrl-C inside the call) wins over
  // the error it caused, here rather than at whatever bytecode runs next.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  const py::object cls = py::module_::import("zovur._zovur").attr(exception_name(error.code));
  const py::object exception = cls(to_str(error.message));
  exception.attr("code") = error.code;
  PyErr_SetObject(cls.ptr(), exception.ptr());
  throw py::error_already_set();
}

py::str to_str(std::string_view text) {
  // "replace" turns invalid bytes into U+FFFD. The new reference returned is owned by the py::str
  // through reinterpret_steal.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Example: "aé" is bytes 61 C3 A9 and gives [0, 1, 2, 2]. Offset 2 falls inside é, which is
// counted as before it.
std::vector<std::size_t> utf8_offsets(std::string_view text) {
  std::vector<std::size_t> out(text.size() + 1);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[i] = chars;
    // A continuation byte (10xxxxxx) belongs to the character before it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out[i] = chars++;
  }
  out[text.size()] = chars;
  return out;
}

py::list to_str_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = to_str(texts[i]);
  return out;
}

zel::VectorView as_view(const FloatArray& array) {
  if (array.ndim() != 1) raise_error({zel::ErrorCode::InvalidArgument, std::string(zel::msg::EXPECTED_1D_ARRAY)});
  // The view borrows the array's buffer. No copy is made.
  return zel::VectorView(array.data(), static_cast<std::uint32_t>(array.shape(0)));
}

Rows as_rows(const FloatArray& array) {
  if (array.ndim() != 2) raise_error({zel::ErrorCode::InvalidArgument, std::string(zel::msg::EXPECTED_2D_ARRAY)});
  // Elements are rows times dim, read in C order since FloatArray is C-contiguous.
  const auto count = static_cast<std::size_t>(array.shape(0)) * static_cast<std::size_t>(array.shape(1));
  return {std::span<const float>(array.data(), count), static_cast<std::uint32_t>(array.shape(1))};
}

// Both arrays are filled row by row. Hits beyond k are dropped. Example: with k=3, a row with one
// hit becomes ids [id, 0, 0] and distances [d, inf, inf].
py::tuple to_hit_arrays(const std::vector<std::vector<zel::SearchResult>>& rows, std::size_t k) {
  const auto n = static_cast<py::ssize_t>(rows.size());
  py::array_t<std::uint64_t> ids({n, static_cast<py::ssize_t>(k)});
  py::array_t<float> distances({n, static_cast<py::ssize_t>(k)});
  std::uint64_t* id = ids.mutable_data();
  float* distance = distances.mutable_data();
  for (const auto& row : rows) {
    for (std::size_t j = 0; j < k; ++j, ++id, ++distance) {
      const bool hit = j < row.size();
      *id = hit ? row[j].id : 0;
      *distance = hit ? row[j].distance : std::numeric_limits<float>::infinity();
    }
  }
  return py::make_tuple(std::move(ids), std::move(distances));
}

// Both arrays have exactly as many elements as there are hits.
py::tuple to_hit_arrays(const std::vector<zel::SearchResult>& hits) {
  const auto n = static_cast<py::ssize_t>(hits.size());
  py::array_t<std::uint64_t> ids(n);
  py::array_t<float> distances(n);
  std::uint64_t* id = ids.mutable_data();
  float* distance = distances.mutable_data();
  for (const auto& hit : hits) {
    *id++ = hit.id;
    *distance++ = hit.distance;
  }
  return py::make_tuple(std::move(ids), std::move(distances));
}

// The array owns a copy, so it outlives `vector`.
py::array_t<float> to_array(const zel::Vector& vector) {
  py::array_t<float> out(static_cast<py::ssize_t>(vector.data.size()));
  std::copy(vector.data.begin(), vector.data.end(), out.mutable_data());
  return out;
}

}  // namespace zovur
