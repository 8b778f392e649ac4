#pragma once

// Start-up of a server run: configuration, installation paths and their
// protection, the logger of the run mode, the master key, the local
// administrator and the listen address.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "server_process.h"
#include "tui/log_buffer.h"

namespace quorvane::servercmd {

// How a server run talks to its operator.
enum class RunMode : int {
  Headless = 0,     // logs on standard error, no console
  Interactive = 1,  // the terminal console; logs on standard output and in a 500-line buffer
  Service = 2,      // under the service manager; logs into service.log in the data folder
};

// The four absolute paths of the installation; empty where unknown.
struct installPaths {
  std::string exe;       // the running program file
  std::string config;    // the configuration file, "config.yaml" in the working folder by default
  std::string database;  // the database file, only when database.dsn names a plain file
  std::string dataDir;   // server.data_dir
};

// Everything a server run is started with.
struct serverConfig {
  config::Config cfg;
  // The configuration file as given, or "config.yaml" when that exists in
  // the working folder or the start wrote it; empty only when no file could
  // be written (later writes then create "config.yaml").
  std::string cfgPath;
  bool interactive = false;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<logging::SwitchableWriter> logSwitch;  // interactive only
  std::shared_ptr<tui::LogBuffer> logBuffer;             // interactive only
  bool firstRunPassword = false;
  bool legacyDefaultPassword = false;
  bool adminSetup = false;
  std::function<void()> restart;  // set by the service mode
  bool service = false;
  installPaths paths;
  // The environment the run started with.
  config::Environment env;
  // When the process started.
  base::Time started{};
};

// Prepares a run: see the order of steps in startup.cpp. Fails with the
// configuration's load errors, the service log's, the master key's and
// those of the local administrator's set-up.
Result<serverConfig> loadServer(const Process& proc, std::string_view cfgPath, RunMode mode);

installPaths pathsOf(std::string_view cfgPath, const config::Config& cfg);

// Writes one protection report to a logger.
using reportWriter = std::function<void(const logging::Logger&)>;

// Checks (and when privileged repairs) the installation's files; creates a
// missing data folder with create. Empty when an unprivileged run has
// nothing to create.
std::vector<reportWriter> protectInstallation(const installPaths& paths, bool service, bool create);
// The same for the program folder alone; empty when the program's path is unknown.
std::vector<reportWriter> protectProgramDir();

// Creates the database file and its "-wal" and "-shm" files owner-only
// when missing; failures are ignored (opening the database reports them).
void prepareDatabaseFiles(const installPaths& paths);

// Opens "service.log" in dataDir (or ".") for appending, creating the
// folder 0700 and the file 0600 when missing.
Result<std::shared_ptr<logging::Writer>> openServiceLog(std::string_view dataDir);

// Whether the administrator still has the former default password; if so
// the change is forced (in memory only) and a warning logged.
bool enforceLegacyPasswordChange(config::Config& cfg, const logging::Logger& logger, const config::Environment& env);

// Settles server.http_addr when neither the file nor the environment set
// it: a new installation writes the default into the file, an existing one
// keeps ":8080" for this run.
void resolveListenAddr(std::string_view cfgPath, config::Config& cfg, const logging::Logger& logger);

// The administrator's password hash for the web layer: the stored hash, a
// hash of the plain password, or empty text.
Result<std::string> resolveAdminHash(const config::Auth& auth);

// Stores a new administrator hash in the configuration file; empty when the
// environment owns the password.
using adminHashSaverFunc = std::function<Result<void>(std::string_view hash)>;
adminHashSaverFunc adminHashSaver(std::string_view cfgPath, const config::Environment& env);

// Removes the temporary files an unfinished save of the configuration file
// (cfgPath, or "config.yaml" when empty) left in its folder; returns how many.
int removeStaleConfigTemps(std::string_view cfgPath);

// Whether the database that dsn names exists already. Only a database in
// memory counts as missing for sure; a path that cannot be examined for
// another reason than its absence counts as existing.
bool databaseExists(std::string_view dsn);

// The former default password, recognised only to force its change.
inline constexpr std::string_view kFormerDefaultPassword = "kelmotra";

}  // namespace quorvane::servercmd
