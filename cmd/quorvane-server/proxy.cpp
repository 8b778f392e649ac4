#include "proxy.h"

#include "base/base64.h"
#include "base/duration.h"
#include "base/strings.h"
#include "config/writer.h"
#include "netdiag/netdiag.h"
#include "netproxy/proxy.h"

namespace quorvane::servercmd {
namespace {

constexpr std::string_view kProxyPasswordKey = "proxy_password";

// The host of an absolute URL, without user, port or brackets.
std::string urlHost(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

const std::string& proxyTestURL() {
  static const std::string url = QV_PROXY_TEST_URL;
  return url;
}

Result<base::Secret> proxySecret::Load(const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto stored, settings_->Get(ctx, kProxyPasswordKey));
  if (!stored || stored->empty()) return base::Secret();
  auto sealed = base::DecodeBase64(*stored);
  if (!sealed) return Error::Wrap("decode stored proxy password", sealed.error());
  auto opened = cipher_->Decrypt(*sealed);
  if (!opened) return Error::Wrap("decrypt stored proxy password", opened.error());
  return std::move(*opened);
}

Result<void> proxySecret::Save(const base::Context& ctx, const base::Secret& password) const {
  if (password.View().empty()) return settings_->Set(ctx, kProxyPasswordKey, "");
  QV_ASSIGN_OR_RETURN(std::string sealed, cipher_->Encrypt(password.View()));
  return settings_->Set(ctx, kProxyPasswordKey, base::EncodeBase64(sealed));
}

preparedProxy prepareProxy(const base::Context& ctx, std::string_view cfgPath, std::string_view url,
                           const std::vector<std::string>& exceptions, const proxySecret& secret,
                           const logging::Logger& logger, const config::Environment& env) {
  // 1.-2. A password written into the file moves into the settings table.
  std::string fileURL;
  if (auto read = config::FileProxyURL(cfgPath); read) {
    fileURL = std::move(*read);
  } else {
    logger.Warn("could not read proxy.url from the config file", {{"error", read.error()}});
  }
  netproxy::PasswordSplit split = netproxy::SplitPassword(fileURL);
  if (!split.Password.View().empty()) {
    if (auto saved = secret.Save(ctx, split.Password); !saved) {
      logger.Error("could not store the proxy password in the database; it stays in the config file",
                   {{"error", saved.error()}});
    } else if (auto written = config::SaveProxyURL(cfgPath, split.Address); !written) {
      logger.Error("stored the proxy password in the database but could not remove it from the config file",
                   {{"path", std::string(cfgPath)}});
    } else {
      logger.Info("moved the proxy password from the config file into the database (encrypted)",
                  {{"path", std::string(cfgPath)}, {"proxy", netproxy::Mask(split.Address)}});
    }
  }

  // 3. A stored password completes a configured URL from the file.
  preparedProxy out{.URL = std::string(base::TrimSpace(url)), .Exceptions = exceptions};
  const bool fromEnv = !config::EnvSource("proxy.url", env).empty();
  if (!fromEnv && !out.URL.empty() && netproxy::SplitPassword(out.URL).Password.View().empty()) {
    if (auto stored = secret.Load(ctx); !stored) {
      logger.Error("could not read the proxy password from the database; the proxy is used without it",
                   {{"error", stored.error()}});
    } else {
      out.URL = netproxy::WithPassword(out.URL, stored->View());
    }
  }
  return out;
}

std::string proxySourceLabel(const netproxy::Choice& choice, const config::Environment& env) {
  if (choice.Source == netproxy::kSourceConfig) {
    if (std::string var = config::EnvSource("proxy.url", env); !var.empty()) return var;
  }
  return choice.Source;
}

netproxy::Choice applyProxy(std::string_view url, const std::vector<std::string>& exceptions,
                            const logging::Logger& logger, const config::Environment& env) {
  netproxy::Choice choice = netproxy::Resolve(url, exceptions);
  if (choice.Source.empty()) return {};
  const std::string label = proxySourceLabel(choice, env);
  if (choice.BypassAll) {
    logger.Info("the system proxy is bypassed for all hosts; internet connections go out directly",
                {{"source", label}});
    return choice;
  }
  // The environment the process started with names this proxy already.
  if (choice.Source == netproxy::kSourceEnvironment) {
    logger.Info("internet connections use a proxy", {{"source", label}, {"proxy", netproxy::Redact(choice.URL)}});
    return choice;
  }
  auto applied = netproxy::Apply(choice.URL, choice.Exceptions);
  if (!applied) {
    logger.Error("proxy not applied; internet connections go out directly",
                 {{"source", label}, {"error", applied.error()}});
    return {};
  }
  logger.Info("internet connections use a proxy",
              {{"source", label}, {"proxy", applied->Proxy}, {"no_proxy", applied->NoProxy}});
  return choice;
}

proxyProbe probeProxy(const base::Context& ctx, std::string_view testURL, std::string_view proxyURL,
                      const std::vector<std::string>& exceptions, const base::Clock& clock) {
  proxyProbe out;
  if (!base::TrimSpace(proxyURL).empty()) {
    out.Via = netproxy::Redact(proxyURL);
  } else if (netproxy::Choice fallback = netproxy::Default(); !fallback.URL.empty() && !fallback.BypassAll) {
    if (std::string redacted = netproxy::Redact(fallback.URL); !redacted.empty()) {
      out.Via = redacted + " (" + fallback.Source + ")";
    }
  }
  const base::Time start = clock.Now();
  auto checked = netproxy::Check(ctx, testURL, proxyURL, exceptions);
  out.Took = clock.Now() - start;
  if (!checked) {
    out.Problem = netproxy::StatusOf(checked.error()) ? "http" : netdiag::ProblemOf(checked.error());
    out.Err = std::move(checked).error();
  }
  return out;
}

tui::ProxyTestResult testProxy(const base::Context& ctx, std::string_view testURL, std::string_view proxyURL,
                               const std::vector<std::string>& exceptions, const base::Clock& clock) {
  return describeProbe(probeProxy(ctx, testURL, proxyURL, exceptions, clock), testURL);
}

tui::ProxyTestResult describeProbe(const proxyProbe& probe, std::string_view testURL) {
  const std::string label = probe.Via.empty() ? "a direct connection" : probe.Via;
  const std::string host = urlHost(testURL);
  if (probe.Err) {
    return tui::ProxyTestResult{.OK = false,
                                .Detail = probe.Err->Message() + " (via " + label + ")",
                                .Problem = probe.Problem,
                                .Hint = netdiag::HintFor(probe.Problem, host)};
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(probe.Took);
  return tui::ProxyTestResult{.OK = true, .Detail = host + " answered in " + base::FormatDuration(took) + " via " + label};
}

}  // namespace quorvane::servercmd
