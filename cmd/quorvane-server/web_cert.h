#pragma once

// The web interface's certificate: the reloader that lets the main listener
// pick up changed files, and the installer behind the "self" target.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "deploy/self_deployer.h"
#include "httpd/tls.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::servercmd {

struct serverConfig;

// Serves the pair of files named in the configuration and looks at them at
// most once a minute; a pair that does not load keeps the previous one.
class certReloader {
 public:
  ~certReloader();
  certReloader(const certReloader&) = delete;
  certReloader& operator=(const certReloader&) = delete;

  // The certificate to present on this handshake; never null.
  std::shared_ptr<const httpd::Certificate> GetCertificate();

 private:
  friend Result<std::unique_ptr<certReloader>> newCertReloader(std::string certFile, std::string keyFile,
                                                               std::shared_ptr<const logging::Logger> logger,
                                                               const base::Clock& clock);
  certReloader() = default;

  std::string certFile_;
  std::string keyFile_;
  std::shared_ptr<const logging::Logger> logger_;
  const base::Clock* clock_ = nullptr;
  base::Duration checkEvery_ = std::chrono::seconds(60);
  base::Mutex mu_;
  std::shared_ptr<const httpd::Certificate> cert_ QV_GUARDED_BY(mu_);
  std::string stamp_ QV_GUARDED_BY(mu_);
  base::Time checkedAt_ QV_GUARDED_BY(mu_);
};

// Loads the pair; fails when a file is missing or the pair does not load.
Result<std::unique_ptr<certReloader>> newCertReloader(std::string certFile, std::string keyFile,
                                                      std::shared_ptr<const logging::Logger> logger,
                                                      const base::Clock& clock = base::RealClock::Get());

// Modification times and sizes of both files: changes when either changes.
Result<std::string> fileStamp(const std::string& certFile, const std::string& keyFile);

// The install function of the "self" target: writes tls/server.crt and
// tls/server.key into the data folder and, when the configuration does not
// name them yet, names them there and restarts the service (5 s later, on
// restartTimer) or asks for a restart.
struct selfInstallerOptions {
  std::string cfgPath;
  std::function<void()> restart;
  std::string dataDir;
  std::string tlsCert;
  std::string tlsKey;
  std::shared_ptr<const logging::Logger> logger;
  // The delayed restart runs in tasks and is dropped when ctx ends first.
  base::TaskGroup* tasks = nullptr;
  base::Context ctx = base::Context::Background();
  const base::Clock* clock = &base::RealClock::Get();
};
deploy::InstallSelfFunc selfInstaller(selfInstallerOptions options);

// Writes path + ".tmp" owner-only and renames it over path (err.deploy.write).
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data);
// Both paths made absolute and clean are byte-equal; false when either is
// empty or cannot be made absolute.
bool samePath(std::string_view a, std::string_view b);

}  // namespace quorvane::servercmd
