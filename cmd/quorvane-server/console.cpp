#include "console.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/hostport.h"
#include "base/inet.h"
#include "base/strings.h"
#include "config/writer.h"
#include "hostname/route.h"
#include "netproxy/proxy.h"
#include "service.h"

namespace quorvane::servercmd {
namespace {

constexpr auto kPasswordSaveLimit = std::chrono::seconds(10);

std::optional<base::Time> timeOrNone(base::Time t) {
  if (base::IsZero(t)) return std::nullopt;
  return t;
}

bool renewedHere(const store::Certificate& c) {
  return c.Source == store::kSourceACME || c.Source.empty() || (c.Source == store::kSourceInternal && !c.IsCA);
}

Error listenAddrError(std::string_view addr, const Error& cause) {
  return Error::Wrap("listen address " + base::Quote(addr), cause);
}

}  // namespace

// localAPI

Result<std::vector<tui::Agent>> localAPI::Agents(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto rows, agents_->List(ctx));
  std::vector<tui::Agent> out;
  out.reserve(rows.size());
  for (const auto& a : rows) {
    out.push_back({.ID = a.ID, .Name = a.Name, .Hostname = a.Hostname, .Status = a.Status,
                   .LastSeen = timeOrNone(a.LastSeenAt)});
  }
  return out;
}

Result<std::vector<tui::Certificate>> localAPI::List(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto rows, certs_->List(ctx));
  std::vector<tui::Certificate> out;
  out.reserve(rows.size());
  for (const auto& c : rows) {
    out.push_back({.ID = c.ID,
                   .CommonName = c.CommonName,
                   .SANs = c.SANs,
                   .Status = c.Status,
                   .KeyType = c.KeyType,
                   .Challenge = c.ChallengeType,
                   .AccountEmail = c.AccountEmail,
                   .NotAfter = timeOrNone(c.NotAfter),
                   .LastError = c.LastError,
                   .LastRenewedAt = timeOrNone(c.LastRenewedAt)});
  }
  return out;
}

Result<tui::Overview> localAPI::Overview(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto certs, certs_->CountByStatus(ctx));
  QV_ASSIGN_OR_RETURN(auto agents, agents_->CountByStatus(ctx));
  const auto count = [](const auto& by, std::string_view status) -> std::int64_t {
    auto it = by.find(status);
    return it == by.end() ? 0 : it->second;
  };
  tui::Overview o;
  for (const auto& [status, n] : certs) o.Domains += n;
  for (const auto& [status, n] : agents) o.Agents += n;
  o.DomainsActive = count(certs, "active");
  o.DomainsPending = count(certs, "pending");
  o.DomainsError = count(certs, "error");
  o.AgentsOnline = count(agents, "online");
  o.AgentsOffline = count(agents, "offline");
  return o;
}

Result<void> localAPI::Renew(const base::Context& ctx, std::string_view id) {
  // An unreadable row is left to the store's own rule below.
  if (auto cert = certs_->Get(ctx, id); cert && !renewedHere(*cert)) {
    return Error("this certificate is not renewed by Quorvane (imported, or a CA of the local CA)");
  }
  QV_RETURN_IF_ERROR(certs_->RequestRenew(ctx, id));
  if (sched_ != nullptr) sched_->Wake();
  return Ok();
}

// localServiceManager

Result<void> localServiceManager::Install() { return installService(cfgPath_, *logger_, *runner_); }
Result<void> localServiceManager::Uninstall() {
  return svc::ServerSpec().Uninstall(base::Context::Background(), *runner_);
}
Result<void> localServiceManager::Start() { return svc::ServerSpec().Start(base::Context::Background(), *runner_); }
Result<void> localServiceManager::Stop() { return svc::ServerSpec().Stop(base::Context::Background(), *runner_); }
Result<void> localServiceManager::Restart() {
  return svc::ServerSpec().Restart(base::Context::Background(), *runner_);
}
Result<std::string> localServiceManager::Status() {
  return svc::ServerSpec().Status(base::Context::Background(), *runner_);
}
std::string localServiceManager::Platform() { return svc::Platform(*runner_); }

// localSystem

std::string primaryAddress() {
  auto google = resolvers::Lookup("google");
  if (!google || google->Addrs.empty()) return "";
  auto hp = base::SplitHostPort(google->Addrs.front());
  if (!hp) return "";
  auto local = hostname::RoutedLocalAddress(hp->Host, 80);
  if (!local) return "";
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, local->data(), text, sizeof text) == nullptr) return "";
  return text;
}

localSystem::localSystem(std::string listenAddr, base::Time started, const base::Clock& clock)
    : listenAddr_(std::move(listenAddr)), started_(started), clock_(&clock) {}

Result<tui::SysStats> localSystem::System(const base::Context&) {
  tui::SysStats s;
  s.IP = primaryAddress();
  s.ListenAddr = listenAddr_;
  const base::Time now = clock_->Now();
  if (auto cpu = processCPUSeconds()) {
    base::MutexLock lock(mu_);
    if (lastCPU_) {
      const double wall = std::chrono::duration<double>(now - lastCPU_->second).count();
      const long cpus = onlineCPUs();
      if (wall > 0) {
        s.CPUPercent = (*cpu - lastCPU_->first) / wall * 100.0;
        if (cpus > 0) s.CPUPercent /= static_cast<double>(cpus);
      }
    }
    lastCPU_ = std::pair(*cpu, now);
  }
  s.MemMB = residentMiB();
  s.Tasks = threadCount();
  s.Uptime = now - started_;
  return s;
}

