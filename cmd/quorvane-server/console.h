#pragma once

// The server's side of the terminal console: the six interfaces the console
// sees the server through. Changes they save go into the config file (or
// the settings table for the proxy password) and take effect at the next
// start; only the resolver list reaches the renewer at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logging/logging.h"
#include "netproxy/discovery.h"
#include "proxy.h"
#include "scheduler/scheduler.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "svc/svc.h"
#include "tui/tui.h"
#include "web/server.h"

namespace quorvane::servercmd {

// Certificates and agents of the store; the scheduler (may be null) is
// woken after a renewal request. Holds no state.
class localAPI final : public tui::API {
 public:
  localAPI(const store::CertificateRepo& certs, const store::AgentRepo& agents, scheduler::Waker* sched)
      : certs_(&certs), agents_(&agents), sched_(sched) {}

  Result<std::vector<tui::Agent>> Agents(const base::Context& ctx) override;
  Result<std::vector<tui::Certificate>> List(const base::Context& ctx) override;
  // Two aggregate statements, whatever the number of rows.
  Result<tui::Overview> Overview(const base::Context& ctx) override;
  // Refuses certificates this server does not renew (imported ones, CA
  // certificates of the local CA); an unknown ID is no error.
  Result<void> Renew(const base::Context& ctx, std::string_view id) override;

 private:
  const store::CertificateRepo* certs_;
  const store::AgentRepo* agents_;
  scheduler::Waker* sched_;
};

// The server's operating-system service.
class localServiceManager final : public tui::ServiceManager {
 public:
  localServiceManager(std::string cfgPath, std::shared_ptr<const logging::Logger> logger,
                      svc::Runner& runner = svc::DefaultRunner())
      : cfgPath_(std::move(cfgPath)), logger_(std::move(logger)), runner_(&runner) {}

  Result<void> Install() override;
  Result<void> Uninstall() override;
  Result<void> Start() override;
  Result<void> Stop() override;
  Result<void> Restart() override;
  Result<std::string> Status() override;
  std::string Platform() override;

 private:
  std::string cfgPath_;
  std::shared_ptr<const logging::Logger> logger_;
  svc::Runner* runner_;
};

// Figures of this process from /proc/self and the machine's primary address.
class localSystem final : public tui::SystemProvider {
 public:
  // started: when the program initialised.
  localSystem(std::string listenAddr, base::Time started, const base::Clock& clock = base::RealClock::Get());

  // Never fails: a figure that cannot be read is empty or 0.
  Result<tui::SysStats> System(const base::Context& ctx) override;

 private:
  std::string listenAddr_;
  base::Time started_;
  const base::Clock* clock_;
  base::Mutex mu_;
  // The previous CPU sample: process CPU time and when it was taken.
  std::optional<std::pair<double, base::Time>> lastCPU_ QV_GUARDED_BY(mu_);
};

// The primary address of this machine, found by a UDP socket "connected" to
// the first address of the "google" resolver preset, which sends nothing;
// empty when there is no route.
std::string primaryAddress();

// server.http_addr as the config file now says it.
class localListen final : public tui::ListenConfig {
 public:
  localListen(std::string cfgPath, std::string addr) : cfgPath_(std::move(cfgPath)), addr_(std::move(addr)) {}

  std::string Addr() override;
  // 127.0.0.1, localhost and ::1 become 0.0.0.0; every other host 127.0.0.1.
  Result<std::string> Toggle() override;
  // Fails with "port N is not between 1 and 65535"; the current port writes nothing.
  Result<std::string> SetPort(int port);

 private:
  Result<std::string> persist(const std::string& addr) QV_REQUIRES(mu_);

  const std::string cfgPath_;
  base::Mutex mu_;
  std::string addr_ QV_GUARDED_BY(mu_);
};

// server.dns_resolvers, for the console and the web layer alike; apply
// hands a saved selection to the renewer at once.
class localDNSConfig final : public tui::DNSConfig, public web::DNSConfig {
 public:
  using applyFunc = std::function<void(const std::vector<std::string>& normalized)>;
  localDNSConfig(std::string cfgPath, applyFunc apply, std::vector<std::string> selected)
      : cfgPath_(std::move(cfgPath)), apply_(std::move(apply)), selected_(std::move(selected)) {}

  std::vector<resolvers::Preset> Presets() override;
  std::vector<resolvers::ProbeResult> Probe(const base::Context& ctx, const std::vector<std::string>& entries) override;
  Result<void> Save(const std::vector<std::string>& entries) override;
  std::vector<std::string> Selected() override;

 private:
  const std::string cfgPath_;
  const applyFunc apply_;
  base::Mutex mu_;
  std::vector<std::string> selected_ QV_GUARDED_BY(mu_);
};

// The console's Settings tab: listen port, proxy URL with its password,
// and exceptions.
class localSettings final : public tui::Settings {
 public:
  struct options {
    std::string cfgPath;
    localListen* listen = nullptr;  // shared with the console's listen switch
    std::string runningAddr;
    const proxySecret* secret = nullptr;
    netproxy::Choice active;  // what applyProxy chose at start
    std::string proxyURL;     // as prepareProxy returned it
    std::vector<std::string> noProxy;
    config::Environment env;  // the environment the process started with
    std::string testURL;      // the page the proxy test fetches
  };
  explicit localSettings(options o);

  tui::SettingsValues Current() override;
  bool PortInUse(int port) override;
  // Not atomic: a port or password saved before a later failure stays.
  Result<void> Save(const tui::SettingsUpdate& update) override;
  tui::ProxyTestResult TestProxy(const base::Context& ctx, std::string_view proxy_url,
                                 const std::vector<std::string>& exceptions) override;
  // The host of the test page, without port or IPv6 brackets.
  std::string ProxyTestHost() override;

 private:
  const std::string cfgPath_;
  localListen& listen_;
  const std::string runningAddr_;
  const proxySecret& secret_;
  const netproxy::Choice active_;
  const config::Environment env_;
  const std::string testURL_;
  base::Mutex mu_;
  std::string proxyURL_ QV_GUARDED_BY(mu_);
  std::vector<std::string> noProxy_ QV_GUARDED_BY(mu_);
};

// The web interface's address as the console shows and opens it: "https"
// when the listener serves it (config::Server::ServesHTTPS), else "http",
// then "://localhost:" and the listen address's port; empty when the
// address has no port.
std::string serverWebURL(std::string_view listenAddr, bool tls);

// Whether nothing can listen on TCP host:port now (the host of addr; all
// interfaces when it has none).
bool portTaken(std::string_view host, int port);

// This process's figures for the console's system view, from the system
// (console_stats_unix.cpp, console_stats_win.cpp): user and system CPU time
// in seconds, resident memory in MiB, its threads (at least 1) and the
// processors online.
std::optional<double> processCPUSeconds();
double residentMiB();
std::int64_t threadCount();
long onlineCPUs();

}  // namespace quorvane::servercmd
