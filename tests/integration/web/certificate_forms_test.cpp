// The certificate pages and forms on a loopback listener, signed in as
// viewer, operator and administrator with the forms' CSRF tokens: create,
// edit, renew and delete with their store effects, audit entries and
// redirects, the refusals of each role, unknown and malformed IDs, and the
// public logo route. No form names a reachable CA and no scheduler runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "httpc/client.h"
#include "httpd/server.h"
#include "httpd/values.h"
#include "scheduler/scheduler.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/dns_credential_repo.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using testing::TestSession;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int Status = 0;
  std::string Location, ContentType, CacheControl, Body;
};

class countingWaker final : public scheduler::Waker {
 public:
  void Wake() override { woken++; }
  std::atomic<int> woken{0};
};

class CertificateFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_unique<TestServer>(TestServerOptions{.Scheduler = &waker_, .CertificateStores = true});
    auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t_->Handler(), .Runtime = &runtime_});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    viewer_ = t_->Session("vera", "viewer");
    operator_ = t_->Session("otto", "operator");
    admin_ = t_->Session("ann", "admin");
  }
  void TearDown() override {
    listener_.reset();
    t_.reset();
  }

  Answer Send(std::string_view method, std::string_view path, std::string body, const TestSession* s) {
    httpc::Request req{.Method = std::string(method),
                       .URL = fmt::format("http://127.0.0.1:{}{}", listener_->Port(), path),
                       .Body = std::move(body),
                       .Timeout = 60s,
                       .MaxRedirects = 0};
    req.Header = {{"Accept-Language", "en"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    if (s != nullptr) req.Header.emplace_back("Cookie", t_->CookieName() + "=" + s->Token);
    auto got = httpc::Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return {};
    return {static_cast<int>(got->Status), std::string(got->Get("Location")), std::string(got->Get("Content-Type")),
            std::string(got->Get("Cache-Control")), got->Body};
  }
  // A form post with the session's CSRF token (none for a null session).
  Answer Post(std::string_view path, const Fields& fields, const TestSession* s) {
    httpd::Values v;
    if (s != nullptr) v.Add("csrf_token", s->CSRF);
    for (const auto& [k, val] : fields) v.Add(k, val);
    return Send("POST", path, v.Encode(), s);
  }
  Answer Get(std::string_view path, const TestSession* s) { return Send("GET", path, "", s); }

  store::Certificate Stored(store::Certificate c) {
    if (c.CommonName.empty()) c.CommonName = "stored.example";
    if (c.AccountEmail.empty()) c.AccountEmail = "ops@example.test";
    if (c.ChallengeType.empty()) c.ChallengeType = "http-01";
    EXPECT_TRUE(t_->certs().Create(ctx_, c).has_value());
    return c;
  }
  store::Certificate Reload(std::string_view id) { return t_->certs().Get(ctx_, id).value(); }
  std::vector<store::Certificate> All() { return t_->certs().List(ctx_).value(); }
  std::vector<std::string> Audit() {
    std::vector<std::string> out;
    auto entries = t_->audit().List(ctx_, 1000).value();
    for (const auto& e : entries) {
      out.push_back(e.Actor + " " + e.Action + " " + e.Target + " " + e.Detail);
    }
    return out;
  }
  store::Agent Agent(std::string name, std::vector<std::string> caps) {
    store::Agent a{.Name = std::move(name), .Capabilities = std::move(caps)};
    EXPECT_TRUE(t_->agents().Create(ctx_, a).has_value());
    return a;
  }
  // A trigger that makes every statement of kind on the certificates table fail.
  void BreakCertificates(std::string_view kind) {
    ASSERT_TRUE(t_->db()
                    .Exec(ctx_, fmt::format("CREATE TRIGGER broken BEFORE {} ON certificates "
                                            "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END",
                                            kind))
                    .has_value());
  }

  static Fields NewCertificate(std::string common_name) {
    return {{"common_name", std::move(common_name)},
            {"account_email", "ops@example.test"},
            {"challenge", "http-01"},
            {"ca", "staging"}};
  }

  httpd::Runtime runtime_;
  countingWaker waker_;
  std::unique_ptr<TestServer> t_;
  std::unique_ptr<httpd::Server> listener_;
  TestSession viewer_, operator_, admin_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CertificateFormsTest, CreateStoresPendingAuditsAndWakes) {
  Answer a = Post("/certificates", NewCertificate("new.example"), &operator_);
  ASSERT_EQ(a.Status, 303) << a.Body;
  EXPECT_EQ(a.Location, "/certificates?notice=cert_created");
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Status, "pending");
  EXPECT_EQ(all[0].Source, "acme");
  EXPECT_EQ(all[0].RenewBeforeDays, 30);
  EXPECT_EQ(Audit(), (std::vector<std::string>{"otto certificate_create new.example "}));
  EXPECT_EQ(waker_.woken, 1);
  EXPECT_TRUE(t_->tasks().ListByCertificate(ctx_, all[0].ID).value().empty());
}

