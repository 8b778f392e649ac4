#pragma once

// The fixture the tests of the revocation-list service share: a migrated
// database with CAs made by the real issuer, a fake clock, recorded alerts
// and firewall calls, and a listener bound on loopback only.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "crlserver/service.h"
#include "crypto/cipher.h"
#include "httpc/client.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "logging/logging.h"
#include "peers/peer.h"
#include "store/db.h"
#include "store/local_ca_repo.h"
#include "store/settings_repo.h"

namespace quorvane::crlserver {

inline std::string KeyOf(const std::optional<Error>& err) {
  if (!err) return "(no error)";
  const auto* loc = i18n::AsLocalized(*err);
  return loc ? loc->Key : "(not localised) " + err->Message();
}

inline std::vector<std::string> ArgsOf(const std::optional<Error>& err) {
  std::vector<std::string> out;
  if (!err) return out;
  if (const auto* loc = i18n::AsLocalized(*err)) {
    for (const auto& a : loc->Args) out.push_back(a.String());
  }
  return out;
}

// Unseals like the real cipher until it is broken, so the issuer cannot
// load a CA key and signing fails as it would with a changed master key.
class BreakableSealer final : public store::Sealer {
 public:
  explicit BreakableSealer(const store::Sealer& inner) : inner_(inner) {}
  void Break(bool broken) { broken_ = broken; }
  Result<std::string> Encrypt(std::string_view plaintext) const override { return inner_.Encrypt(plaintext); }
  Result<base::Secret> Decrypt(std::string_view sealed) const override {
    if (broken_) return Error("cipher: message authentication failed");
    return inner_.Decrypt(sealed);
  }

 private:
  const store::Sealer& inner_;
  std::atomic<bool> broken_{false};
};

struct SentAlert {
  std::string Subject;
  std::string Detail;
};

struct FirewallCall {
  int Port = 0;
  bool Open = false;
  bool operator==(const FirewallCall&) const = default;
};

// Waits, within a bound, for something another thread does.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Migrate(ctx_).has_value()); }

