#pragma once

// For tests that check which localisable error a failure carries.

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::i18n::testing {

// The catalogue key of the first localisable error in the chain, or empty text.
std::string KeyOf(const Error& err);

// The arguments of that error, as text.
std::vector<std::string> ArgsOf(const Error& err);

}  // namespace quorvane::i18n::testing