// localListen

std::string localListen::Addr() {
  base::MutexLock lock(mu_);
  return addr_;
}

Result<std::string> localListen::persist(const std::string& addr) {
  QV_RETURN_IF_ERROR(config::SaveHTTPAddr(cfgPath_, addr));
  addr_ = addr;
  return addr;
}

Result<std::string> localListen::Toggle() {
  base::MutexLock lock(mu_);
  auto hp = base::SplitHostPort(addr_);
  if (!hp) return listenAddrError(addr_, hp.error());
  const bool loopback = hp->Host == "127.0.0.1" || hp->Host == "localhost" || hp->Host == "::1";
  return persist(base::JoinHostPort(loopback ? "0.0.0.0" : "127.0.0.1", hp->Port));
}

Result<std::string> localListen::SetPort(int port) {
  if (port < 1 || port > 65535) return Error(fmt::format("port {} is not between 1 and 65535", port));
  base::MutexLock lock(mu_);
  auto hp = base::SplitHostPort(addr_);
  if (!hp) return listenAddrError(addr_, hp.error());
  std::string next = base::JoinHostPort(hp->Host, std::to_string(port));
  if (next == addr_) return next;
  return persist(next);
}

// localDNSConfig

std::vector<resolvers::Preset> localDNSConfig::Presets() {
  auto presets = resolvers::Presets();
  return {presets.begin(), presets.end()};
}

std::vector<resolvers::ProbeResult> localDNSConfig::Probe(const base::Context& ctx,
                                                          const std::vector<std::string>& entries) {
  return resolvers::Probe(ctx, entries);
}

Result<void> localDNSConfig::Save(const std::vector<std::string>& entries) {
  QV_RETURN_IF_ERROR(config::SaveDNSResolvers(cfgPath_, entries));
  {
    base::MutexLock lock(mu_);
    selected_ = entries;
  }
  if (apply_) apply_(resolvers::Normalize(entries));
  return Ok();
}

std::vector<std::string> localDNSConfig::Selected() {
  base::MutexLock lock(mu_);
  return selected_;
}

// localSettings

localSettings::localSettings(options o)
    : cfgPath_(std::move(o.cfgPath)),
      listen_(*o.listen),
      runningAddr_(std::move(o.runningAddr)),
      secret_(*o.secret),
      active_(std::move(o.active)),
      env_(std::move(o.env)),
      testURL_(std::move(o.testURL)),
      proxyURL_(std::move(o.proxyURL)),
      noProxy_(std::move(o.noProxy)) {}

tui::SettingsValues localSettings::Current() {
  base::MutexLock lock(mu_);
  tui::SettingsValues v{
      .HTTPAddr = listen_.Addr(),
      .RunningAddr = runningAddr_,
      .ProxyURL = proxyURL_,
      .NoProxy = noProxy_,
      .HTTPAddrEnv = config::EnvSource("server.http_addr", env_),
      .ProxyURLEnv = config::EnvSource("proxy.url", env_),
      .NoProxyEnv = config::EnvSource("proxy.no_proxy", env_),
      .ActiveProxy = netproxy::InUse(testURL_),
  };
  if (!v.ActiveProxy.empty()) v.ActiveSource = proxySourceLabel(active_, env_);
  return v;
}

Result<void> localSettings::Save(const tui::SettingsUpdate& update) {
  if (config::EnvSource("server.http_addr", env_).empty()) {
    QV_RETURN_IF_ERROR(listen_.SetPort(update.Port));
  }
  base::MutexLock lock(mu_);
  if (config::EnvSource("proxy.url", env_).empty()) {
    QV_ASSIGN_OR_RETURN(netproxy::PasswordSplit split, config::ProxyURLInput(update.ProxyURL));
    {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPasswordSaveLimit);
      auto saved = secret_.Save(ctx, split.Password);
      cancel();
      if (!saved) return Error::Wrap("store the proxy password", saved.error());
    }
    QV_RETURN_IF_ERROR(config::SaveProxyURL(cfgPath_, split.Address));
    proxyURL_ = update.ProxyURL;
  }
  if (config::EnvSource("proxy.no_proxy", env_).empty()) {
    QV_RETURN_IF_ERROR(config::SaveProxyExceptions(cfgPath_, update.NoProxy));
    noProxy_ = update.NoProxy;
  }
  return Ok();
}

tui::ProxyTestResult localSettings::TestProxy(const base::Context& ctx, std::string_view proxy_url,
                                              const std::vector<std::string>& exceptions) {
  return testProxy(ctx, testURL_, proxy_url, exceptions);
}

std::string localSettings::ProxyTestHost() {
  std::string_view rest = testURL_;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto hp = base::SplitHostPort(rest)) return hp->Host;
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

std::string serverWebURL(std::string_view listenAddr, bool tls) {
  auto hp = base::SplitHostPort(listenAddr);
  if (!hp || hp->Port.empty()) return "";
  return std::string(tls ? "https" : "http") + "://localhost:" + hp->Port;
}

bool localSettings::PortInUse(int port) {
  auto hp = base::SplitHostPort(listen_.Addr());
  return portTaken(hp ? hp->Host : "", port);
}

}  // namespace quorvane::servercmd
