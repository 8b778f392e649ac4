#include "config/config.h"

#include <filesystem>
#include <system_error>

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/keys_internal.h"
#include "config/update_parsers.h"
#include "i18n/message.h"
#include "netproxy/proxy.h"
#include "resolvers/resolvers.h"

namespace quorvane::config {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultDeployRetryInterval = minutes(5);
constexpr nanoseconds kDefaultDeployRetryMaxInterval = std::chrono::hours(6);
constexpr nanoseconds kMinDeployRetryInterval = minutes(1);
constexpr nanoseconds kMinUpdateInterval = minutes(10);

std::filesystem::path Cleaned(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();  // "data/" is "data"
  return n;
}

bool Examinable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

void ResolvePath(std::string_view key, std::string& value, const std::filesystem::path& base,
                 std::vector<std::string>& warnings) {
  if (value.empty()) return;
  const std::filesystem::path v = base::PathFromUTF8(value);
  if (v.is_absolute()) return;
  std::error_code ec;
  auto under_wd = std::filesystem::absolute(v, ec);
  if (ec) return;
  under_wd = Cleaned(under_wd);
  auto candidate = Cleaned(base / v);
  if (candidate == under_wd) return;
  if (Examinable(candidate) || !Examinable(under_wd)) {
    value = base::UTF8Of(candidate);
    return;
  }
  warnings.push_back(std::string(key) + " " + base::Quote(value) + " is resolved relative to the working directory (" +
                     base::UTF8Of(under_wd) +
                     ") because it exists there; relative paths now resolve against the config file directory (" +
                     base::UTF8Of(base) + "), so move it there or set an absolute path");
  value = base::UTF8Of(under_wd);
}

}  // namespace

Result<config::DeployRetry> Server::DeployRetry() const {
  config::DeployRetry out{.Interval = kDefaultDeployRetryInterval,
                          .MaxInterval = kDefaultDeployRetryMaxInterval,
                          .Retries = DeployRetries};
  if (!DeployRetryInterval.empty()) {
    auto d = base::ParseDuration(DeployRetryInterval);
    if (!d || *d < nanoseconds(0) || (*d > nanoseconds(0) && *d < kMinDeployRetryInterval)) {
      return i18n::E("err.cfg.deploy_retry_interval", DeployRetryInterval);
    }
    out.Interval = *d;
  }
  if (!DeployRetryMaxInterval.empty()) {
    auto d = base::ParseDuration(DeployRetryMaxInterval);
    if (!d || *d < kMinDeployRetryInterval) return i18n::E("err.cfg.deploy_retry_max_interval", DeployRetryMaxInterval);
    out.MaxInterval = *d;
  }
  out.MaxInterval = std::max(out.MaxInterval, out.Interval);
  if (DeployRetries < 0) return i18n::E("err.cfg.deploy_retries", std::to_string(DeployRetries));
  return out;
}

std::chrono::nanoseconds Agent::AutoUpdateDelay() const {
  if (AutoUpdateAfter.empty() || AutoUpdateAfter == "0") return nanoseconds(0);
  auto d = base::ParseDuration(AutoUpdateAfter);
  if (!d || *d < nanoseconds(0)) return nanoseconds(0);
  return *d;
}

Result<void> validate(const Config& cfg) {
  const auto& driver = cfg.Database.Driver;
  if (!driver.empty() && !base::EqualFoldASCII(driver, "sqlite")) return i18n::E("err.cfg.db_driver", driver);
  if (cfg.Database.DSN.empty()) return i18n::E("err.cfg.db_dsn");
  if (cfg.Agent.MaxParallel < 0) return i18n::E("err.cfg.max_parallel");
  const auto& renew = cfg.Server.RenewInterval;
  if (!renew.empty()) {
    if (auto d = base::ParseDuration(renew); !d) return i18n::Wrap(d.error(), "err.cfg.renew_interval", renew);
  }
  if (auto r = cfg.Server.DeployRetry(); !r) return r.error();
  for (const auto& entry : cfg.Server.DNSResolvers) {
    if (resolvers::Normalize({entry}).empty()) return i18n::E("err.cfg.dns_resolver", entry);
  }
  if (auto port = cfg.Server.ChallengePort(); !port) return port.error();
  if (auto ttl = cfg.Auth.SessionLifetime(); !ttl) return ttl.error();
  if (auto m = ParseMode(cfg.Update.Mode); !m) return m.error();
  const auto& interval = cfg.Update.Interval;
  if (!interval.empty()) {
    auto d = base::ParseDuration(interval);
    if (!d || *d < kMinUpdateInterval) return i18n::E("err.cfg.update_interval", interval);
  }
  if (auto w = ParseWindow(cfg.Update.Window); !w) return w.error();
  if (auto r = netproxy::Validate(cfg.Proxy.URL); !r) return i18n::Wrap(r.error(), "err.cfg.proxy_url");
  if (auto r = netproxy::ValidateExceptions(cfg.Proxy.NoProxy); !r) return i18n::Wrap(r.error(), "err.cfg.no_proxy");
  return Ok();
}

