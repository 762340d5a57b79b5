#include <pybind11/pybind11.h>

namespace py = pybind11;

// Bindings beyond the core module surface; registered after everything else.
void bind_extras(py::module_& m) { (void)m; }
