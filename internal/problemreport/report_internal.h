#pragma once

// Included by problemreport/*.cpp only.

#include <string>

#include "problemreport/problemreport.h"

namespace quorvane::problemreport {

// The report as JSON in the field order: indented by indent blanks, or
// compact for -1. Invalid UTF-8 becomes U+FFFD.
std::string encodeReport(const Report& r, int indent);

}  // namespace quorvane::problemreport
