#pragma once

// The fixture the tests of the revocation-list service share: a migrated
// database with CAs made by the real issuer, a fake clock, recorded alerts
// and firewall calls, and a listener bound on loopback only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "crlserver/service.h"
#include "crypto/cipher.h"
#include "httpc/client.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "logging/logging.h"
#include "peers/peer.h"
#include "store/db.h"
#include "store/local_ca_repo.h"
#include "store/settings_repo.h"

namespace quorvane::crlserver {

// The catalogue key of err, or a marker naming what it is instead (no error,
// or the message of an error that is not localised).
std::string KeyOf(const std::optional<Error>& err);

// The catalogue arguments of err as text; empty without a localised error.
std::vector<std::string> ArgsOf(const std::optional<Error>& err);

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

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Migrate(ctx_).has_value()); }

  // Every option wired to the fixture.
  Options Opts();

  // Binds on 127.0.0.1 instead of every interface and records the address asked for.
  Result<std::unique_ptr<httpd::Server>> LoopbackListen(httpd::ServerOptions o);

  Service& Make(Options o) {
    svc_ = New(std::move(o));
    return *svc_;
  }
  Service& Make() { return Make(Opts()); }

  // Stores the service as switched on, as an earlier run left it.
  void StoreOn();

  // Holds the port on loopback, as another program would.
  std::unique_ptr<httpd::Server> TakePort();

  crlserver::Settings On() { return {.Enabled = true, .BaseURL = BaseURL(), .Port = port_}; }
  crlserver::Settings Off() { return {.Enabled = false, .BaseURL = BaseURL(), .Port = port_}; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  store::LocalCA Store(const localca::Issued& issued, store::LocalCA ca);

  store::LocalCA Root(std::string name = "Test Root", const base::Clock* made_at = nullptr);

  store::LocalCA Intermediate(const store::LocalCA& parent, std::string name = "Test Issuing", int years = 5);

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
                        std::vector<std::pair<std::string, std::string>> header = {});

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
