#include "web_cert.h"

#include <system_error>

#include "base/file.h"
#include "config/writer.h"
#include "deploy/material.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "startup.h"

namespace quorvane::servercmd {
namespace {

// The inode too: a file replaced by a rename within the file system's
// timestamp step, with the same size, differs only there.
Result<std::string> stampOf(const std::string& path) {
  QV_ASSIGN_OR_RETURN(base::FileVersion v, base::ReadFileVersion(base::PathFromUTF8(path)));
  return std::to_string(v.ModifiedNS) + "/" + std::to_string(v.Size) + "/" + std::to_string(v.ID) + ";";
}

}  // namespace

Result<std::string> fileStamp(const std::string& certFile, const std::string& keyFile) {
  QV_ASSIGN_OR_RETURN(std::string a, stampOf(certFile));
  QV_ASSIGN_OR_RETURN(std::string b, stampOf(keyFile));
  return a + b;
}

Result<std::unique_ptr<certReloader>> newCertReloader(std::string certFile, std::string keyFile,
                                                      std::shared_ptr<const logging::Logger> logger,
                                                      const base::Clock& clock) {
  QV_ASSIGN_OR_RETURN(std::string stamp, fileStamp(certFile, keyFile));
  QV_ASSIGN_OR_RETURN(auto cert, httpd::Certificate::LoadFiles(base::PathFromUTF8(certFile), base::PathFromUTF8(keyFile)));
  std::unique_ptr<certReloader> r(new certReloader());
  r->certFile_ = std::move(certFile);
  r->keyFile_ = std::move(keyFile);
  r->logger_ = std::move(logger);
  r->clock_ = &clock;
  base::MutexLock lock(r->mu_);
  r->cert_ = std::move(cert);
  r->stamp_ = std::move(stamp);
  r->checkedAt_ = clock.Now();
  return r;
}

certReloader::~certReloader() = default;

std::shared_ptr<const httpd::Certificate> certReloader::GetCertificate() {
  base::MutexLock lock(mu_);
  const base::Time now = clock_->Now();
  if (now - checkedAt_ < checkEvery_) return cert_;
  checkedAt_ = now;
  auto stamp = fileStamp(certFile_, keyFile_);
  if (!stamp || *stamp == stamp_) return cert_;
  auto loaded = httpd::Certificate::LoadFiles(base::PathFromUTF8(certFile_), base::PathFromUTF8(keyFile_));
  if (!loaded) {
    // Typically the key was replaced before its certificate: the next look
    // a minute later tries again.
    logger_->Warn("web UI certificate changed but does not load yet, keeping the previous one",
                  {{"error", loaded.error()}});
    return cert_;
  }
  cert_ = std::move(*loaded);
  stamp_ = std::move(*stamp);
  logger_->Info("web UI certificate reloaded", {{"file", certFile_}});
  return cert_;
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  if (auto r = base::WriteFileAtomic(path, data, base::FileMode::OwnerOnly); !r) {
    return i18n::E("err.deploy.write", base::UTF8Of(path), r.error().Message());
  }
  return Ok();
}

bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec1, ec2;
  auto pa = std::filesystem::absolute(base::PathFromUTF8(a), ec1);
  auto pb = std::filesystem::absolute(base::PathFromUTF8(b), ec2);
  if (ec1 || ec2) return false;
  return pa.lexically_normal() == pb.lexically_normal();
}

deploy::InstallSelfFunc selfInstaller(selfInstallerOptions options) {
  struct state {
    selfInstallerOptions o;
    // Two deployments at once would otherwise interleave key and certificate.
    base::Mutex mu;
  };
  auto st = std::make_shared<state>();
  st->o = std::move(options);
  return [st](std::string_view certPEM, const base::Secret& keyPEM,
              std::string_view chainPEM) -> Result<std::vector<i18n::Msg>> {
    const selfInstallerOptions& o = st->o;
    if (certPEM.empty() || keyPEM.View().empty()) return i18n::E("err.self.no_material");
    base::MutexLock lock(st->mu);
    const std::filesystem::path dir = base::PathFromUTF8(o.dataDir) / "tls";
    if (auto r = base::MkdirOwnerOnly(dir); !r) {
      return i18n::E("err.self.create_dir", base::UTF8Of(dir), r.error().Message());
    }
    const std::filesystem::path cert_file = dir / "server.crt", key_file = dir / "server.key";
    const std::string certPath = base::UTF8Of(cert_file), keyPath = base::UTF8Of(key_file);
    QV_RETURN_IF_ERROR(writeFileAtomic(key_file, keyPEM.View()));
    // With its intermediates, so clients that lack them still verify.
    QV_RETURN_IF_ERROR(writeFileAtomic(cert_file, deploy::fullchainPEM(certPEM, chainPEM)));
    if (samePath(o.tlsCert, certPath) && samePath(o.tlsKey, keyPath)) {
      return std::vector<i18n::Msg>{i18n::M("msg.self.reload", certPath)};
    }
    const std::string cfg = o.cfgPath.empty() ? "config.yaml" : o.cfgPath;
    if (auto r = config::SaveTLS(cfg, certPath, keyPath); !r) {
      return i18n::E("err.self.set_tls", r.error().Message());
    }
    if (o.restart) {
      o.logger->Info(
          "HTTPS certificate installed and configured; the service restarts in a moment to switch to HTTPS",
          {{"cert", certPath}});
      if (o.tasks != nullptr) {
        o.tasks->Go([restart = o.restart, ctx = o.ctx, clock = o.clock] {
          if (base::Sleep(ctx, *clock, std::chrono::seconds(5))) restart();
        });
      }
      return std::vector<i18n::Msg>{i18n::M("msg.self.restarting", certPath)};
    }
    o.logger->Warn("HTTPS certificate installed and configured; restart quorvane-server to switch the web UI to HTTPS",
                   {{"cert", certPath}});
    return std::vector<i18n::Msg>{i18n::M("msg.self.restart_needed", certPath)};
  };
}

}  // namespace quorvane::servercmd
