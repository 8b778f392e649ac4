#pragma once

// For the tests of server-run deployments and the task forms: a server over
// a real migrated database on a fake clock, with the certificate, task,
// history, agent, audit and session repositories, a cipher, a dispatcher
// whose channel records what it is sent, a log kept in memory, every route
// on one handler, and deployers that tests script.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "deploy/deployer.h"
#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/rule_repo.h"
#include "store/session_repo.h"
#include "store/store_testing.h"
#include "web/core/admin_services.h"
#include "web/deployments/deployments_testing.h"

namespace quorvane::web {
namespace testing {

// A deployer whose Deploy runs a function the test sets; Validate accepts anything.
class ScriptedDeployer final : public deploy::Deployer {
 public:
  using Script = std::function<quorvane::Result<deploy::Result>(const base::Context&, const deploy::Bundle&,
                                                                const deploy::Options&)>;
  ScriptedDeployer(std::string type, Script script) : type_(std::move(type)), script_(std::move(script)) {}
  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<deploy::Result> Deploy(const base::Context& ctx, const deploy::Bundle& bundle,
                                          const deploy::Options& options) const override {
    return script_(ctx, bundle, options);
  }
  std::string Type() const override { return type_; }
  quorvane::Result<void> Validate(const deploy::Options&) const override { return Ok(); }