TEST_F(CertificateFormsTest, RolesAndTokens) {
  store::Certificate c = Stored({});
  const std::string id = c.ID;
  const struct {
    std::string_view name;
    std::string method, path;
    const TestSession* session;
    bool token;
    int want;
  } kCases[] = {
      {"viewer may not create", "POST", "/certificates", &viewer_, true, 403},
      {"operator without token", "POST", "/certificates", &operator_, false, 403},
      {"viewer may not edit", "POST", "/certificates/" + id + "/edit", &viewer_, true, 403},
      {"viewer may not open the edit page", "GET", "/certificates/" + id + "/edit", &viewer_, false, 403},
      {"viewer may not renew", "POST", "/certificates/" + id + "/renew", &viewer_, true, 403},
      {"viewer may not delete", "POST", "/certificates/" + id + "/delete", &viewer_, true, 403},
      {"viewer may not open the picker", "GET", "/certificates/" + id + "/tasks/new", &viewer_, false, 403},
      {"delete without token", "POST", "/certificates/" + id + "/delete", &admin_, false, 403},
      {"signed out", "POST", "/certificates/" + id + "/delete", nullptr, false, 303},
      {"viewer reads the list", "GET", "/certificates", &viewer_, false, 200},
      {"viewer reads the detail", "GET", "/certificates/" + id, &viewer_, false, 200},
      {"viewer opens the wizard", "GET", "/certificates/new", &viewer_, false, 200},
      {"operator opens the edit page", "GET", "/certificates/" + id + "/edit", &operator_, false, 200},
      {"operator opens the picker", "GET", "/certificates/" + id + "/tasks/new", &operator_, false, 200},
  };
  for (const auto& c2 : kCases) {
    SCOPED_TRACE(c2.name);
    Answer a;
    if (c2.method == "GET") {
      a = Get(c2.path, c2.session);
    } else {
      httpd::Values v;
      if (c2.token) v.Add("csrf_token", c2.session->CSRF);
      a = Send("POST", c2.path, v.Encode(), c2.session);
    }
    EXPECT_EQ(a.Status, c2.want) << a.Body;
    if (c2.want == 403 && c2.session == &viewer_) {
      EXPECT_EQ(a.Body, "forbidden: insufficient role\n");
    }
  }
  EXPECT_EQ(All().size(), 1u);
  EXPECT_TRUE(Audit().empty());
}

TEST_F(CertificateFormsTest, UnknownAndMalformedIDs) {
  const std::string kIDs[] = {"0123456789abcdef", std::string(10240, 'a'), "%00", "a%00b", "%ff%fe"};
  for (const auto& id : kIDs) {
    SCOPED_TRACE(id.substr(0, 20));
    for (std::string_view page : {"", "/edit", "/tasks/new"}) {
      Answer a = Get("/certificates/" + id + std::string(page), &admin_);
      EXPECT_TRUE(a.Status == 404 || a.Status == 301 || a.Status == 308) << page << " " << a.Status;
      // A page for no certificate is the missing page in the frame.
      if (a.Status == 404) {
        EXPECT_NE(a.Body.find("data-not-found"), std::string::npos) << page;
      }
    }
    for (std::string_view action : {"/edit", "/renew", "/delete"}) {
      Answer a = Post("/certificates/" + id + std::string(action), NewCertificate("x.example"), &admin_);
      EXPECT_TRUE(a.Status == 404 || a.Status == 301 || a.Status == 308) << action << " " << a.Status;
      if (a.Status == 404) {
        EXPECT_EQ(a.Body, "certificate not found\n") << action;
      }
    }
  }
  EXPECT_TRUE(All().empty());
  EXPECT_TRUE(Audit().empty());
}

