#pragma once

// Included by winacl/*.cpp only.

#include <string_view>

#include "base/error.h"

namespace quorvane::winacl {

// A distrust answer of TrustedProgram: "path: not trusted: why".
Error notTrusted(std::string_view path, std::string_view why);

}  // namespace quorvane::winacl