Result<Config> Load(std::string_view path, const Environment& env) {
  if (path.empty()) return loadText(path, std::nullopt, env);
  auto text = base::ReadFile(base::PathFromUTF8(path));
  if (!text) return Wrap("read config " + base::Quote(path), text.error());
  return loadText(path, *text, env);
}

Result<Config> loadText(std::string_view path, const std::optional<std::string>& text, const Environment& env) {
  Config cfg = Default();
  if (text) {
    if (auto r = DecodeYAML(*text, cfg); !r) return Wrap("parse config " + base::Quote(path), r.error());
    cfg.Server.HTTPAddrSet = httpAddrInFile(*text);
  }
  for (auto& w : applyEnvOverrides(cfg, env)) cfg.Warnings.push_back(std::move(w));

  if (!cfg.Server.UpdateFeedURL.empty()) {
    cfg.Warnings.emplace_back("server.update_feed_url is no longer used: updates always come from the dorvik feed");
  }
  if (!cfg.Update.FeedURL.empty()) {
    cfg.Warnings.emplace_back("update.feed_url is no longer used: updates always come from the dorvik feed");
  }
  auto& ldap = cfg.Auth.LDAP;
  if (!ldap.OperatorGroup.empty()) {
    cfg.Warnings.emplace_back(
        "auth.ldap.operator_group is no longer used: directory accounts are admins (admin_group) or viewers "
        "(viewer_group, default_role); its members now get the role of the other accounts");
    ldap.OperatorGroup.clear();
  }
  if (!ldap.DefaultRole.empty() && ldap.DefaultRole != "viewer" && ldap.DefaultRole != "none") {
    cfg.Warnings.push_back("auth.ldap.default_role " + base::Quote(ldap.DefaultRole) +
                           " is no longer supported; viewer applies (or none for no access)");
    ldap.DefaultRole = "viewer";
  }
  QV_RETURN_IF_ERROR(validate(cfg));
  return cfg;
}

bool isFileDSN(std::string_view dsn) {
  return !dsn.empty() && !dsn.starts_with("file:") && dsn.find(":memory:") == std::string_view::npos &&
         dsn.find('?') == std::string_view::npos;
}

std::string DatabaseFile(std::string_view dsn) { return isFileDSN(dsn) ? std::string(dsn) : ""; }

void ResolveServerPaths(std::string_view config_path, Config& cfg) {
  if (config_path.empty()) return;
  std::error_code ec;
  auto abs = std::filesystem::absolute(base::PathFromUTF8(config_path), ec);
  if (ec) return;
  auto base = Cleaned(abs).parent_path();
  if (isFileDSN(cfg.Database.DSN)) ResolvePath("database.dsn", cfg.Database.DSN, base, cfg.Warnings);
  ResolvePath("server.data_dir", cfg.Server.DataDir, base, cfg.Warnings);
  ResolvePath("server.tls_cert", cfg.Server.TLSCert, base, cfg.Warnings);
  ResolvePath("server.tls_key", cfg.Server.TLSKey, base, cfg.Warnings);
}

Result<std::string> FileProxyURL(std::string_view path) {
  if (path.empty()) return std::string();
  std::error_code ec;
  auto st = std::filesystem::status(base::PathFromUTF8(path), ec);
  if (st.type() == std::filesystem::file_type::not_found) return std::string();
  QV_ASSIGN_OR_RETURN(auto text, base::ReadFile(base::PathFromUTF8(path)));
  QV_ASSIGN_OR_RETURN(auto url, textInFile(text, "proxy.url"));
  return std::string(base::TrimSpace(url));
}

}  // namespace quorvane::config
