#include "reset_2fa.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "config/config.h"
#include "startup.h"
#include "store/audit_repo.h"
#include "store/db.h"
#include "store/settings_repo.h"
#include "web/server.h"

namespace quorvane::servercmd {
namespace {

constexpr auto kResetLimit = std::chrono::seconds(30);

}  // namespace

Result<void> runResetTwoFactor(const Process& proc, std::span<const std::string> args) {
  cli::FlagSet flags("quorvane-server reset-2fa", proc.Err);
  std::string cfgPath;
  flags.StringVar(&cfgPath, "config", "", "path to YAML config file");
  QV_RETURN_IF_ERROR(flags.Parse(args));
  std::error_code ec;
  if (cfgPath.empty() && std::filesystem::exists(std::filesystem::symlink_status("config.yaml", ec))) {
    cfgPath = "config.yaml";
  }
  QV_ASSIGN_OR_RETURN(config::Config cfg, config::Load(cfgPath, proc.Env));
  config::ResolveServerPaths(cfgPath, cfg);

  // Opening would create an empty database elsewhere and reset nothing.
  const std::string& dsn = cfg.Database.DSN;
  if (!databaseExists(dsn)) {
    std::string file = config::DatabaseFile(dsn);
    struct stat st{};
    std::string cause = file.empty() ? "no database file" : "stat " + file + ": ";
    if (!file.empty()) cause += ::stat(file.c_str(), &st) != 0 ? base::ErrnoText(errno) : "not found";
    return Error("database " + base::Quote(dsn) + " not found, name the config file of the installation with -config: " +
                 cause);
  }
  QV_ASSIGN_OR_RETURN(store::DB db, store::DB::Open(cfg.Database.Driver, dsn));
  store::SettingsRepo settings(db);
  store::AuditRepo audit(db);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kResetLimit);
  web::TwoFactorReset reset = web::ResetTwoFactor(ctx, settings, &audit, cfg.Auth.LocalAdminUser);
  cancel();
  if (reset.Err) return Error::Wrap("reset the second factor", *reset.Err);
  if (reset.WasOn) {
    Print(proc.Out,
          "Two-factor sign-in of the local admin is switched off. Sign in with the password and set it up again under "
          "Settings, Admin account.\n");
  } else {
    Print(proc.Out, "Two-factor sign-in was not active. Nothing changed.\n");
  }
  return Ok();
}

}  // namespace quorvane::servercmd
