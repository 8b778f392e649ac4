#include "startup.h"

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "config/admin.h"
#include "config/writer.h"
#include "crypto/password.h"
#include "first_run.h"
#include "open_files.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"
#include "winacl/winacl.h"
#include "winsetup/protect.h"

namespace quorvane::servercmd {
namespace {

namespace fs = std::filesystem;

std::string Absolute(std::string_view p) {
  std::error_code ec;
  auto abs = fs::absolute(base::PathFromUTF8(p), ec);
  return ec ? std::string(p) : base::UTF8Of(abs.lexically_normal());
}

std::vector<reportWriter> ProtectLayout(const winsetup::Layout& layout, const winsetup::ProtectOptions& options) {
  auto report = std::make_shared<winsetup::ProtectReport>(winsetup::Protect(layout, options));
  return {[report](const logging::Logger& logger) { report->Log(logger); }};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a "file:" URI names (authority empty or localhost), with its
// percent escapes decoded; nullopt for a database in memory.
std::optional<std::string> URIFile(std::string_view uri) {
  std::string_view rest = uri.substr(5);
  std::string_view query;
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); i++) {
    int hi = -1, lo = -1;
    if (rest[i] == '%' && i + 2 < rest.size()) {
      hi = HexDigit(rest[i + 1]);
      lo = HexDigit(rest[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += rest[i];
    }
  }
  for (auto param : base::Split(query.empty() ? "" : query.substr(1), "&")) {
    if (param == "mode=memory") return std::nullopt;
  }
  if (path.empty() || path == ":memory:") return std::nullopt;
  return path;
}

}  // namespace

int removeStaleConfigTemps(std::string_view cfgPath) {
  const fs::path file = base::PathFromUTF8(cfgPath.empty() ? "config.yaml" : cfgPath);
  // The name base::WriteFileAtomic gives its temporary file: "." + name +
  // ".tmp-" and six characters of mkstemp.
  return base::RemoveLeftTemps(file.parent_path(), "." + base::UTF8Of(file.filename()) + ".tmp-", 6);
}

bool databaseExists(std::string_view dsn) {
  std::string file;
  if (dsn.starts_with("file:")) {
    auto named = URIFile(dsn);
    if (!named) return false;
    file = *named;
  } else {
    if (dsn.empty() || dsn == ":memory:") return false;
    file = std::string(dsn);
  }
  std::error_code ec;
  const auto st = fs::status(base::PathFromUTF8(file), ec);
  if (!ec) return true;
  // Only a database that is certainly absent (ENOENT, ENOTDIR) makes a new
  // installation; one that cannot be examined keeps the former default
  // rather than moving an existing server to another address.
  return st.type() != fs::file_type::not_found;
}

installPaths pathsOf(std::string_view cfgPath, const config::Config& cfg) {
  installPaths p;
  p.exe = base::UTF8Of(selfupdate::ProgramPath());
  p.config = Absolute(cfgPath.empty() ? "config.yaml" : cfgPath);
  if (auto db = config::DatabaseFile(cfg.Database.DSN); !db.empty()) p.database = Absolute(db);
  if (!cfg.Server.DataDir.empty()) p.dataDir = Absolute(cfg.Server.DataDir);
  return p;
}

std::vector<reportWriter> protectInstallation(const installPaths& paths, bool service, bool create) {
  const bool privileged = service || winacl::Elevated();
  if (!privileged && !create) return {};
  winsetup::Layout layout{.Exe = service ? paths.exe : "",
                          .Config = paths.config,
                          .Database = paths.database,
                          .DataDir = paths.dataDir};
  return ProtectLayout(layout, {.Fix = privileged, .KeepSelf = !service, .CreateData = create});
}

std::vector<reportWriter> protectProgramDir() {
  const auto& exe = selfupdate::ProgramPath();
  if (exe.empty()) return {};
  return ProtectLayout({.Exe = base::UTF8Of(exe)}, {.Fix = true, .KeepSelf = false, .CreateData = false});
}

void prepareDatabaseFiles(const installPaths& paths) {
  if (paths.database.empty()) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    [[maybe_unused]] auto r = winacl::CreatePrivate(paths.database + suffix);
  }
}

Result<std::shared_ptr<logging::Writer>> openServiceLog(std::string_view dataDir) {
  return logging::OpenServiceLog(dataDir);
}

bool enforceLegacyPasswordChange(config::Config& cfg, const logging::Logger& logger, const config::Environment& env) {
  if (cfg.Auth.LocalAdminMustChange || cfg.Auth.LocalAdminPasswordHash.empty()) return false;
  if (config::AdminPasswordFromEnv(env)) return false;
  auto match = crypto::VerifyPassword(cfg.Auth.LocalAdminPasswordHash, base::Secret(kFormerDefaultPassword));
  if (!match || !*match) return false;
  cfg.Auth.LocalAdminMustChange = true;
  logger.Warn(
      "the local admin still uses the former default password: it signs in on this server itself only, no longer "
      "from the network, and a new one is required at that sign-in",
      {{"user", cfg.Auth.LocalAdminUser}});
  return true;
}

void resolveListenAddr(std::string_view cfgPath, config::Config& cfg, const logging::Logger& logger) {
  if (cfg.Server.HTTPAddrSet) return;
  if (!databaseExists(cfg.Database.DSN)) {
    if (auto w = config::SaveHTTPAddr(cfgPath.empty() ? "config.yaml" : cfgPath, cfg.Server.HTTPAddr); !w) {
      logger.Warn("could not persist the listen address to the config file", {{"error", w.error()}});
    }
    return;
  }
  cfg.Server.HTTPAddr = ":8080";
  logger.Warn(
      "server.http_addr is not set; keeping the former default of existing installations. Set it explicitly (new "
      "default: 127.0.0.1:443)",
      {{"addr", ":8080"}});
}

Result<std::string> resolveAdminHash(const config::Auth& auth) {
  if (!auth.LocalAdminPasswordHash.empty()) return auth.LocalAdminPasswordHash;
  if (auth.LocalAdminPassword.empty()) return std::string();
  auto hash = crypto::HashPassword(base::Secret(auth.LocalAdminPassword));
  if (!hash) return Wrap("hash admin password", std::move(hash).error());
  return hash;
}

adminHashSaverFunc adminHashSaver(std::string_view cfgPath, const config::Environment& env) {
  if (config::AdminPasswordFromEnv(env)) return nullptr;
  return [path = std::string(cfgPath)](std::string_view hash) { return config::SaveLocalAdminHash(path, hash); };
}

Result<serverConfig> loadServer(const Process& proc, std::string_view cfgPathArg, RunMode mode) {
  serverConfig sc;
  sc.interactive = mode == RunMode::Interactive;
  sc.service = mode == RunMode::Service;
  sc.env = proc.Env;
  sc.started = proc.Start;

  // 1. A config.yaml in the working folder is used when no path is given.
  sc.cfgPath = std::string(cfgPathArg);
  std::error_code ec;
  if (sc.cfgPath.empty() && fs::exists(fs::symlink_status("config.yaml", ec))) sc.cfgPath = "config.yaml";

  // 2.-4. Configuration and the paths it gives.
  QV_ASSIGN_OR_RETURN(sc.cfg, config::Load(sc.cfgPath, proc.Env));
  config::ResolveServerPaths(sc.cfgPath, sc.cfg);
  sc.paths = pathsOf(sc.cfgPath, sc.cfg);

  // 5. Protection before anything is written; its reports wait for the logger.
  auto reports = protectInstallation(sc.paths, sc.service, true);

  // 6. The logger of the run mode.
  std::shared_ptr<logging::Writer> writer;
  switch (mode) {
    case RunMode::Interactive:
      sc.logSwitch = std::make_shared<logging::SwitchableWriter>(std::make_shared<logging::FDWriter>(fileno(proc.Out)));
      sc.logBuffer = tui::NewLogBuffer(500);
      writer = std::make_shared<logging::TeeWriter>(std::vector<std::shared_ptr<logging::Writer>>{sc.logSwitch, sc.logBuffer});
      break;
    case RunMode::Service: {
      QV_ASSIGN_OR_RETURN(writer, openServiceLog(sc.cfg.Server.DataDir));
      break;
    }
    case RunMode::Headless:
      writer = std::make_shared<logging::FDWriter>(fileno(proc.Err));
      break;
  }
  sc.logger = logging::New(sc.cfg.Logging.Level, sc.cfg.Logging.Format, writer);
  const logging::Logger& log = *sc.logger;

  // 7.-9.
  log.Info("starting quorvane-server", {{"version", version::Version}, {"config", sc.cfgPath}});
  for (const auto& w : sc.cfg.Warnings) log.Warn(w);
  for (const auto& report : reports) report(log);
  // The main listener and the agent port, each with the framework's cap.
  const openFileLimit files = raiseOpenFileLimit();
  if (!files.Note.empty()) log.Info(files.Note);
  if (std::string w = openFileWarning(files.Soft, openFilesNeeded(2)); !w.empty()) {
    log.Warn(w, {{"soft", files.Soft}, {"hard", files.Hard}});
  }
  // A save of the configuration cut short by a kill leaves its temporary
  // file beside it.
  if (int removed = removeStaleConfigTemps(sc.cfgPath); removed > 0) {
    log.Info("removed unfinished saves of the config file", {{"count", removed}});
  }
  // So does a self-update beside the program.
  if (int removed = base::RemoveUpdateTemps(selfupdate::ProgramPath()); removed > 0) {
    log.Info("removed unfinished self-update files", {{"count", removed}});
  }

  // 10. The master key.
  QV_ASSIGN_OR_RETURN(auto key, config::EnsureMasterKey(sc.cfgPath, sc.cfg));
  if (key.Generated) {
    log.Warn("generated a new master key and stored it in the config file; back it up and keep it safe",
             {{"path", key.Path}});
  }

  // 11.-13. The local administrator.
  sc.adminSetup = prepareLocalAdmin(sc.cfg);
  sc.firstRunPassword = sc.cfg.Auth.LocalAdminMustChange && !sc.cfg.Auth.LocalAdminPasswordHash.empty() &&
                        !config::AdminPasswordFromEnv(proc.Env);
  sc.legacyDefaultPassword = enforceLegacyPasswordChange(sc.cfg, log, proc.Env);

  // 14. The listen address.
  resolveListenAddr(sc.cfgPath, sc.cfg, log);
  // The file the steps above wrote is the one this run saves its settings to.
  if (sc.cfgPath.empty() && fs::exists(fs::symlink_status("config.yaml", ec))) sc.cfgPath = "config.yaml";

  // 15. Again, for the configuration file the steps above may have created.
  for (const auto& report : protectInstallation(sc.paths, sc.service, false)) report(log);
  return sc;
}

}  // namespace quorvane::servercmd
