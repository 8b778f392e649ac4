#pragma once

// The revocation-list service of the local CA: publishes each CA's current
// revocation list and certificate over plain HTTP, re-signs the lists before
// they run out, and raises alerts when they cannot be served or signed.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "httpd/handler.h"
#include "httpd/server.h"

namespace quorvane::logging {
class Logger;
}
namespace quorvane::localca {
class Issuer;
}
namespace quorvane::store {
class LocalCARepo;
class SettingsRepo;
struct LocalCA;
}  // namespace quorvane::store
namespace quorvane::httpd {
class Router;
}

namespace quorvane::crlserver {

inline constexpr int kDefaultPort = 80;

// The operator's choice, kept in the settings table.
struct Settings {
  bool Enabled = false;
  // "http://host" or "http://host:port"; empty while none was given.
  std::string BaseURL;
  int Port = kDefaultPort;

  bool operator==(const Settings&) const = default;
};

// Opens port in the host firewall when open is true, removes the opening
// when false.
using Firewall = std::function<Result<void>(const base::Context& ctx, int port, bool open)>;
// Receives the service's alerts.
using NotifyFunc = std::function<void(const base::Context& ctx, std::string_view subject, std::string_view detail)>;
// Binds options.Addr (":" and the port: every interface) and serves.
using ListenFunc = std::function<Result<std::unique_ptr<httpd::Server>>(httpd::ServerOptions options)>;

// The shared HTTP-01 challenge listener, as this service mounts it.
class Challenges {
 public:
  virtual ~Challenges() = default;
  // Answers requests under "/.well-known/acme-challenge/"; valid as long as
  // the object.
  virtual httpd::Handler Handler() const = 0;
  // The challenge port, in decimal.
  virtual std::string Port() const = 0;
};

// Everything may be absent. Pointed-to objects must outlive the service.
struct Options {
  const store::LocalCARepo* CAs = nullptr;
  localca::Issuer* Issuer = nullptr;
  const store::SettingsRepo* Settings = nullptr;
  crlserver::Firewall Firewall;
  const crlserver::Challenges* Challenges = nullptr;
  // Absent: everything is discarded.
  std::shared_ptr<const logging::Logger> Logger;
  NotifyFunc Notify;
  // Absent: httpd::Server::Listen.
  ListenFunc Listen;
  // Absent: the system's clock.
  const base::Clock* Clock = nullptr;
  // Zero: the self-check's own limit of 10 s. Tests on a loaded machine
  // lengthen it where they judge answers rather than time.
  std::chrono::nanoseconds CheckTimeoutForTest{0};
};

// One reachability self-check.
struct CheckResult {
  base::Time At;
  // Empty when no request was made.
  std::string URL;
  // 0 when there was no answer.
  int Status = 0;
  // Bytes of the body read, at most kCheckMaxBytes.
  std::size_t Size = 0;
  // None exactly when the answer was 200 with a readable revocation list.
  std::optional<Error> Err;
};

inline constexpr std::size_t kCheckMaxBytes = 16u << 20;

struct ServiceStatus {
  crlserver::Settings Settings;
  bool Listening = false;
  // Why the last attempt to listen failed (err.crl.listen).
  std::optional<Error> ListenErr;
  // Whether a firewall function is configured.
  bool FirewallManaged = false;
  std::optional<Error> FirewallErr;
  // The last check; none before the first.
  std::optional<CheckResult> Check;
};

// The validation of Save: "http://" and the host in lower case, with ":"
// and the port only when port is not 80. err.crl.url_required,
// err.crl.url_invalid (naming the trimmed address), err.crl.port_mismatch.
Result<std::string> NormalizeURL(std::string_view base_url, int port);

// Thread-safe. Request handlers only read the store and never take the
// service's lock; other operations hold it for short reads and writes and
// while the port is opened, never while they call the firewall, the issuer
// or the notify function.
class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the settings, applies them and starts the hourly refresh, which
  // runs once at once and takes the listener down when ctx ends. A settings
  // read error is returned before anything starts.
  Result<void> Start(const base::Context& ctx);

  crlserver::Settings Settings() const;
  // Validates (err.crl.port_invalid and the errors of NormalizeURL), stores
  // and applies the settings and runs one Refresh. Listener and firewall
  // problems do not fail it; they show in Status.
  Result<void> Save(const base::Context& ctx, crlserver::Settings settings);

  // "http://" and this computer's fully qualified name in lower case; empty
  // when it has none.
  std::string Suggestion() const;
  // The base URL while the service is on, else empty text.
  std::string IssueBaseURL() const;
  // Whether the listener is up on exactly this port (decimal text).
  bool Serves(std::string_view port) const;
  ServiceStatus Status() const;

  // One pass: a new attempt to listen, due lists signed, alerts raised or
  // cleared. Does nothing while the service is off.
  void Refresh(const base::Context& ctx);
  // The listener's router; valid as long as the service.
  httpd::Handler Handler() const;
  // Fetches the first published list over HTTP; the result also becomes the
  // last check.
  CheckResult Check(const base::Context& ctx);

 private:
  friend std::unique_ptr<Service> New(Options options);
  explicit Service(Options options);

  Result<crlserver::Settings> load(const base::Context& ctx) const;
  void apply(const base::Context& ctx);
  void listen();
  void stop();
  void alert(const base::Context& ctx, const std::string& key, std::string_view subject, std::string_view detail);
  void resolved(const std::string& key);
  void refreshCA(const base::Context& ctx, const store::LocalCA& ca, base::Time now);
  void serveCRL(httpd::Request& req, httpd::Response& res) const;
  void serveCert(httpd::Request& req, httpd::Response& res) const;

  const Options options_;
  const base::Clock& clock_;
  std::shared_ptr<const logging::Logger> log_;
  std::unique_ptr<httpd::Router> router_;

  mutable base::Mutex mu_;
  crlserver::Settings settings_ QV_GUARDED_BY(mu_);
  std::unique_ptr<httpd::Server> server_ QV_GUARDED_BY(mu_);
  std::optional<Error> listen_err_ QV_GUARDED_BY(mu_);
  std::optional<Error> firewall_err_ QV_GUARDED_BY(mu_);
  std::optional<CheckResult> last_check_ QV_GUARDED_BY(mu_);
  // When each alert key was last notified.
  std::map<std::string, base::Time, std::less<>> alerts_ QV_GUARDED_BY(mu_);

  // End the refresh tasks when the service goes before the server's context.
  std::vector<base::CancelFunc> cancels_ QV_GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

// A service with the defaults applied; starts nothing.
std::unique_ptr<Service> New(Options options);

}  // namespace quorvane::crlserver
