#pragma once

// For tests that check which localisable error a failure carries.

#include <string>
#include <vector>

#include "base/error.h"
#include "i18n/message.h"

namespace quorvane::i18n::testing {

// The catalogue key of the first localisable error in the chain, or empty text.
inline std::string KeyOf(const Error& err) {
  const Error* loc = FirstLocalized(err);
  return loc ? AsLocalized(*loc)->Key : std::string();
}

// The arguments of that error, as text.
inline std::vector<std::string> ArgsOf(const Error& err) {
  std::vector<std::string> out;
  if (const Error* loc = FirstLocalized(err)) {
    for (const auto& a : AsLocalized(*loc)->Args) out.push_back(ArgText(a));
  }
  return out;
}

}  // namespace quorvane::i18n::testing
