#include "crlserver/service.h"

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "hostname/hostname.h"
#include "httpc/client.h"
#include "httpd/content.h"
#include "httpd/router.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/local_ca_repo.h"
#include "store/settings_repo.h"

namespace quorvane::crlserver {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr base::Duration kRefreshInterval = hours(1);
constexpr base::Duration kAlertRepeat = hours(24);
constexpr base::Duration kExpiryWarning = hours(48);
constexpr std::chrono::seconds kShutdownLimit{3};
constexpr std::chrono::seconds kCheckTimeout{10};
constexpr int kCheckMaxRedirects = 10;
constexpr std::size_t kMaxCAIDLength = 64;

class discardWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

std::shared_ptr<const logging::Logger> OrDiscard(std::shared_ptr<const logging::Logger> log) {
  if (log) return log;
  return std::make_shared<logging::Logger>(logging::Level::Error, logging::Format::Text,
                                           std::make_shared<discardWriter>());
}

// The CA identifier of a file name with the route's extension: 1 to 64
// lower-case hexadecimal digits, so nothing else of the request reaches the
// store.
std::optional<std::string_view> caID(std::string_view file, std::string_view ext) {
  if (!file.ends_with(ext)) return std::nullopt;
  std::string_view id = file.substr(0, file.size() - ext.size());
  if (id.empty() || id.size() > kMaxCAIDLength) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return id;
}

// "2031-04-07 13:05 UTC".
std::string FormatAlertTime(base::Time t) {
  base::CivilTime c = base::ToUTC(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", c.Year, c.Month, c.Day, c.Hour, c.Minute);
}

// Conditional requests, ranges and HEAD come from the content server.
void ServePublished(const httpd::Request& req, httpd::Response& res, std::string_view file,
                    std::string_view content_type, std::string_view cache_control, base::Time modtime,
                    std::string_view body) {
  res.Header().Set("Content-Type", content_type);
  res.Header().Set("Cache-Control", cache_control);
  httpd::ServeContent(req, res, file, modtime, body);
}

Result<void> ParseCRLDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) return ossl::OpenSSLError("parse revocation list");
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return Error("parse revocation list: trailing data");
  }
  return Ok();
}

}  // namespace

std::unique_ptr<Service> New(Options options) { return std::unique_ptr<Service>(new Service(std::move(options))); }

Service::Service(Options options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : base::RealClock::Get()),
      log_(OrDiscard(options_.Logger)),
      router_(std::make_unique<httpd::Router>()) {
  router_->Handle("GET /crl/{file}", [this](httpd::Request& req, httpd::Response& res) { serveCRL(req, res); });
  router_->Handle("GET /ca/{file}", [this](httpd::Request& req, httpd::Response& res) { serveCert(req, res); });
  if (options_.Challenges) router_->Handle("GET /.well-known/acme-challenge/", options_.Challenges->Handler());
}

Service::~Service() {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(mu_);
    cancels.swap(cancels_);
  }
  for (auto& cancel : cancels) cancel();
  tasks_.Wait();
  stop();
}

Result<void> Service::Start(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(crlserver::Settings loaded, load(ctx));
  {
    base::MutexLock lock(mu_);
    settings_ = std::move(loaded);
  }
  apply(ctx);
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    cancels_.push_back(std::move(cancel));
  }
  tasks_.Go([this, run_ctx = std::move(task_ctx)] {
    base::Every(run_ctx, clock_, kRefreshInterval, nullptr, [this](const base::Context& c) { Refresh(c); });
    stop();
  });
  return Ok();
}

Result<crlserver::Settings> Service::load(const base::Context& ctx) const {
  crlserver::Settings s;
  if (!options_.Settings) return s;
  QV_ASSIGN_OR_RETURN(auto enabled, options_.Settings->Get(ctx, store::kSettingCRLEnabled));
  QV_ASSIGN_OR_RETURN(auto base_url, options_.Settings->Get(ctx, store::kSettingCRLBaseURL));
  QV_ASSIGN_OR_RETURN(auto port, options_.Settings->Get(ctx, store::kSettingCRLPort));
  s.Enabled = enabled.value_or("") == "1";
  s.BaseURL = base_url.value_or("");
  if (auto n = base::ParsePort(port.value_or(""))) s.Port = *n;
  return s;
}

crlserver::Settings Service::Settings() const {
  base::MutexLock lock(mu_);
  return settings_;
}

Result<void> Service::Save(const base::Context& ctx, crlserver::Settings s) {
  if (s.Port < 1 || s.Port > 65535) return i18n::E("err.crl.port_invalid", std::to_string(s.Port));
  if (s.Enabled || !base::TrimSpace(s.BaseURL).empty()) {
    QV_ASSIGN_OR_RETURN(s.BaseURL, NormalizeURL(s.BaseURL, s.Port));
  } else {
    // Blanks alone are no address: kept, they would hide the suggestion
    // and start every example address with a blank.
    s.BaseURL.clear();
  }
  if (options_.Settings) {
    QV_RETURN_IF_ERROR(options_.Settings->Set(ctx, store::kSettingCRLEnabled, s.Enabled ? "1" : "0"));
    QV_RETURN_IF_ERROR(options_.Settings->Set(ctx, store::kSettingCRLBaseURL, s.BaseURL));
    QV_RETURN_IF_ERROR(options_.Settings->Set(ctx, store::kSettingCRLPort, std::to_string(s.Port)));
  }
  {
    base::MutexLock lock(mu_);
    settings_ = std::move(s);
  }
  apply(ctx);
  Refresh(ctx);
  return Ok();
}