TEST_F(CertificateFormsTest, BadFormsStoreNothing) {
  Fields many = NewCertificate("many.example");
  std::string names;
  for (int i = 0; i < 10000; i++) names += fmt::format("n{}.example,", i);
  many.emplace_back("sans", names);
  Fields bad_utf8 = NewCertificate("bad\xff\xfe.example");
  Fields no_name = NewCertificate("");
  Fields repeated = NewCertificate("first.example");
  repeated.emplace_back("common_name", "second.example");
  const struct {
    std::string_view name;
    Fields fields;
    int status;
    std::string body;
  } kCases[] = {
      {"10,000 names", many, 400, "invalid form\n"},
      {"invalid UTF-8", bad_utf8, 400, "invalid form\n"},
      {"no common name", no_name, 400, "common_name is required\n"},
      {"wildcard without dns-01",
       [] {
         Fields f = NewCertificate("w.example");
         f.emplace_back("wildcard", "1");
         return f;
       }(),
       400, "wildcard certificates require the dns-01 challenge\n"},
      {"web root relative",
       [] {
         Fields f = NewCertificate("w.example");
         f[2] = {"challenge", "http-01-webroot"};
         f.emplace_back("http_webroot", "var/www");
         return f;
       }(),
       400, "web root \"var/www\" must be an absolute path\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("/certificates", c.fields, &operator_);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.body);
  }
  EXPECT_TRUE(All().empty());
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ(waker_.woken, 0);

  Answer first = Post("/certificates", repeated, &operator_);
  EXPECT_EQ(first.Status, 303);
  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].CommonName, "first.example");
}

TEST_F(CertificateFormsTest, SelfTaskOnlyForExactlyOne) {
  for (std::string_view self : {"1", "true", " 1", ""}) {
    SCOPED_TRACE(self);
    Fields f = NewCertificate(fmt::format("self{}.example", self.size()));
    f.emplace_back("self", std::string(self));
    ASSERT_EQ(Post("/certificates", f, &operator_).Status, 303);
  }
  auto all = All();
  EXPECT_EQ(std::ranges::count_if(Audit(), [](const std::string& e) { return e.find("task_create") != std::string::npos; }), 1);
  for (const auto& c : all) {
    SCOPED_TRACE(c.CommonName);
    auto tasks = t_->tasks().ListByCertificate(ctx_, c.ID).value();
    if (c.CommonName != "self1.example") {
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Type, "self");
    EXPECT_TRUE(tasks[0].OnServer);
    EXPECT_EQ(tasks[0].Config, "{}");
    EXPECT_EQ(tasks[0].AgentID, "");
    auto audit = Audit();
    EXPECT_EQ(std::ranges::count(audit, "otto task_create " + c.ID + " self"), 1);
  }
}

TEST_F(CertificateFormsTest, WizardHandsOverToThePicker) {
  store::Agent a = Agent("web", {"nginx"});
  const struct {
    std::string_view name;
    std::string agent, preset, want_query;
  } kCases[] = {
      {"agent alone", a.ID, "", "agent=" + a.ID},
      {"agent and a scan suggestion", a.ID, "app=2&scan=20260301T120000Z&other=x",
       "agent=" + a.ID + "&app=2&scan=20260301T120000Z"},
      {"empty app", a.ID, "app=&scan=x", "agent=" + a.ID},
      {"unknown agent", "no-such-agent", "app=1", ""},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fields f = NewCertificate(fmt::format("wizard{}.example", n++));
    f.emplace_back("deploy_agent", c.agent);
    f.emplace_back("deploy_preset", c.preset);
    Answer got = Post("/certificates", f, &operator_);
    ASSERT_EQ(got.Status, 303);
    if (c.want_query.empty()) {
      EXPECT_EQ(got.Location, "/certificates?notice=cert_created");
      continue;
    }
    auto all = All();
    auto made = std::ranges::find(all, f[0].second, &store::Certificate::CommonName);
    ASSERT_NE(made, all.end());
    EXPECT_EQ(got.Location, "/certificates/" + made->ID + "/tasks/new?" + c.want_query);
  }
}

