#include "appsentry/appsentry.h"

namespace quorvane::appsentry {

// Linux keeps no list of installed programs with versions of their own.
Result<void> SyncVersion(std::string_view) { return Ok(); }

}  // namespace quorvane::appsentry
