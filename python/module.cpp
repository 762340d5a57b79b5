// The zovur extension module: its docstring, version and the registration of
// every component, in the order that fixes the module's member order.
#include "bindings.hpp"
#include "zel/version.hpp"

PYBIND11_MODULE(_zovur, m) {
  m.doc() = "Zelbase - High-performance vector database for Bellwether";
  m.attr("__version__") = zel::VERSION;

  // Users meet these types as zovur.X (the package re-exports this private
  // module): name them so while they are created, so that their __module__,
  // the signatures in docstrings and error messages, and pickling agree.
  py::object private_name = m.attr("__name__");
  m.attr("__name__") = "zovur";
  bind_core(m);
  bind_storage(m);
  bind_file_system(m);
  bind_database(m);
  bind_ingest(m);
  bind_database_functions(m);
  bind_hybrid(m);
  bind_index(m);
  bind_encoder(m);
  bind_logging(m);
  bind_errors(m);
  m.attr("__name__") = private_name;
}
