// Private to src/database: the one error of an operation on a database that
// is not ready (never initialised, failed init, moved from, closed), and of
// a write to one opened read-only.
#pragma once

#include "zel/result.hpp"

namespace zel {

[[nodiscard]] inline std::unexpected<Error> database_not_ready() {
  return fail(ErrorCode::IoError, msg::DATABASE_NOT_INITIALIZED);
}

// The one error of a write to a database opened read-only.
[[nodiscard]] inline std::unexpected<Error> database_read_only() {
  return fail(ErrorCode::IoError, msg::DATABASE_READ_ONLY);
}

}  // namespace zel