std::string Service::Suggestion() const {
  std::string name = base::ToLowerASCII(hostname::FQDN());
  if (name.ends_with('.')) name.pop_back();
  return name.empty() ? "" : "http://" + name;
}

std::string Service::IssueBaseURL() const {
  base::MutexLock lock(mu_);
  return settings_.Enabled ? settings_.BaseURL : "";
}

bool Service::Serves(std::string_view port) const {
  base::MutexLock lock(mu_);
  return server_ && std::to_string(server_->Port()) == port;
}

ServiceStatus Service::Status() const {
  base::MutexLock lock(mu_);
  return ServiceStatus{.Settings = settings_,
                       .Listening = server_ != nullptr,
                       .ListenErr = listen_err_,
                       .FirewallManaged = static_cast<bool>(options_.Firewall),
                       .FirewallErr = firewall_err_,
                       .Check = last_check_};
}

httpd::Handler Service::Handler() const { return router_->AsHandler(); }

void Service::apply(const base::Context& ctx) {
  stop();
  crlserver::Settings s = Settings();
  if (options_.Firewall) {
    auto opened = options_.Firewall(ctx, s.Port, s.Enabled);
    if (!opened) log_->Warn("firewall rule for the revocation lists", {{"port", s.Port}, {"error", opened.error()}});
    base::MutexLock lock(mu_);
    firewall_err_ = opened ? std::nullopt : std::optional<Error>(opened.error());
  }
  if (s.Enabled) listen();
}

void Service::listen() {
  std::optional<Error> failed;
  int port = 0;
  {
    // Held while the port is opened, so racing callers never start two listeners.
    base::MutexLock lock(mu_);
    if (server_) return;
    port = settings_.Port;
    httpd::ServerOptions o;
    o.Addr = ":" + std::to_string(port);
    o.Handler = Handler();
    o.HeaderTimeout = seconds(5);
    o.BodyReadTimeout = seconds(10);
    o.IdleTimeout = seconds(10);
    o.MaxHeaderBytes = 8192;
    auto srv = options_.Listen ? options_.Listen(std::move(o)) : httpd::Server::Listen(std::move(o));
    if (srv) {
      server_ = std::move(*srv);
      listen_err_.reset();
    } else {
      failed = srv.error();
      listen_err_ = i18n::Wrap(srv.error(), "err.crl.listen", std::to_string(port));
    }
  }
  if (failed) {
    log_->Warn("revocation lists: port not available", {{"port", port}, {"error", *failed}});
  } else {
    log_->Info("revocation lists served", {{"port", port}});
  }
}

void Service::stop() {
  std::unique_ptr<httpd::Server> srv;
  {
    base::MutexLock lock(mu_);
    srv = std::move(server_);
    listen_err_.reset();
  }
  if (!srv) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
  (void)srv->Shutdown(ctx);
  cancel();
}

void Service::Refresh(const base::Context& ctx) {
  // A pass that runs into the shutdown would report every CA as failing.
  if (ctx.Done()) return;
  bool enabled = false;
  bool running = false;
  {
    base::MutexLock lock(mu_);
    enabled = settings_.Enabled;
    running = server_ != nullptr;
  }
  if (!enabled || !options_.CAs || !options_.Issuer) return;
  if (!running) listen();

  std::optional<Error> listen_err;
  bool listening = false;
  {
    base::MutexLock lock(mu_);
    listen_err = listen_err_;
    listening = server_ != nullptr;
  }
  if (listen_err) {
    alert(ctx, "listen", "revocation lists",
          "The revocation lists are not served: " + listen_err->Message() +
              " Clients that check them refuse the certificates of the local CA once their copy runs out.");
  } else if (listening) {
    resolved("listen");
  }

  auto cas = options_.CAs->List(ctx);
  if (!cas) {
    log_->Error("revocation lists: list CAs", {{"error", cas.error()}});
    return;
  }
  for (const auto& ca : *cas) {
    if (ctx.Done()) return;
    refreshCA(ctx, ca, clock_.Now());
  }
}

