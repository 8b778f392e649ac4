#include "config/admin.h"

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/doc_internal.h"

namespace quorvane::config {
namespace {

constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t kPasswordLength = 20;

Result<void> Persist(Result<void> written, std::string_view what, const std::string& path) {
  if (!written) return Wrap("persist " + std::string(what) + " to " + base::Quote(path), written.error());
  return Ok();
}

}  // namespace

bool NeedsLocalAdmin(const Config& cfg) {
  return cfg.Auth.LocalAdminPasswordHash.empty() && cfg.Auth.LocalAdminPassword.empty() && !cfg.Auth.LDAP.Enabled();
}

Result<base::Secret> GeneratePassword() {
  static_assert(kPasswordAlphabet.size() == 57);
  // Bytes of 228 and more are dropped, so each of the 57 characters is
  // equally likely (228 = 4 * 57).
  constexpr unsigned kLimit = 256 / kPasswordAlphabet.size() * kPasswordAlphabet.size();
  std::string out;
  while (out.size() < kPasswordLength) {
    auto bytes = base::RandomBytes(32);
    if (!bytes) return Wrap("generate admin password", bytes.error());
    for (unsigned char b : *bytes) {
      if (b < kLimit && out.size() < kPasswordLength) out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
    }
    base::WipeBytes(bytes->data(), bytes->size());
  }
  return base::Secret(std::move(out));
}

Result<GeneratedAdmin> EnsureLocalAdmin(std::string_view path, Config& cfg, const HashFunc& hash) {
  if (!NeedsLocalAdmin(cfg)) return GeneratedAdmin{};
  if (cfg.Auth.LocalAdminUser.empty()) cfg.Auth.LocalAdminUser = "admin";
  QV_ASSIGN_OR_RETURN(auto password, GeneratePassword());
  auto hashed = hash(password);
  if (!hashed) return Wrap("hash generated admin password", hashed.error());
  auto used = base::UTF8Of(configPath(path));
  QV_RETURN_IF_ERROR(
      Persist(writeConfigEntry(used, "auth", "local_admin_user", cfg.Auth.LocalAdminUser), "admin user", used));
  QV_RETURN_IF_ERROR(Persist(writeConfigEntry(used, "auth", "local_admin_password_hash", *hashed), "admin hash", used));
  QV_RETURN_IF_ERROR(Persist(writeConfigValue(used, "auth", "local_admin_must_change", "true"),
                             "admin password change flag", used));
  cfg.Auth.LocalAdminPasswordHash = *hashed;
  cfg.Auth.LocalAdminMustChange = true;
  return GeneratedAdmin{.Password = std::move(password), .Path = used};
}

Result<void> SaveInitialAdmin(std::string_view path, std::string_view user, std::string_view hash) {
  auto used = base::UTF8Of(configPath(path));
  QV_RETURN_IF_ERROR(Persist(writeConfigEntry(used, "auth", "local_admin_user", user), "admin user", used));
  return SaveLocalAdminHash(path, hash);
}

Result<void> SaveLocalAdminHash(std::string_view path, std::string_view hash) {
  auto used = base::UTF8Of(configPath(path));
  QV_RETURN_IF_ERROR(Persist(writeConfigEntry(used, "auth", "local_admin_password_hash", hash), "admin hash", used));
  return Persist(writeConfigValue(used, "auth", "local_admin_must_change", "false"), "admin password change flag",
                 used);
}

}  // namespace quorvane::config
