#include "webroot/webroot.h"

#include <algorithm>

#include "base/strings.h"
#include "webroot/webroot_internal.h"

namespace quorvane::webroot {
namespace {

bool ValidToken(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Result<std::filesystem::path> challengePath(std::string_view root, std::string_view token) {
  std::filesystem::path r{std::string(root)};
  if (root.empty() || !r.is_absolute()) return Error("web root " + base::Quote(root) + " must be an absolute path");
  if (!ValidToken(token)) return Error("invalid challenge token " + base::Quote(token));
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
