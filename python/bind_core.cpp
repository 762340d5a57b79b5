// Vector core: the distance metric enumeration.
#include "bindings.hpp"

void bind_core(py::module_& m) {
  // L2Squared stays internal to the library.
  py::enum_<zel::DistanceMetric>(m, "DistanceMetric", "Distance metric of an index; smaller is nearer")
      .value("Cosine", zel::DistanceMetric::Cosine)
      .value("L2", zel::DistanceMetric::L2)
      .value("DotProduct", zel::DistanceMetric::DotProduct)
      .export_values();
}
