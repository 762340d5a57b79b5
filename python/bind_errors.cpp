// Errors: zovur.ErrorCode and the exceptions a failed Result becomes
// (zovur.ZelError, a RuntimeError carrying the code, and a subclass for each
// kind of failure a caller handles on its own). raise_error raises them.
#include <string>

#include "bindings.hpp"

namespace {

// The subclasses of ZelError, by the code each stands for.
struct Subclass {
  zel::ErrorCode code;
  const char* name;
  const char* doc;
};
constexpr Subclass SUBCLASSES[] = {
    {zel::ErrorCode::Locked, "LockedError",
     "A writer in another process holds the database (ErrorCode.Locked): try again once it has "
     "finished"},
    {zel::ErrorCode::NotFound, "NotFoundError", "An id or document that is not there (ErrorCode.NotFound)"},
    {zel::ErrorCode::InvalidFormat, "DamagedError",
     "A file that is damaged: a checksum that differs, content that contradicts itself, an unknown "
     "version (ErrorCode.InvalidFormat)"},
    {zel::ErrorCode::NoSpace, "NoSpaceError",
     "The disk or the quota is full (ErrorCode.NoSpace); the last commit stays whole, and the "
     "operation may be retried once there is room"},
    {zel::ErrorCode::InvalidArgument, "InvalidArgumentError",
     "Arguments that cannot be used or contradict each other (ErrorCode.InvalidArgument)"},
};

// A new exception class zovur.<name> deriving from `base`, with a class
// attribute `code` (None until an instance is raised with its code).
py::object add_exception(py::module_& m, const char* name, py::handle base, const char* doc) {
  const std::string qualified = std::string("zovur.") + name;
  py::dict attributes;
  attributes["code"] = py::none();
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), attributes.ptr());
  if (cls == nullptr) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(cls);
  m.add_object(name, out);
  return out;
}

}  // namespace

void bind_errors(py::module_& m) {
  py::enum_<zel::ErrorCode>(m, "ErrorCode", "The kind of a library failure, carried by ZelError.code")
      .value("DimensionMismatch", zel::ErrorCode::DimensionMismatch)
      .value("DuplicateId", zel::ErrorCode::DuplicateId)
      .value("InvalidData", zel::ErrorCode::InvalidData)
      .value("NotFound", zel::ErrorCode::NotFound)
      .value("CapacityExceeded", zel::ErrorCode::CapacityExceeded)
      .value("InvalidFormat", zel::ErrorCode::InvalidFormat)
      .value("IoError", zel::ErrorCode::IoError)
      .value("Locked", zel::ErrorCode::Locked)
      .value("NoSpace", zel::ErrorCode::NoSpace)
      .value("InvalidArgument", zel::ErrorCode::InvalidArgument)
      .value("NotImplemented", zel::ErrorCode::NotImplemented);
  const py::object base =
      add_exception(m, "ZelError", PyExc_RuntimeError,
                    "A failure of the library: str() is its message, .code its ErrorCode. The subclasses "
                    "name the kinds a caller handles on its own");
  for (const Subclass& subclass : SUBCLASSES) add_exception(m, subclass.name, base, subclass.doc);
}

namespace zovur {

const char* exception_name(zel::ErrorCode code) {
  for (const Subclass& subclass : SUBCLASSES)
    if (subclass.code == code) return subclass.name;
  return "ZelError";
}

}  // namespace zovur