 private:
  std::string type_;
  Script script_;
};

// A deployer that holds each deployment until released or its context
// ends; it counts the deployments that began.
class HeldDeployer {
 public:
  quorvane::Result<deploy::Result> Deploy(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    if (!released_) return *ctx.Err();
    return deploy::Result{.Message = "held deployment done"};
  }
  // Waits until n deployments have begun.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Started() const {
    std::lock_guard l(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

// The services of a server without a local CA, recording for which
// certificates the revocation of superseded issuances was asked.
class RecordingAdmin final : public AdminServices {
 public:
  Result<std::vector<knownCA>> knownCAs(const base::Context& ctx) override { return absent_->knownCAs(ctx); }
  void linkImported(const base::Context& ctx, const std::vector<knownCA>& cas) override {
    absent_->linkImported(ctx, cas);
  }
  bool canRenewImported(const base::Context& ctx) override { return absent_->canRenewImported(ctx); }
  caDomainSplit caDomainGroup(const base::Context& ctx, std::vector<views::CertRow> rows) override {
    return absent_->caDomainGroup(ctx, std::move(rows));
  }
  std::optional<views::CertRevocation> certRevocation(const base::Context& ctx,
                                                      const store::Certificate& cert) override {
    return absent_->certRevocation(ctx, cert);
  }
  Result<std::int64_t> revokeCertificate(const base::Context& ctx, const store::Certificate& cert, std::int64_t reason,
                                 bool reissue) override {
    return absent_->revokeCertificate(ctx, cert, reason, reissue);
  }
  void revokeSupersededIfDeployed(const base::Context&, const store::Certificate& cert) override {
    std::lock_guard l(mu_);
    asked_.emplace_back(cert.ID);
  }
  inTransaction revokeSupersededIn(const base::Context& ctx, const store::Certificate& cert) override {
    return [this, &ctx, cert](store::Tx&) -> afterCommit {
      revokeSupersededIfDeployed(ctx, cert);
      return {};
    };
  }
  void addProblemDialogs(const base::Context& ctx, const store::Certificate& cert,
                         std::vector<views::TaskRow>& rows) override {
    absent_->addProblemDialogs(ctx, cert, rows);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  std::unique_ptr<AdminServices> absent_ = absentAdminServices();
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

class RecordingChannel final : public notify::Sender {
 public:
  Result<void> Send(const base::Context&, const notify::Delivery& d) const override {
    std::lock_guard l(mu_);
    sent_.push_back(d.Msg.Ev);
    return Ok();
  }
  std::vector<notify::Event> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<notify::Event> sent_;
};

// Placeholder PEM texts: the file target copies blocks, it does not parse certificates.
inline constexpr std::string_view kLeafPEM = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
inline constexpr std::string_view kChainPEM = "-----BEGIN CERTIFICATE-----\nAwQF\n-----END CERTIFICATE-----\n";
inline constexpr std::string_view kKeyPEM = "-----BEGIN PRIVATE KEY-----\nBgcI\n-----END PRIVATE KEY-----\n";

struct TaskServerParts {
  bool Cipher = true;
  bool Tasks = true;
};

class TaskServer {
 public:
  explicit TaskServer(TaskServerParts parts = {})
      : lines_(std::make_shared<logging::LineBuffer>(10000)),
        logger_(std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, lines_)) {
    tasks_.WithSealer(&cipher_)
        .WithRetry({.Interval = std::chrono::minutes(5), .MaxInterval = std::chrono::hours(6)})
        .WithClock(clock_);
    notifier_ = std::make_unique<notify::Dispatcher>(&channels_, &rules_, cipher_, logger_,
                                                     notify::DispatcherOptions{.Clock = &clock_});
    channel_ = std::make_shared<RecordingChannel>();
    notifier_->SetSender("recording", channel_);
    store::NotificationChannel ch{.Name = "ops", .Type = "recording", .Enabled = true};
    ch.ConfigEnc = notifier_->EncodeConfig({{"language", "en"}}).value();
    QV_CHECK(channels_.Create(db_.ctx(), ch).has_value(), "a fresh database takes a channel");
    QV_CHECK(rules_.ReplaceForChannel(db_.ctx(), ch.ID, {"deploy_failed"}).has_value(), "and its rule");

    ServerOptions o;
    o.db = &db_.db();
    o.certs = &certs_;
    if (parts.Tasks) o.tasks = &tasks_;
    o.history = &history_;
    o.agents = &agents_;
    o.audit = &audit_;
    o.sessions = &sessions_;
    if (parts.Cipher) o.cipher = &cipher_;
    o.notifier = notifier_.get();
    o.logger = logger_;
    o.auth = AuthConfig{.LocalAdminUser = "admin", .SessionTTL = std::chrono::hours(12)};
    server_ = NewServer(std::move(o));
    server_->SetClockForTest(clock_);
    auto admin = std::make_unique<RecordingAdmin>();
    admin_ = admin.get();
    server_->SetAdminServicesForTest(std::move(admin));
    router_ = std::make_unique<httpd::Router>();
    server_->UIRoutes(*router_);
    handler_ = router_->AsHandler();
  }
  ~TaskServer() { notifier_->Stop(); }

  Server& server() { return *server_; }
  base::FakeClock& clock() { return clock_; }
  store::testing::TestDB& db() { return db_; }
  const crypto::Cipher& cipher() const { return cipher_; }
  store::CertificateRepo& certs() { return certs_; }
  store::DeploymentTaskRepo& tasks() { return tasks_; }
  store::HistoryRepo& history() { return history_; }
  store::AgentRepo& agents() { return agents_; }
  store::AuditRepo& audit() { return audit_; }
  notify::Dispatcher& notifier() { return *notifier_; }
  const RecordingAdmin& admin() const { return *admin_; }

  // An issued certificate expiring at not_after with the placeholder material;
  // with_key false stores none.
  store::Certificate AddCert(std::string common_name, base::Time not_after, bool with_key = true) {
    store::Certificate c{.CommonName = std::move(common_name), .ChallengeType = "http-01"};
    QV_CHECK(certs_.Create(db_.ctx(), c).has_value(), "a fresh database takes a certificate");
    Renew(c.ID, not_after, with_key ? cipher_.Encrypt(kKeyPEM).value() : "");
    return certs_.Get(db_.ctx(), c.ID).value();
  }
  // Stores new material and a new expiry, as a renewal does.
  void Renew(const std::string& id, base::Time not_after, std::string key_enc, std::string leaf = std::string(kLeafPEM),
             std::string chain = std::string(kChainPEM)) {
    QV_CHECK(certs_.StoreMaterial(db_.ctx(), id, {std::move(leaf), std::move(chain), std::move(key_enc)}).has_value(),
             "material is stored");
    QV_CHECK(certs_.MarkRenewed(db_.ctx(), id, not_after).has_value(), "the renewal is stored");
  }
  store::Agent AddAgent(std::string name) {
    store::Agent a{.Name = std::move(name), .Hostname = "host.example.test"};
    QV_CHECK(agents_.Create(db_.ctx(), a).has_value(), "a fresh database takes an agent");
    return a;
  }
  store::DeploymentTask AddTask(const std::string& cert_id, std::string type, std::string config,
                                std::string agent_id = "") {
    store::DeploymentTask t{.CertificateID = cert_id, .Type = std::move(type), .Config = std::move(config)};
    t.OnServer = agent_id.empty();
    t.AgentID = std::move(agent_id);
    QV_CHECK(tasks_.Create(db_.ctx(), t).has_value(), "a fresh database takes a task");
    return t;
  }
  store::DeploymentTask Task(const std::string& id) { return tasks_.Get(db_.ctx(), id).value().value(); }

  // Puts a scripted deployer in place of the built-in one of its type.
  void Script(std::string type, ScriptedDeployer::Script script) {
    server_->Deployers().Register(std::make_unique<ScriptedDeployer>(std::move(type), std::move(script)));
  }

  // The events the channel received once the dispatcher is idle.
  std::vector<notify::Event> Sent() {
    EXPECT_TRUE(notifier_->WaitIdleForTest(std::chrono::seconds(60)));
    return channel_->Sent();
  }
  bool Logged(std::string_view part) const {
    for (const auto& line : lines_->Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // A signed-in session of role, and a request through every route with it.
  struct session {
    std::string Token;
    std::string CSRF;
  };
  session Session(std::string_view role) {
    auto made = sessions_.Create(db_.ctx(), std::string(role) + "-user", role, std::chrono::hours(1)).value();
    return {.Token = std::string(made.Token.View()), .CSRF = made.Session.CSRFToken};
  }
  httpd::TestResult Serve(httpd::TestRequest req) { return httpd::ServeForTest(handler_, std::move(req)); }

 private:
  // Declared first so it is destroyed last.
  store::testing::TestDB db_;
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T12:00:00Z").value()};
  crypto::Cipher cipher_ = store::testing::TestCipher();
  store::CertificateRepo certs_{db_.db(), &cipher_, clock_};
  store::DeploymentTaskRepo tasks_{db_.db()};
  store::HistoryRepo history_{db_.db(), clock_};
  store::AgentRepo agents_{db_.db(), clock_};
  store::AuditRepo audit_{db_.db(), clock_};
  store::SessionRepo sessions_{db_.db()};
  store::ChannelRepo channels_{db_.db()};
  store::RuleRepo rules_{db_.db()};
  std::shared_ptr<logging::LineBuffer> lines_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<notify::Dispatcher> notifier_;
  std::shared_ptr<RecordingChannel> channel_;
  std::unique_ptr<Server> server_;
  RecordingAdmin* admin_ = nullptr;
  std::unique_ptr<httpd::Router> router_;
  httpd::Handler handler_;
};

}  // namespace testing
}  // namespace quorvane::web
