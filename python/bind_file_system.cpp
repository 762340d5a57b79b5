// FileSystem: the seam of a database's commit, and the fault injector tests
// hand to a database in its place.
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bindings.hpp"
#include "zel/file_system.hpp"

// Holding these types in shared_ptr lets one FaultInjector be handed to several databases while
// Python still holds it. FileSystem has no constructor, so Python cannot create one directly.
void bind_file_system(py::module_& m) {
  py::class_<zel::FileSystem, std::shared_ptr<zel::FileSystem>>(
      m, "FileSystem", "What every step of a database's commit passes through (see FaultInjector)");
  // FileSystem is declared as the base, so a FaultInjector is accepted wherever a FileSystem is
  // expected.
  py::class_<zel::FaultInjector, zel::FileSystem, std::shared_ptr<zel::FaultInjector>>(
      m, "FaultInjector",
      "A FileSystem for tests: counts the steps of every commit of the databases it is given to "
      "(DatabaseConfig.file_system, open_database(file_system=...)) and fails, slows or ends the process "
      "at a chosen one")
      .def(py::init([](std::uint64_t fail_at, bool fail_after, int fail_errno, std::uint64_t exit_at, int exit_code,
                       std::optional<std::uint64_t> space, std::uint64_t pause_at, std::string pause_on,
                       double pause_seconds, std::string only_files) {
             // The test is written in negated form so that NaN fails it too, because every
             // comparison with NaN is false. This also caps a single pause at one hour.
             if (!(pause_seconds >= 0.0 && pause_seconds <= 3600.0))
               throw py::value_error("pause_seconds must lie between 0 and 3600");
             // Every keyword argument is copied into the plan field with the same name.
             zel::FaultInjector::Plan plan;
             plan.fail_at = fail_at;
             plan.fail_after = fail_after;
             plan.fail_errno = fail_errno;
             plan.exit_at = exit_at;
             plan.exit_code = exit_code;
             // A space of None means no byte budget, so no step fails with ENOSPC.
             plan.space = space;
             plan.pause_at = pause_at;
             // An empty pause_on pauses before no file step; "*" pauses before every step.
             plan.pause_on = std::move(pause_on);
             // The cast truncates toward zero: 1.5 seconds becomes 1500 ms, and anything below
             // 0.001 becomes 0.
             plan.pause = std::chrono::milliseconds(static_cast<std::int64_t>(pause_seconds * 1000.0));
             plan.only_files = std::move(only_files);
             // The plan is moved into the injector, so later reads of steps and journal reflect
             // only this injector's own counting.
             return std::make_shared<zel::FaultInjector>(std::move(plan));
           }),
           py::kw_only(), py::arg("fail_at") = 0, py::arg("fail_after") = false, py::arg("fail_errno") = EIO,
           py::arg("exit_at") = 0, py::arg("exit_code") = 137, py::arg("space") = py::none(), py::arg("pause_at") = 0,
           py::arg("pause_on") = "", py::arg("pause_seconds") = 0.0, py::arg("only_files") = "",
           "fail_at: the step (from 1) that fails with fail_errno (every later one too with fail_after); "
           "exit_at: the step at which the process ends at once with exit_code, as a kill would; space: bytes "
           "that writes and reservations may add before each further one fails with ENOSPC; pause_at: the step "
           "before which the writing thread sleeps pause_seconds, and pause_on: before every step on a file whose "
           "name contains it (\"*\": every step); only_files: fail only steps on files whose name contains it")
      .def_property_readonly(
          "steps", [](const zel::FaultInjector& f) { return f.steps(); }, "Steps counted so far")
      .def_property_readonly(
          "journal", [](const zel::FaultInjector& f) { return zovur::to_str_list(f.journal()); },
          "One line per step counted: \"<n> <step> <file name> <bytes>\"");
}
