// Private to the zovur extension: the registration functions and the few
// conversions every binding shares.
#pragma once

// Every translation unit of the module sees the same type casters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel/result.hpp"
#include "zel/search.hpp"
#include "zel/vector.hpp"

namespace py = pybind11;

// Called by the module definition in this order.
void bind_core(py::module_& m);
void bind_storage(py::module_& m);
void bind_file_system(py::module_& m);
void bind_database(py::module_& m);
void bind_ingest(py::module_& m);
void bind_database_functions(py::module_& m);
void bind_hybrid(py::module_& m);
void bind_index(py::module_& m);
void bind_encoder(py::module_& m);
void bind_logging(py::module_& m);
void bind_errors(py::module_& m);

namespace zovur {

// Raises zovur.ZelError (a RuntimeError), or its subclass for the error's
// code (see bind_errors.cpp), with the error's message unchanged and its
// code as the exception's `code`. This is the one place where a failed
// Result becomes a Python exception.
[[noreturn]] void raise_error(const zel::Error& error);
// The name of the exception class raise_error raises for `code`.
const char* exception_name(zel::ErrorCode code);

template <class T>
T unwrap(zel::Result<T>&& result) {
  if (!result) raise_error(result.error());
  return std::move(*result);
}

inline void unwrap(zel::Result<void>&& result) {
  if (!result) raise_error(result.error());
}

// Library text as a Python str. Paths and text fragments are bytes, not
// always UTF-8: invalid sequences come back as U+FFFD instead of raising.
py::str to_str(std::string_view text);
// For each byte offset 0..size of UTF-8 `text`, how many characters come
// before it (a byte inside a character counts that character as before it).
std::vector<std::size_t> utf8_offsets(std::string_view text);
py::list to_str_list(const std::vector<std::string>& texts);

// A read-write str attribute (the setter also takes bytes) whose getter
// never raises on invalid UTF-8.
template <class C>
void text_attribute(py::class_<C>& cls, const char* name, std::string C::*field, const char* doc) {
  cls.def_property(
      name, [field](const C& self) { return to_str(self.*field); },
      [field](C& self, std::string value) { self.*field = std::move(value); }, doc);
}

// The same for a list of texts.
template <class C>
void text_list_attribute(py::class_<C>& cls, const char* name, std::vector<std::string> C::*field,
                         const char* doc) {
  cls.def_property(
      name, [field](const C& self) { return to_str_list(self.*field); },
      [field](C& self, std::vector<std::string> value) { self.*field = std::move(value); }, doc);
}

// Vector arguments: anything NumPy turns into a float32 array. A C-contiguous
// float32 array arrives as itself; anything else is converted once.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A view of the array's floats, valid while `array` lives; InvalidArgumentError
// "Expected 1D array" unless it has exactly one dimension.
zel::VectorView as_view(const FloatArray& array);

// A new one-dimensional float32 array holding a copy of `vector`.
py::array_t<float> to_array(const zel::Vector& vector);

// The rows of a two-dimensional array, valid while `array` lives;
// InvalidArgumentError "Expected 2D array" unless it has exactly two dimensions.
struct Rows {
  std::span<const float> data;
  std::uint32_t dim = 0;
};
Rows as_rows(const FloatArray& array);

// Per-row hits as two (rows, k) arrays, uint64 ids and float32 distances; a
// row with fewer than k hits is padded with id 0 and distance inf.
py::tuple to_hit_arrays(const std::vector<std::vector<zel::SearchResult>>& rows, std::size_t k);
// One query's hits as two one-dimensional arrays, uint64 ids and float32
// distances.
py::tuple to_hit_arrays(const std::vector<zel::SearchResult>& hits);

// Runs f() with the GIL released and returns what it returns. f must touch
// no Python object: convert the arguments before and build Python results
// after, with the GIL back. A call that may block on a library lock must
// release the GIL, or a thread holding that lock and calling back into
// Python (an attached encoder) would wait on this one forever.
template <class F>
auto without_gil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

// The getter and setter of an integer field, for def_property in place of
// def_readwrite: a value the field cannot hold (or no integer at all) raises
// TypeError naming `attribute` ("QueryOptions.k") and the field's range.
template <class C, class T>
auto field_getter(T C::*field) {
  return [field](const C& self) { return self.*field; };
}

template <class C, class T>
auto integer_setter(T C::*field, const char* attribute) {
  static_assert(std::is_integral_v<T>);
  return [field, attribute](C& self, const py::object& value) {
    py::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
      const bool is_int = PyLong_Check(value.ptr()) != 0;
      const std::string got = is_int ? py::str(value).cast<std::string>()
                                     : py::str(py::type::of(value).attr("__name__")).cast<std::string>();
      throw py::type_error(zel::msg::integer_attribute(attribute, std::to_string(std::numeric_limits<T>::min()),
                                                       std::to_string(std::numeric_limits<T>::max()), got));
    }
    self.*field = py::detail::cast_op<T>(caster);
  };
}

}  // namespace zovur
