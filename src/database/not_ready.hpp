// Private to src/database: the one error of an operation on a database that
// is not ready (never initialised, failed init, moved from).
#pragma once

#include "zel/result.hpp"

namespace zel {

[[nodiscard]] inline std::unexpected<Error> database_not_ready() {
  return fail(ErrorCode::IoError, msg::DATABASE_NOT_INITIALIZED);
}

}  // namespace zel