TEST_F(CertificateFormsTest, NewCredentialNeedsAnAdministrator) {
  Fields f = {{"common_name", "dns.example"}, {"account_email", "ops@example.test"}, {"challenge", "dns-01"},
              {"dns_provider", "hetzner"},    {"dns_credential_id", "new"},           {"new_cred_name", "mine"},
              {"new_cred_secrets", "HETZNER_API_TOKEN=abc"}};
  Answer a = Post("/certificates", f, &operator_);
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(a.Body, "only an administrator can save DNS credentials; pick a stored credential\n");
  EXPECT_TRUE(All().empty());
  EXPECT_TRUE(t_->credentials().List(ctx_).value().empty());
  EXPECT_TRUE(Audit().empty());
}

Fields NewCredentialForm(std::string common_name) {
  return {{"common_name", std::move(common_name)}, {"account_email", "ops@example.test"}, {"challenge", "dns-01"},
          {"dns_provider", "hetzner"}, {"dns_credential_id", "new"}, {"new_cred_name", "shop dns"},
          {"new_cred_secrets", "HETZNER_API_TOKEN=form-secret-value"}};
}

TEST_F(CertificateFormsTest, NewCredentialIsStoredWithItsCertificate) {
  Answer a = Post("/certificates", NewCredentialForm("dns.example"), &admin_);
  ASSERT_EQ(a.Status, 303) << a.Body;
  auto creds = t_->credentials().List(ctx_).value();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].Name, "shop dns");
  EXPECT_EQ(creds[0].Provider, "hetzner");
  EXPECT_EQ(creds[0].SecretsEnc.find("form-secret-value"), std::string::npos);
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].DNSCredentialID, creds[0].ID);
  auto audit = Audit();
  EXPECT_EQ(std::ranges::count(audit, "ann credential_create shop dns hetzner"), 1);
  EXPECT_EQ(std::ranges::count(audit, "ann certificate_create dns.example "), 1);
}

TEST_F(CertificateFormsTest, FailedCertificateWriteLeavesNoCredential) {
  BreakCertificates("INSERT");
  Answer a = Post("/certificates", NewCredentialForm("dns.example"), &admin_);
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "internal error\n");
  EXPECT_TRUE(t_->credentials().List(ctx_).value().empty());
  EXPECT_TRUE(Audit().empty());
}