void Service::refreshCA(const base::Context& ctx, const store::LocalCA& ca, base::Time now) {
  if (!ca.HasKey()) return;
  auto cert = localca::ParseCert(ca.CertificatePEM);
  if (!cert || !localca::CanSignCRL(**cert) || ossl::NotAfter(**cert) < now) return;
  auto crl = options_.CAs->CRL(ctx, ca.ID);
  if (!crl) {
    log_->Error("revocation list", {{"ca", ca.Name}, {"error", crl.error()}});
    return;
  }

  const std::string sign_key = "sign|" + ca.ID;
  if (crl->Number == 0 || now - crl->ThisUpdate >= localca::RefreshAfter(ca)) {
    auto signed_list = options_.Issuer->SignCRL(ctx, ca.ID);
    if (!signed_list) {
      alert(ctx, sign_key, ca.Name,
            "The revocation list of the CA " + ca.Name + " could not be signed: " + signed_list.error().Message());
    } else {
      resolved(sign_key);
      crl = options_.CAs->CRL(ctx, ca.ID);
      if (!crl) {
        log_->Error("revocation list", {{"ca", ca.Name}, {"error", crl.error()}});
        return;
      }
    }
  }

  const std::string expiry_key = "expiry|" + ca.ID;
  if (crl->Number > 0 && crl->NextUpdate - now < kExpiryWarning) {
    alert(ctx, expiry_key, ca.Name,
          "The revocation list of the CA " + ca.Name + " runs out on " + FormatAlertTime(crl->NextUpdate) +
              ". Clients that check it then refuse the certificates of this CA.");
  } else {
    resolved(expiry_key);
  }
}

void Service::alert(const base::Context& ctx, const std::string& key, std::string_view subject,
                    std::string_view detail) {
  log_->Warn("revocation lists", {{"subject", subject}, {"problem", detail}});
  if (!options_.Notify) return;
  {
    base::MutexLock lock(mu_);
    base::Time now = clock_.Now();
    auto it = alerts_.find(key);
    if (it != alerts_.end() && now - it->second < kAlertRepeat) return;
    alerts_[key] = now;
  }
  options_.Notify(ctx, subject, detail);
}

void Service::resolved(const std::string& key) {
  base::MutexLock lock(mu_);
  alerts_.erase(key);
}

void Service::serveCRL(httpd::Request& req, httpd::Response& res) const {
  std::string_view file = req.PathValue("file");
  auto id = caID(file, ".crl");
  if (!id || !options_.CAs) return httpd::NotFound(res);
  auto crl = options_.CAs->CRL(req.Context(), *id);
  if (!crl) {
    if (crl.error().Is(store::ErrNoRows)) return httpd::NotFound(res);
    log_->Error("serve revocation list", {{"ca", *id}, {"error", crl.error()}});
    return httpd::TextError(res, "internal error", 500);
  }
  if (crl->Number == 0) return httpd::NotFound(res);
  ServePublished(req, res, file, "application/pkix-crl", "max-age=3600", crl->ThisUpdate, crl->DER);
}

void Service::serveCert(httpd::Request& req, httpd::Response& res) const {
  std::string_view file = req.PathValue("file");
  auto id = caID(file, ".crt");
  if (!id || !options_.CAs) return httpd::NotFound(res);
  auto ca = options_.CAs->Get(req.Context(), *id);
  if (!ca) {
    log_->Error("serve CA certificate", {{"ca", *id}, {"error", ca.error()}});
    return httpd::TextError(res, "internal error", 500);
  }
  if (!*ca) return httpd::NotFound(res);
  auto cert = localca::ParseCert((*ca)->CertificatePEM);
  if (!cert) return httpd::NotFound(res);
  ServePublished(req, res, file, "application/pkix-cert", "max-age=86400", (*ca)->CreatedAt,
                 ossl::CertDER(**cert));
}

CheckResult Service::Check(const base::Context& ctx) {
  CheckResult r{.At = clock_.Now()};
  auto finish = [&]() {
    base::MutexLock lock(mu_);
    last_check_ = r;
    return r;
  };

  std::optional<std::string> first_id;
  if (options_.CAs) {
    auto cas = options_.CAs->List(ctx);
    if (!cas) {
      r.Err = cas.error();
      return finish();
    }
    for (const auto& ca : *cas) {
      auto crl = options_.CAs->CRL(ctx, ca.ID);
      if (crl && crl->Number > 0) {
        first_id = ca.ID;
        break;
      }
    }
  }
  std::string base_url = Settings().BaseURL;
  if (!first_id || base_url.empty()) {
    r.Err = i18n::E("err.crl.check_none");
    return finish();
  }

  r.URL = base_url + localca::CRLPath(*first_id);
  httpc::Request request;
  request.URL = r.URL;
  request.Timeout = options_.CheckTimeoutForTest > std::chrono::nanoseconds::zero() ? options_.CheckTimeoutForTest
                                                                                    : kCheckTimeout;
  request.MaxResponseBytes = kCheckMaxBytes;
  request.WhenTooLarge = httpc::OverLimit::Truncate;
  request.MaxRedirects = kCheckMaxRedirects;
  auto response = httpc::Do(ctx, request);
  if (!response) {
    r.Err = response.error();
    return finish();
  }
  r.Status = static_cast<int>(response->Status);
  r.Size = response->Body.size();
  if (r.Status != 200) {
    r.Err = i18n::E("err.crl.check_status", std::to_string(r.Status));
  } else if (auto parsed = ParseCRLDER(response->Body); !parsed) {
    r.Err = i18n::Wrap(std::move(parsed).error(), "err.crl.check_unreadable");
  }
  return finish();
}

}  // namespace quorvane::crlserver
