#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_zovur, m) {
  m.attr("__version__") = "1.0.0";
}