  // Every option wired to the fixture.
  Options Opts() {
    return Options{
        .CAs = &cas_,
        .Issuer = &issuer_,
        .Settings = &settings_,
        .Firewall =
            [this](const base::Context&, int port, bool open) -> Result<void> {
              base::MutexLock lock(mu_);
              firewall_calls_.push_back({port, open});
              if (firewall_err_) return *firewall_err_;
              return Ok();
            },
        .Logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, log_, clock_),
        .Notify =
            [this](const base::Context&, std::string_view subject, std::string_view detail) {
              base::MutexLock lock(mu_);
              alerts_.push_back({std::string(subject), std::string(detail)});
            },
        .Listen = [this](httpd::ServerOptions o) { return LoopbackListen(std::move(o)); },
        .Clock = &clock_,
    };
  }

  // Binds on 127.0.0.1 instead of every interface and records the address asked for.
  Result<std::unique_ptr<httpd::Server>> LoopbackListen(httpd::ServerOptions o) {
    {
      base::MutexLock lock(mu_);
      listen_addrs_.push_back(o.Addr);
    }
    o.Addr = "127.0.0.1" + o.Addr;
    return httpd::Server::Listen(std::move(o));
  }

  Service& Make(Options o) {
    svc_ = New(std::move(o));
    return *svc_;
  }
  Service& Make() { return Make(Opts()); }

  // Stores the service as switched on, as an earlier run left it.
  void StoreOn() {
    ASSERT_TRUE(settings_.Set(ctx_, store::kSettingCRLEnabled, "1").has_value());
    ASSERT_TRUE(settings_.Set(ctx_, store::kSettingCRLBaseURL, BaseURL()).has_value());
    ASSERT_TRUE(settings_.Set(ctx_, store::kSettingCRLPort, std::to_string(port_)).has_value());
  }

  // Holds the port on loopback, as another program would.
  std::unique_ptr<httpd::Server> TakePort() {
    auto srv = httpd::Server::Listen(
        {.Addr = "127.0.0.1:" + std::to_string(port_), .Handler = [](httpd::Request&, httpd::Response&) {}});
    EXPECT_TRUE(srv.has_value()) << srv.error().Message();
    return srv ? std::move(*srv) : nullptr;
  }

  crlserver::Settings On() { return {.Enabled = true, .BaseURL = BaseURL(), .Port = port_}; }
  crlserver::Settings Off() { return {.Enabled = false, .BaseURL = BaseURL(), .Port = port_}; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  store::LocalCA Store(const localca::Issued& issued, store::LocalCA ca) {
    ca.CertificatePEM = issued.CertPEM;
    ca.KeyType = localca::KeyTypeOf(*X509_get0_pubkey(issued.Cert.get()));
    ca.KeyEnc = cipher_.Encrypt(issued.KeyPEM.View()).value();
    ca.NotAfter = localca::NotAfter(*issued.Cert);
    auto created = cas_.Create(ctx_, ca);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return ca;
  }

  store::LocalCA Root(std::string name = "Test Root", const base::Clock* made_at = nullptr) {
    auto root = localca::NewRoot(made_at ? *made_at : clock_, {.Name = name, .Years = 10}).value();
    return Store(root, {.Name = name, .Purpose = "any"});
  }

  store::LocalCA Intermediate(const store::LocalCA& parent, std::string name = "Test Issuing", int years = 5) {
    auto loaded = issuer_.LoadCA(ctx_, parent.ID).value();
    auto inter = localca::NewIntermediate(clock_, *loaded.Cert, *loaded.Key,
                                          {.Name = name, .Purpose = "tls", .Years = years})
                     .value();
    return Store(inter, {.Name = name,
                         .ParentID = parent.ID,
                         .Purpose = "tls",
                         .ChainPEM = parent.CertificatePEM + parent.ChainPEM});
  }

  store::CRL List(const store::LocalCA& ca) { return cas_.CRL(ctx_, ca.ID).value(); }

  std::vector<SentAlert> Alerts() {
    base::MutexLock lock(mu_);
    return alerts_;
  }
  std::vector<FirewallCall> FirewallCalls() {
    base::MutexLock lock(mu_);
    return firewall_calls_;
  }
  std::vector<std::string> ListenAddrs() {
    base::MutexLock lock(mu_);
    return listen_addrs_;
  }
  void FailFirewall(std::optional<Error> err) {
    base::MutexLock lock(mu_);
    firewall_err_ = std::move(err);
  }
  // Log lines holding text.
  int Logged(std::string_view text) const {
    int n = 0;
    for (const auto& line : log_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // A request to the service's listener.
  httpc::Response Fetch(std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> header = {}) {
    httpc::Request req{.Method = std::move(method), .URL = BaseURL() + path, .Header = std::move(header)};
    req.Timeout = std::chrono::seconds(10);
    auto res = httpc::Do(ctx_, req);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    return res ? *res : httpc::Response{};
  }

  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_ = base::TempDir::Make("crlserver-test").value();
  store::DB db_ = store::DB::Open("sqlite", (dir_.Path() / "quorvane.db").string()).value();
  store::LocalCARepo cas_{db_, clock_};
  store::SettingsRepo settings_{db_};
  crypto::Cipher cipher_ = crypto::NewCipher(base::Secret(std::string(32, 'k'))).value();
  BreakableSealer sealer_{cipher_};
  localca::Issuer issuer_{&cas_, &sealer_, clock_};
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>(10000);
  int port_ = peers::FreePort();

  base::Mutex mu_;
  std::vector<SentAlert> alerts_ QV_GUARDED_BY(mu_);
  std::vector<FirewallCall> firewall_calls_ QV_GUARDED_BY(mu_);
  std::vector<std::string> listen_addrs_ QV_GUARDED_BY(mu_);
  std::optional<Error> firewall_err_ QV_GUARDED_BY(mu_);

  // Last, so it goes before everything it uses.
  std::unique_ptr<Service> svc_;
};

}  // namespace quorvane::crlserver
