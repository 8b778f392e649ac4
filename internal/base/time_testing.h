#pragma once

// Times written as tests read them.

#include <string_view>

#include "base/timefmt.h"

namespace quorvane::base::testing {

// The time an RFC 3339 text names; the text is the test's own and valid.
inline Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

}  // namespace quorvane::base::testing
