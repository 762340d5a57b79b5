// Vector core: the distance metric enumeration and the projection matrix.
#include "bindings.hpp"
#include "zel/projection.hpp"

namespace {

void bind_projection(py::module_& m) {
  using zel::ProjectionMatrix;

  py::class_<ProjectionMatrix>(m, "ProjectionMatrix", "A fixed random linear map between dimensions")
      .def(py::init<std::uint32_t, std::uint32_t>(), py::arg("input_dim"), py::arg("output_dim"),
           "Gaussian weights drawn with seed 42")
      .def("init_random_orthogonal", &ProjectionMatrix::init_random_orthogonal, py::arg("seed"),
           "Redraw every weight from `seed`")
      .def(
          "project",
          [](const ProjectionMatrix& p, const zovur::FloatArray& vector) {
            zel::VectorView view = zovur::as_view(vector);
            // The library answers a wrong length with an empty vector; from
            // Python that would pass unnoticed.
            if (view.dim != p.input_dim()) {
              zovur::raise_error({zel::ErrorCode::DimensionMismatch, std::string(zel::msg::DIMENSION_MISMATCH)});
            }
            return zovur::to_array(p.project(view));
          },
          py::arg("vector"), "The projected vector as a new float32 array of output_dim components")
      .def_property_readonly("input_dim", &ProjectionMatrix::input_dim, "Length of the vectors it accepts")
      .def_property_readonly("output_dim", &ProjectionMatrix::output_dim, "Length of the vectors it produces");
}

}  // namespace

void bind_core(py::module_& m) {
  // L2Squared stays internal to the library.
  py::enum_<zel::DistanceMetric>(m, "DistanceMetric", "Distance metric of an index; smaller is nearer")
      .value("Cosine", zel::DistanceMetric::Cosine)
      .value("L2", zel::DistanceMetric::L2)
      .value("DotProduct", zel::DistanceMetric::DotProduct)
      .export_values();

  bind_projection(m);
}
