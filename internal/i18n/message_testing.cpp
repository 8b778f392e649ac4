#include "i18n/message_testing.h"

#include "i18n/message.h"

namespace quorvane::i18n::testing {

std::string KeyOf(const Error& err) {
  const Error* loc = FirstLocalized(err);
  return loc ? AsLocalized(*loc)->Key : std::string();
}

std::vector<std::string> ArgsOf(const Error& err) {
  std::vector<std::string> out;
  if (const Error* loc = FirstLocalized(err)) {
    for (const auto& a : AsLocalized(*loc)->Args) out.push_back(ArgText(a));
  }
  return out;
}

}  // namespace quorvane::i18n::testing