TEST_F(CertificateFormsTest, EditStatusRules) {
  const struct {
    std::string_view name;
    std::string status;
    Fields change;
    std::string want;
  } kCases[] = {
      {"challenge only keeps active", "active", {{"challenge", "tls-alpn-01"}}, "active"},
      {"a new name", "active", {{"sans", "www.edit.example"}}, "pending"},
      {"another key type", "active", {{"key_type", "rsa2048"}}, "pending"},
      {"another CA", "active", {{"ca", "production"}}, "pending"},
      {"an error always retries", "error", {}, "pending"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::Certificate stored = Stored({.CommonName = "edit.example", .KeyType = "ec256",
                                        .ChallengeType = "http-01",
                                        .CADirURL = "https://acme-staging-v02.api.letsencrypt.org/directory"});
    ASSERT_TRUE(t_->db().Exec(ctx_, "UPDATE certificates SET status = ? WHERE id = ?", c.status, stored.ID).has_value());
    Fields f = NewCertificate("edit.example");
    for (const auto& [k, v] : c.change) {
      auto at = std::ranges::find(f, k, &std::pair<std::string, std::string>::first);
      if (at != f.end()) {
        at->second = v;
      } else {
        f.emplace_back(k, v);
      }
    }
    Answer a = Post("/certificates/" + stored.ID + "/edit", f, &operator_);
    ASSERT_EQ(a.Status, 303) << a.Body;
    EXPECT_EQ(a.Location, "/certificates/" + stored.ID);
    EXPECT_EQ(Reload(stored.ID).Status, c.want);
    EXPECT_EQ(Audit().front(), "otto certificate_update edit.example " + stored.ID);
  }
}

TEST_F(CertificateFormsTest, EditKeepsWhatTheFormDoesNotShow) {
  store::Certificate stored = Stored({.CommonName = "keep.example",
                                      .ChallengeType = "http-01",
                                      .CADirURL = "https://127.0.0.1:14000/dir",
                                      .HTTPIface = "127.0.0.1",
                                      .HTTPPort = "5002",
                                      .TLSIface = "127.0.0.2",
                                      .TLSPort = "5001",
                                      .RenewBeforeDays = 12,
                                      .EABKID = "kid",
                                      .EABHMAC = "stored-hmac"});
  Fields f = NewCertificate("keep.example");
  // The form offers a directory of its own as its choice and sends it back.
  for (auto& [name, value] : f) {
    if (name == "ca") value = stored.CADirURL;
  }
  f.emplace_back("sans", "www.keep.example");
  f.emplace_back("eab_kid", "kid");
  f.emplace_back("eab_hmac", "");
  ASSERT_EQ(Post("/certificates/" + stored.ID + "/edit", f, &operator_).Status, 303);
  store::Certificate got = Reload(stored.ID);
  EXPECT_EQ(got.SANs, (std::vector<std::string>{"www.keep.example"}));
  EXPECT_EQ(got.CADirURL, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(got.HTTPIface, "127.0.0.1");
  EXPECT_EQ(got.HTTPPort, "5002");
  EXPECT_EQ(got.TLSIface, "127.0.0.2");
  EXPECT_EQ(got.TLSPort, "5001");
  EXPECT_EQ(got.RenewBeforeDays, 12);
  EXPECT_EQ(got.EABHMAC, "stored-hmac");
  EXPECT_EQ(got.Status, "pending");
}

TEST_F(CertificateFormsTest, ImportedAndLocalCACertificatesAreNotEdited) {
  store::Certificate imported = Stored({.CommonName = "imported.example", .Source = "imported"});
  store::Certificate internal = Stored({.CommonName = "internal.example", .Source = "internal", .LocalCAID = "ca-1"});
  for (const auto* c : {&imported, &internal}) {
    SCOPED_TRACE(c->CommonName);
    Answer a = Post("/certificates/" + c->ID + "/edit", NewCertificate(c->CommonName), &operator_);
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body, "An imported certificate is not edited; import a new file.\n");
  }
  EXPECT_EQ(Get("/certificates/" + imported.ID + "/edit", &operator_).Location,
            "/certificates/" + imported.ID + "/import");
  EXPECT_EQ(Get("/certificates/" + internal.ID + "/edit", &operator_).Location, "/ca/ca-1");
  EXPECT_TRUE(Audit().empty());
}

TEST_F(CertificateFormsTest, RenewRedirectsAndRequests) {
  store::Certificate acme = Stored({.CommonName = "acme.example"});
  store::Certificate imported = Stored({.CommonName = "imported.example", .Source = "imported"});
  store::Certificate ca = Stored({.CommonName = "ca.example", .Source = "internal", .IsCA = true, .LocalCAID = "ca-7"});
  store::Certificate leaf = Stored({.CommonName = "leaf.example", .Source = "internal", .LocalCAID = "ca-7"});
  ASSERT_TRUE(t_->db().Exec(ctx_, "UPDATE certificates SET status = 'active', not_after = '2026-06-01T00:00:00Z'").has_value());

  EXPECT_EQ(Post("/certificates/" + imported.ID + "/renew", {}, &operator_).Location,
            "/certificates/" + imported.ID + "/import");
  EXPECT_EQ(Post("/certificates/" + ca.ID + "/renew", {}, &operator_).Location, "/ca/ca-7");
  EXPECT_TRUE(Audit().empty());
  for (const auto* c : {&acme, &leaf}) {
    SCOPED_TRACE(c->CommonName);
    Answer a = Post("/certificates/" + c->ID + "/renew", {}, &operator_);
    EXPECT_EQ(a.Status, 303);
    EXPECT_EQ(a.Location, "/certificates");
    store::Certificate got = Reload(c->ID);
    EXPECT_EQ(got.Status, "pending");
    EXPECT_EQ(got.NotAfter, base::Time{});
    EXPECT_EQ(Audit().front(), "otto certificate_renew " + c->ID + " ");
  }
  EXPECT_EQ(waker_.woken, 2);
}

TEST_F(CertificateFormsTest, DeleteReturnsOnlyToTheLocalCAPages) {
  const struct {
    std::string next, want;
  } kCases[] = {
      {"/ca/0a1b2c", "/ca/0a1b2c"},
      {"/ca", "/ca"},
      {"/ca//evil.example", "/certificates"},
      {"https://evil.example/", "/certificates"},
      {"/ca/1?x=y", "/certificates"},
      {"", "/certificates"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.next);
    store::Certificate stored = Stored({});
    store::DeploymentTask task{.CertificateID = stored.ID, .Type = "self", .OnServer = true};
    ASSERT_TRUE(t_->tasks().Create(ctx_, task).has_value());
    Answer a = Post("/certificates/" + stored.ID + "/delete", {{"next", c.next}}, &admin_);
    EXPECT_EQ(a.Status, 303);
    EXPECT_EQ(a.Location, c.want);
    EXPECT_FALSE(t_->certs().Get(ctx_, stored.ID).has_value());
    EXPECT_FALSE(t_->tasks().Get(ctx_, task.ID).value().has_value());
    EXPECT_EQ(Audit().front(), "ann certificate_delete " + stored.ID + " ");
  }
  EXPECT_EQ(waker_.woken, 0);
}

TEST_F(CertificateFormsTest, RevokeBeforeDeleteNeedsALocalCA) {
  store::Certificate stored = Stored({});
  Answer a = Post("/certificates/" + stored.ID + "/delete", {{"revoke", "1"}, {"reason", "4"}}, &operator_);
  EXPECT_EQ(a.Status, 400);
  EXPECT_FALSE(a.Body.empty());
  EXPECT_TRUE(t_->certs().Get(ctx_, stored.ID).has_value());
  EXPECT_TRUE(Audit().empty());
}

TEST_F(CertificateFormsTest, StoreFailuresAreNotReportedAsDone) {
  store::Certificate stored = Stored({});
  BreakCertificates("UPDATE");
  Answer renew = Post("/certificates/" + stored.ID + "/renew", {}, &operator_);
  EXPECT_EQ(renew.Status, 500);
  EXPECT_EQ(renew.Body, "internal error\n");
  Answer edit = Post("/certificates/" + stored.ID + "/edit", NewCertificate("stored.example"), &operator_);
  EXPECT_EQ(edit.Status, 500);
  ASSERT_TRUE(t_->db().Exec(ctx_, "DROP TRIGGER broken").has_value());
  BreakCertificates("DELETE");
  Answer del = Post("/certificates/" + stored.ID + "/delete", {}, &operator_);
  EXPECT_EQ(del.Status, 500);
  EXPECT_EQ(del.Body, "internal error\n");
  ASSERT_TRUE(t_->db().Exec(ctx_, "DROP TRIGGER broken").has_value());
  BreakCertificates("INSERT");
  Answer create = Post("/certificates", NewCertificate("new.example"), &operator_);
  EXPECT_EQ(create.Status, 500);
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ(waker_.woken, 0);
  EXPECT_TRUE(t_->certs().Get(ctx_, stored.ID).has_value());
}

// Renew and delete write the row and the audit entry together: the audit
// entry, written last, failing leaves the certificate as it was.
TEST_F(CertificateFormsTest, AFailingAuditEntryLeavesTheCertificateAsItWas) {
  store::Certificate stored = Stored({.Status = "active"});
  for (std::string_view action : {"renew", "delete"}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(t_->db()
                    .Exec(ctx_, fmt::format("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                                            "WHEN NEW.action = 'certificate_{}' "
                                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                                            action))
                    .has_value());
    Answer a = Post(fmt::format("/certificates/{}/{}", stored.ID, action), {}, &operator_);
    ASSERT_TRUE(t_->db().Exec(ctx_, "DROP TRIGGER refuse_audit").has_value());
    EXPECT_EQ(a.Status, 500);
    EXPECT_EQ(a.Body, "internal error\n");
    EXPECT_EQ(Reload(stored.ID).Status, "active");
    EXPECT_TRUE(Audit().empty());
  }
  EXPECT_EQ(waker_.woken, 0);
}

TEST_F(CertificateFormsTest, LogosAreImagesForEveryCode) {
  for (std::string_view code : {"nginx", "no-such-logo-at-all", "%3Cscript%3E", "x"}) {
    SCOPED_TRACE(code);
    Answer a = Get("/logo/" + std::string(code), nullptr);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.ContentType, "image/svg+xml");
    EXPECT_EQ(a.CacheControl, "public, max-age=86400");
    EXPECT_TRUE(a.Body.starts_with("<svg")) << a.Body.substr(0, 40);
    EXPECT_EQ(a.Body.find("<script"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::web
