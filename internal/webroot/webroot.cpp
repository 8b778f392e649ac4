#include "webroot/webroot.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "webroot/webroot_internal.h"

namespace quorvane::webroot {
namespace {

bool ValidToken(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Error opError(std::string_view op, const std::filesystem::path& path, Error cause) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOps{{
      {"stat", "err.webroot.op_stat"},
      {"open", "err.webroot.op_open"},
      {"mkdir", "err.webroot.op_mkdir"},
      {"remove", "err.webroot.op_remove"},
  }};
  for (const auto& [name, key] : kOps) {
    if (name == op) return i18n::Wrap(std::move(cause), key, base::UTF8Of(path));
  }
  QV_CHECK(false, "every operation on challenge files has its catalogue text");
  return cause;
}

Result<std::filesystem::path> challengePath(std::string_view root, std::string_view token) {
  const std::filesystem::path r = base::PathFromUTF8(root);
  if (root.empty() || !r.is_absolute()) return i18n::E("err.webroot.absolute", base::Quote(root));
  if (!ValidToken(token)) return i18n::E("err.webroot.token", base::Quote(token));
  return (r / kChallengeDirs[0] / kChallengeDirs[1] / std::string(token)).lexically_normal();
}

Result<void> Write(std::string_view root, std::string_view token, std::string_view key_auth) {
  return writeChallenge(root, token, key_auth, kIISSwitch);
}

Result<void> Provider::Present(const base::Context&, std::string_view, std::string_view token,
                               std::string_view key_auth) {
  return Write(Root, token, key_auth);
}

Result<void> Provider::CleanUp(const base::Context&, std::string_view, std::string_view token, std::string_view) {
  return Remove(Root, token);
}

}  // namespace quorvane::webroot
