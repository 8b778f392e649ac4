// The agent's state, its poll cycle and what a tick does with the answer.
#include "agent.h"

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "deploy/deployer.h"
#include "version/version.h"

namespace quorvane::agentcmd {

agent::agent(config::Agent c, std::shared_ptr<logging::Logger> l, const base::Clock& clk, hostFacts f)
    : cfg(std::move(c)),
      logger(std::move(l)),
      registry(std::make_shared<const deploy::Registry>(deploy::DefaultRegistry())),
      clock(clk),
      facts(std::move(f)) {
  version = version::Version;
}

agent::~agent() { tasks.Wait(); }

std::vector<std::string> localTypes() { return deploy::DefaultRegistry().LocalTypes(); }

base::Duration scanInterval(std::string_view text) {
  const std::string word = base::ToLowerASCII(base::TrimSpace(text));
  if (word.empty()) return kDefaultScanInterval;
  if (word == "0" || word == "off" || word == "false" || word == "no") return base::Duration{0};
  // Read as written: blanks or capitals make it unreadable.
  auto d = base::ParseDuration(text);
  if (!d || d->count() < 0) return kDefaultScanInterval;
  if (d->count() == 0) return base::Duration{0};
  if (*d < kMinScanInterval) return kMinScanInterval;
  return *d;
}

std::unique_ptr<agent> newAgent(const config::Agent& cfg, std::shared_ptr<logging::Logger> logger,
                                const base::Clock& clock, hostFacts facts) {
  auto a = std::make_unique<agent>(cfg, std::move(logger), clock, std::move(facts));
  a->hostname = a->facts.FQDN ? a->facts.FQDN() : std::string();
  a->caps = localTypes();
  a->caps.push_back("http01-webroot");
  a->caps.push_back("scan");
  // The enrolment's client: pinned to the stored agent CA, no client certificate.
  std::string ca_pem;
  if (auto ident = a->loadIdentity()) ca_pem = ident->CAPEM;
  auto first = std::make_shared<serverHTTPClient>();
  first->TLS = a->serverTLS(ca_pem);
  a->setClient(std::move(first));
  return a;
}

std::string idleReason(const config::Agent& cfg, bool has_identity) {
  if (cfg.ServerURL.empty()) return "no server_url configured";
  if (!has_identity && cfg.EnrollToken.empty()) return "not enrolled yet and no enroll_token configured";
  if (base::ToLowerASCII(cfg.ServerURL).starts_with("http://")) return "server_url uses plain http://; agents need HTTPS";
  return "";
}

base::Duration pollInterval(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d || d->count() <= 0) return kDefaultPollInterval;
  return *d;
}

std::optional<base::HostPort> urlHostPort(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    return base::HostPort{std::string(authority.substr(1, close - 1)), std::string(after.empty() ? after : after.substr(1))};
  }
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return base::HostPort{std::string(authority), ""};
  if (authority.find(':') != colon) return std::nullopt;
  return base::HostPort{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

std::string urlHost(std::string_view url) {
  auto hp = urlHostPort(url);
  return hp ? hp->Host : std::string();
}

void agent::noteCertExpiry(const agentIdentity& ident) {
  if (ident.CertPEM.empty()) {
    certExpiry = base::Time{};
    return;
  }
  auto expiry = certExpiryOf(ident.CertPEM);
  if (!expiry) {
    logger->Error("cannot read the client certificate expiry; automatic renewal is off", {{"error", expiry.error()}});
    return;
  }
  certExpiry = *expiry;
  logger->Info("client certificate in use", {{"valid_until", base::FormatRFC3339(certExpiry)}});
}

void agent::restartNow() {
  if (!restart) {
    logger->Warn("the server asked for a restart, but the agent does not run as a service; ignored");
    return;
  }
  logger->Info("restarting on the server's request");
  if (auto r = restart(); !r) logger->Error("restart failed", {{"error", r.error()}});
}

void agent::tick(const base::Context& ctx) {
  if (removing.load()) return;
  // A failed re-enrolment left no identity: a heartbeat without an ID is
  // never answered "unknown agent", so enrolling is tried here instead.
  std::error_code ec;
  if (agentID().empty() && std::filesystem::exists(markerPath(), ec)) {
    (void)enrollAgain(ctx);
    return;
  }
  if (auto r = ensureCertificate(ctx); !r) {
    logger->Error("client certificate renewal failed",
                  {{"error", r.error()}, {"expires_at", base::FormatRFC3339(certExpiry)}});
  }
  auto beat = heartbeat(ctx);
  if (!beat) {
    // Cut short by the agent's own stop: nothing failed.
    if (ctx.Done()) return;
    if (reenrollIfReinstalled(ctx, beat.error())) return;
    logger->Error("heartbeat failed", {{"error", beat.error()}});
    return;
  }
  std::filesystem::remove(markerPath(), ec);
  const agentCommands& cmds = *beat;
  if (cmds.Remove) {
    removeNow(ctx);
    return;
  }
  if (cmds.Update) {
    updateNow(ctx);
    return;
  }
  if (cmds.Restart) {
    restartNow();
    return;
  }
  base::Time now = clock.Now();
  if (cmds.Scan || (scanInterval.count() > 0 && now - lastScan >= scanInterval)) {
    lastScan = now;
    tasks.Go([this, ctx] { scan(ctx); });
  }
  if (auto r = processTasks(ctx); !r) logger->Error("process tasks failed", {{"error", r.error()}});
}

}  // namespace quorvane::agentcmd
