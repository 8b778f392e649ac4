// The agent pages' forms over HTTP against a server with enrolled agents:
// commands, removal, rename, delete, deploy and the bulk set-up of found
// applications.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "discover/report.h"
#include "httpd/exchange_testing.h"
#include "i18n/catalog.h"
#include "web/core/http.h"
#include "i18n/message.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agent_server_testing.h"
#include "web/agents/bulksetup_internal.h"
#include "web/views/found.h"

namespace quorvane::web {
namespace {

using testing::AgentAPITest;
using testing::TestServer;
using testing::TestServerOptions;

// The page forms, each behind the session with its CSRF token and a role.
class AgentFormsTest : public AgentAPITest {
 protected:
  httpd::TestResult Form(std::string_view path, const testing::TestSession* s, std::string body = "",
                         bool csrf = true) {
    httpd::TestRequest req{.Method = "POST", .Target = std::string(path)};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (s != nullptr) {
      req.Header.Set("Cookie", t_->CookieName() + "=" + s->Token);
      if (csrf) body = "csrf_token=" + s->CSRF + (body.empty() ? "" : "&" + body);
    }
    req.Body = std::move(body);
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }
};

TEST_F(AgentFormsTest, CommandFormsByRole) {
  auto a = Enroll();
  auto viewer = t_->Session("vic", "viewer");
  auto op = t_->Session("olga", "operator");
  auto admin = t_->Session("ann", "admin");
  const struct {
    std::string_view name, word;
    const testing::TestSession* who;
    bool csrf;
    std::string back;
    int status;
    std::string location;
  } kCases[] = {
      {.name = "scan by operator", .word = "scan", .who = &op, .csrf = true, .status = 303,
       .location = "/agents/" + a.ID + "?scan=requested"},
      {.name = "scan from the list", .word = "scan", .who = &op, .csrf = true, .back = "back=list", .status = 303,
       .location = "/agents?scan=requested"},
      {.name = "scan by viewer", .word = "scan", .who = &viewer, .csrf = true, .status = 403},
      {.name = "scan without CSRF", .word = "scan", .who = &admin, .csrf = false, .status = 403},
      {.name = "restart by operator", .word = "restart", .who = &op, .csrf = true, .status = 403},
      {.name = "restart by admin", .word = "restart", .who = &admin, .csrf = true, .status = 303,
       .location = "/agents/" + a.ID + "?restart=requested"},
      {.name = "update by admin, back not exactly list", .word = "update", .who = &admin, .csrf = true,
       .back = "back=List", .status = 303, .location = "/agents/" + a.ID + "?update=requested"},
      {.name = "update by operator", .word = "update", .who = &op, .csrf = true, .status = 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t audits = Audit().size();
    auto got = Form(fmt::format("/agents/{}/{}", a.ID, c.word), c.who, c.back, c.csrf);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), c.location);
    auto audit = Audit();
    if (c.status != 303) {
      EXPECT_EQ(audit.size(), audits);
      continue;
    }
    ASSERT_EQ(audit.size(), audits + 1);
    EXPECT_EQ(audit.front().Action, "agent_" + std::string(c.word));
    EXPECT_EQ(audit.front().Actor, c.who->Token == op.Token ? "olga" : "ann");
    EXPECT_EQ(audit.front().Target, a.ID);
    EXPECT_EQ(audit.front().Detail, "");
  }
  store::Agent s = Agent(a.ID);
  EXPECT_FALSE(base::IsZero(s.ScanRequestedAt));
  EXPECT_FALSE(base::IsZero(s.RestartRequestedAt));
  EXPECT_FALSE(base::IsZero(s.UpdateRequestedAt));

  std::size_t audits = Audit().size();
  auto unknown = Form("/agents/no-such-agent/restart", &admin);
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_NE(unknown.Body.find("data-not-found"), std::string::npos) << unknown.Body;
  EXPECT_EQ(Audit().size(), audits);
}

TEST_F(AgentFormsTest, RemovalForms) {
  auto able = Enroll({{"hostname", "able"}, {"capabilities", nlohmann::json::array({"nginx", "remove"})}});
  auto old = Enroll({{"hostname", "old"}, {"capabilities", nlohmann::json::array({"nginx", "Remove"})}});
  auto op = t_->Session("olga", "operator");
  auto admin = t_->Session("ann", "admin");

  EXPECT_EQ(Form("/agents/" + able.ID + "/uninstall", &op).Status, 403);
  EXPECT_EQ(Form("/agents/" + able.ID + "/uninstall", &admin, "", false).Status, 403);
  EXPECT_FALSE(Agent(able.ID).RemovePending());

  auto cannot = Form("/agents/" + old.ID + "/uninstall", &admin);
  EXPECT_EQ(cannot.Status, 409);
  EXPECT_EQ(cannot.Body, "this agent version cannot remove itself; update it first\n");
  EXPECT_FALSE(Agent(old.ID).RemovePending());

  auto missing = Form("/agents/nobody/uninstall", &admin);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_NE(missing.Body.find("data-not-found"), std::string::npos) << missing.Body;
  EXPECT_TRUE(Audit().empty());

  // A failed removal left an error; a new request clears it.
  ASSERT_TRUE(t_->agents().CancelRemove(ctx_, able.ID, "earlier failure").has_value());
  auto asked = Form("/agents/" + able.ID + "/uninstall", &admin);
  EXPECT_EQ(asked.Status, 303);
  EXPECT_EQ(asked.Header.Get("Location"), "/agents/" + able.ID + "?remove=requested");
  EXPECT_TRUE(Agent(able.ID).RemovePending());
  EXPECT_EQ(Agent(able.ID).RemoveError, "");
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "agent_remove_request");
  EXPECT_EQ(audit[0].Detail, "Agent 001 (able)");

  EXPECT_EQ(Form("/agents/" + able.ID + "/uninstall/cancel", &op).Status, 403);
  auto cancelled = Form("/agents/" + able.ID + "/uninstall/cancel", &admin);
  EXPECT_EQ(cancelled.Status, 303);
  EXPECT_EQ(cancelled.Header.Get("Location"), "/agents/" + able.ID);
  EXPECT_FALSE(Agent(able.ID).RemovePending());
  // A report after the withdrawal, not local, is refused.
  auto late = Call("POST", "/api/v1/agents/" + able.ID + "/removed", R"({"ok":true})", able.Secret);
  EXPECT_EQ(late.Status, 409);

  // The withdrawal of an unknown agent changes nothing, yet audits and redirects.
  auto unknown = Form("/agents/nobody/uninstall/cancel", &admin);
  EXPECT_EQ(unknown.Status, 303);
  EXPECT_EQ(unknown.Header.Get("Location"), "/agents/nobody");
  audit = Audit();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].Action, "agent_remove_cancel");
  EXPECT_EQ(audit[0].Target, "nobody");
}

// Each form writes the agent's row and its audit entry together: the audit
// entry, written last, failing leaves the agent as it was.
TEST_F(AgentFormsTest, AFailingAuditEntryLeavesTheAgentAsItWas) {
  auto a = Enroll({{"hostname", "kept"}, {"capabilities", nlohmann::json::array({"nginx", "remove"})}});
  ASSERT_TRUE(t_->agents().SetName(ctx_, a.ID, "front").has_value());
  auto admin = t_->Session("ann", "admin");
  const struct {
    std::string_view action;
    std::string path, body;
  } kCases[] = {
      {"agent_scan", "/agents/" + a.ID + "/scan", ""},
      {"agent_restart", "/agents/" + a.ID + "/restart", ""},
      {"agent_update", "/agents/" + a.ID + "/update", ""},
      {"agent_rename", "/agents/" + a.ID + "/name", "name=renamed"},
      {"agent_remove_request", "/agents/" + a.ID + "/uninstall", ""},
      {"agent_delete", "/agents/" + a.ID + "/delete", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(t_->db()
                    .Exec(ctx_, "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                                    std::string(c.action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .has_value());
    auto got = Form(c.path, &admin, c.body);
    ASSERT_TRUE(t_->db().Exec(ctx_, "DROP TRIGGER refuse_audit").has_value());
    EXPECT_EQ(got.Status, 500) << got.Body;
    auto kept = Agent(a.ID);
    EXPECT_EQ(kept.Name, "front");
    EXPECT_TRUE(base::IsZero(kept.ScanRequestedAt));
    EXPECT_TRUE(base::IsZero(kept.RestartRequestedAt));
    EXPECT_TRUE(base::IsZero(kept.UpdateRequestedAt));
    EXPECT_FALSE(kept.RemovePending());
  }
  ASSERT_TRUE(t_->agents().RequestRemove(ctx_, a.ID).has_value());
  ASSERT_TRUE(t_->db()
                  .Exec(ctx_, "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  EXPECT_EQ(Form("/agents/" + a.ID + "/uninstall/cancel", &admin).Status, 500);
  EXPECT_TRUE(Agent(a.ID).RemovePending());
  EXPECT_TRUE(Audit().empty());
}

TEST_F(AgentFormsTest, FormsWithoutAgentStore) {
  t_ = std::make_unique<TestServer>(TestServerOptions{.Adjust = [](ServerOptions& o) { o.agents = nullptr; }});
  auto admin = t_->Session("ann", "admin");
  for (std::string_view path : {"/agents/a/restart", "/agents/a/scan", "/agents/a/update", "/agents/a/uninstall",
                                "/agents/a/uninstall/cancel"}) {
    SCOPED_TRACE(path);
    auto got = Form(path, &admin);
    EXPECT_EQ(got.Status, 503);
    EXPECT_EQ(got.Body, "agents unavailable\n");
  }
}

TEST(CommandFlashTest, FirstRequestedKeyInFixedOrder) {
  const struct {
    std::string_view name, query, lang, want;
  } kCases[] = {
      {.name = "restart before scan", .query = "scan=requested&restart=requested", .lang = "en",
       .want = "Restart requested. The agent restarts on its next poll, after its poll interval at the latest (30 "
               "seconds by default)."},
      {.name = "remove", .query = "remove=requested", .lang = "en",
       .want = "Uninstall requested. The agent removes itself with its next heartbeat and then disappears from the "
               "list."},
      {.name = "first value only", .query = "restart=x&restart=requested&update=requested", .lang = "en",
       .want = "Update requested. On its next poll the agent fetches this server's program, checks it and restarts; "
               "the new version shows here after that."},
      {.name = "not exactly requested", .query = "scan=Requested", .lang = "en", .want = ""},
      {.name = "none", .query = "", .lang = "en", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestExchange ex({.Target = "/agents?" + std::string(c.query)});
    ex.Req().MutableHeader().Set("Accept-Language", std::string(c.lang));
    EXPECT_EQ(commandFlash(ex.Req()), c.want);
  }
  httpd::TestExchange de({.Target = "/agents?scan=requested"});
  de.Req().MutableHeader().Set("Accept-Language", "de");
  EXPECT_EQ(commandFlash(de.Req()), i18n::T("de", "agents.flash.scan"));
  EXPECT_NE(commandFlash(de.Req()), i18n::T("en", "agents.flash.scan"));
}

TEST_F(AgentFormsTest, RenameForm) {
  auto a = Enroll({{"hostname", "web1"}});
  auto op = t_->Session("olga", "operator");
  auto admin = t_->Session("ann", "admin");
  const struct {
    std::string_view name;
    const testing::TestSession* who;
    std::string body;
    int status;
    std::string location, stored;
  } kCases[] = {
      {"operator refused", &op, "name=x", 403, "", ""},
      {"trimmed, back to the detail page", &admin, "name=+Web+Front+", 303, "/agents/" + a.ID, "Web Front"},
      {"from the list", &admin, "name=lister&back=%2Fagents", 303, "/agents", "lister"},
      {"outside back goes to the detail page", &admin, "name=x&back=https%3A%2F%2Fevil.example%2F", 303,
       "/agents/" + a.ID, "x"},
      {"blanks clear the name", &admin, "name=+++", 303, "/agents/" + a.ID, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t audits = Audit().size();
    auto got = Form("/agents/" + a.ID + "/name", c.who, c.body);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), c.location);
    if (c.status != 303) {
      EXPECT_EQ(Audit().size(), audits);
      continue;
    }
    EXPECT_EQ(Agent(a.ID).Name, c.stored);
    auto audit = Audit();
    ASSERT_EQ(audit.size(), audits + 1);
    EXPECT_EQ(audit.front().Action, "agent_rename");
    EXPECT_EQ(audit.front().Target, a.ID);
    EXPECT_EQ(audit.front().Detail, c.stored);
  }
  // An unknown agent changes nothing and is not reported.
  auto unknown = Form("/agents/nobody/name", &admin, "name=x");
  EXPECT_EQ(unknown.Status, 303);
  EXPECT_EQ(unknown.Header.Get("Location"), "/agents/nobody");
}

TEST_F(AgentFormsTest, DeleteForm) {
  auto a = Enroll({{"hostname", "web1"}});
  auto op = t_->Session("olga", "operator");
  auto admin = t_->Session("ann", "admin");
  EXPECT_EQ(Form("/agents/" + a.ID + "/delete", &op).Status, 403);
  EXPECT_EQ(Form("/agents/" + a.ID + "/delete", &admin, "", false).Status, 403);
  EXPECT_TRUE(t_->agents().Get(ctx_, a.ID).value().has_value());

  // A store that refuses the delete: the record stays, and nothing says it went.
  ASSERT_TRUE(t_->db().Exec(ctx_, "CREATE TRIGGER keep_agents BEFORE DELETE ON agents BEGIN SELECT RAISE(ABORT, 'kept'); END").has_value());
  auto refused = Form("/agents/" + a.ID + "/delete", &admin);
  EXPECT_EQ(refused.Status, 500);
  EXPECT_EQ(refused.Body, "internal error\n");
  EXPECT_TRUE(Audit().empty());
  EXPECT_TRUE(t_->agents().Get(ctx_, a.ID).value().has_value());
  ASSERT_TRUE(t_->db().Exec(ctx_, "DROP TRIGGER keep_agents").has_value());

  const std::string name = agentDisplayName(t_->agents().Get(ctx_, a.ID).value().value());
  for (const std::string& id : {a.ID, std::string("no-such-agent")}) {
    SCOPED_TRACE(id);
    std::size_t audits = Audit().size();
    auto got = Form("/agents/" + id + "/delete", &admin);
    EXPECT_EQ(got.Status, 303) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), "/agents");
    auto audit = Audit();
    ASSERT_EQ(audit.size(), audits + 1);
    EXPECT_EQ(audit.front().Action, "agent_delete");
    EXPECT_EQ(audit.front().Target, id);
    // The name as it was, for the agent that existed.
    EXPECT_EQ(audit.front().Detail, id == a.ID ? name : "");
  }
  EXPECT_FALSE(t_->agents().Get(ctx_, a.ID).value().has_value());
}

TEST_F(AgentFormsTest, DeployRedirectsToThePicker) {
  store::Certificate cert{.CommonName = "www.example.com"};
  ASSERT_TRUE(t_->certs().Create(ctx_, cert).has_value());
  store::Certificate other{.CommonName = "shop.example.com"};
  ASSERT_TRUE(t_->certs().Create(ctx_, other).has_value());
  auto viewer = t_->Session("vic", "viewer");
  auto op = t_->Session("olga", "operator");
  auto get = [&](const std::string& target, const testing::TestSession& s) {
    httpd::TestRequest req{.Method = "GET", .Target = target};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Cookie", t_->CookieName() + "=" + s.Token);
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  };
  const struct {
    std::string_view name;
    std::string target;
    const testing::TestSession* who;
    int status;
    std::string location, body;
  } kCases[] = {
      {"viewer refused", "/agents/ghost/deployments/new?cert=" + cert.ID, &viewer, 403, "", ""},
      // Refusals go back to the agent's form, which says why.
      {"no cert", "/agents/ghost/deployments/new", &op, 303, "/agents/ghost?deploy=choose#agent_deploy_cert", ""},
      {"unknown cert", "/agents/ghost/deployments/new?cert=nope", &op, 303, "/agents/ghost?deploy=choose#agent_deploy_cert", ""},
      {"typed name of no certificate", "/agents/ghost/deployments/new?cert=" + cert.ID + "&domain=nope.example%26x",
       &op, 303, "/agents/ghost?deploy=unknown&domain=nope.example%26x#agent_deploy_cert", ""},
      {"a typed name beats the preset", "/agents/ghost/deployments/new?cert=" + cert.ID + "&domain=+Shop.Example.com+",
       &op, 303, "/certificates/" + other.ID + "/tasks/new?agent=ghost", ""},
      {"a typed name alone", "/agents/ghost/deployments/new?domain=shop.example.com", &op, 303,
       "/certificates/" + other.ID + "/tasks/new?agent=ghost", ""},
      {"the preset's own name", "/agents/ghost/deployments/new?cert=" + cert.ID + "&domain=www.example.com", &op, 303,
       "/certificates/" + cert.ID + "/tasks/new?agent=ghost", ""},
      {"unknown agent still goes to the picker", "/agents/ghost/deployments/new?cert=" + cert.ID, &op, 303,
       "/certificates/" + cert.ID + "/tasks/new?agent=ghost", ""},
      {"a found application's preset", "/agents/a1/deployments/new?cert=" + cert.ID + "&preset=app%3D3%26scan%3D99",
       &op, 303, "/certificates/" + cert.ID + "/tasks/new?agent=a1&app=3&scan=99", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = get(c.target, *c.who);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), c.location);
    if (!c.body.empty()) {
      EXPECT_EQ(got.Body, c.body);
    }
  }
}

// An agent whose last scan found sites, and the bulk form over them.
class BulkSetupTest : public AgentFormsTest {
 protected:
  BulkSetupTest() { certificate_stores_ = true; }
  void SetUp() override {
    AgentFormsTest::SetUp();
    if (IsSkipped()) return;
    agent_ = Enroll({{"hostname", "web1"}, {"capabilities", nlohmann::json::array({"nginx"})}});
    existing_ = Cert("old.example.com");
    tmpl_ = Cert("template.example.com");
    tmpl_.KeyType = "ec384";
    tmpl_.AccountEmail = "ops@example.com";
    tmpl_.RenewBeforeDays = 21;
    tmpl_.HTTPAgentID = agent_.ID;
    ASSERT_TRUE(t_->db().Exec(ctx_, "UPDATE certificates SET key_type = ?, account_email = ?, renew_before_days = ?,"
                                    " http_agent_id = ? WHERE id = ?",
                              tmpl_.KeyType, tmpl_.AccountEmail, tmpl_.RenewBeforeDays, tmpl_.HTTPAgentID, tmpl_.ID)
                    .has_value());
    webroot_ = Cert("webroot.example.com");
    ASSERT_TRUE(
        t_->db().Exec(ctx_, "UPDATE certificates SET http_webroot = '/var/www' WHERE id = ?", webroot_.ID).has_value());

    auto site = [](std::string name, std::vector<std::string> hosts, std::string file) {
      return discover::App{.Kind = "nginx", .Name = std::move(name), .Hosts = std::move(hosts),
                           .Suggest = discover::Suggestion{.Type = "nginx",
                                                           .Config = {{"cert_path", file + ".pem"},
                                                                      {"key_path", file + ".key"}}}};
    };
    report_.ScannedAt = base::ParseRFC3339("2026-03-01T10:00:00.5Z").value();
    report_.Apps = {
        // Two sites of the same names, each claiming its own files.
        /*0*/ site("shop", {"shop.example.com", "cart.example.com"}, "/etc/a/shop"),
        /*1*/ site("shop-mirror", {"shop.example.com", "cart.example.com"}, "/etc/b/shop"),
        /*2*/ site("legacy", {"old.example.com"}, "/etc/c/{name}"),
        /*3*/ discover::App{.Kind = "nginx", .Name = "", .Hosts = {"broken.example.com"},
                            .Suggest = discover::Suggestion{.Type = "nginx", .Config = {{"cert_path", "/x.pem"}}}},
        /*4*/ discover::App{.Kind = "apache", .Name = "plain", .Hosts = {"plain.example.com"}},
    };
    ASSERT_TRUE(t_->agents().SetInventory(ctx_, agent_.ID, discover::EncodeReport(report_)));
    stamp_ = views::ScanStamp(report_.ScannedAt);
  }

  store::Certificate Cert(std::string cn) {
    store::Certificate c{.CommonName = std::move(cn), .Status = "active"};
    EXPECT_TRUE(t_->certs().Create(ctx_, c).has_value());
    return c;
  }
  httpd::TestResult PostSetup(std::string body, const testing::TestSession* who = nullptr) {
    auto op = t_->Session("olga", "operator");
    return Form("/agents/" + agent_.ID + "/apps/setup", who != nullptr ? who : &op, std::move(body));
  }
  std::vector<store::DeploymentTask> Tasks() { return t_->tasks().ListAssignedToAgent(ctx_, agent_.ID).value(); }
  std::vector<store::Certificate> Certs() { return t_->certs().List(ctx_).value(); }
  std::string Back(std::string query) { return "/agents/" + agent_.ID + "?" + query; }

  Enrolled agent_;
  store::Certificate existing_, tmpl_, webroot_;
  discover::Report report_;
  std::string stamp_;
};

TEST_F(BulkSetupTest, RefusalsChangeNothing) {
  auto viewer = t_->Session("vic", "viewer");
  const struct {
    std::string_view name;
    std::string body;
    const testing::TestSession* who;
    int status;
    std::string location, answer;
  } kCases[] = {
      {"viewer", "scan=" + stamp_ + "&app=2", &viewer, 403, "", ""},
      {"stale scan", "scan=1&app=0&template=" + tmpl_.ID, nullptr, 303, Back("setup=stale"), ""},
      {"no scan", "app=0&template=" + tmpl_.ID, nullptr, 303, Back("setup=stale"), ""},
      {"create without template", "scan=" + stamp_ + "&app=2&app=0", nullptr, 400, "",
       "choose a domain whose settings the new domains take\n"},
      {"unknown template", "scan=" + stamp_ + "&app=0&template=nope", nullptr, 400, "",
       "choose a domain whose settings the new domains take\n"},
      {"template with a web root", "scan=" + stamp_ + "&app=0&template=" + webroot_.ID, nullptr, 400, "",
       "choose a domain whose settings the new domains take\n"},
  };
  const std::size_t certs = Certs().size();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = PostSetup(c.body, c.who);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), c.location);
    if (!c.answer.empty()) {
      EXPECT_EQ(got.Body, c.answer);
    }
    EXPECT_TRUE(Tasks().empty());
    EXPECT_EQ(Certs().size(), certs);
  }
  EXPECT_EQ(Form("/agents/nobody/apps/setup", &viewer).Status, 403);
  auto op = t_->Session("olga", "operator");
  auto unknown = Form("/agents/nobody/apps/setup", &op, "scan=" + stamp_);
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_NE(unknown.Body.find("data-not-found"), std::string::npos) << unknown.Body;
}

TEST_F(BulkSetupTest, PositionsAreFilteredSilently) {
  // Not numbers, negative, past the end, repeated, or without a plan.
  auto got = PostSetup("scan=" + stamp_ + "&app=x&app=-1&app=99&app=1e9&app=4&app=4");
  EXPECT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), Back("domains=0&setup=done&tasks=0"));
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(BulkSetupTest, DeployOnlyNeedsNoTemplate) {
  auto got = PostSetup("scan=" + stamp_ + "&app=2");
  EXPECT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), Back("domains=0&setup=done&tasks=1"));
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].CertificateID, existing_.ID);
  EXPECT_EQ(tasks[0].Type, "nginx");
  EXPECT_EQ(nlohmann::json::parse(tasks[0].Config),
            (nlohmann::json{{"cert_path", "/etc/c/old.example.com.pem"}, {"key_path", "/etc/c/old.example.com.key"}}));

  // The same again: the target is covered, nothing new and nothing failed.
  auto again = PostSetup("scan=" + stamp_ + "&app=2");
  EXPECT_EQ(again.Header.Get("Location"), Back("domains=0&setup=done&tasks=0"));
  EXPECT_EQ(Tasks().size(), 1u);
}

TEST_F(BulkSetupTest, SharedNamesMakeOneCertificateFromTheTemplate) {
  const std::size_t certs = Certs().size();
  auto got = PostSetup("scan=" + stamp_ + "&app=0&app=1&app=3&app=2&template=" + tmpl_.ID);
  EXPECT_EQ(got.Status, 303) << got.Body;
  // The nameless site without a key path gets its certificate, fails its
  // task's check and is named by its kind; what was stored stays.
  EXPECT_EQ(got.Header.Get("Location"), Back("domains=2&failed=nginx&setup=done&tasks=3"));
  auto all = Certs();
  ASSERT_EQ(all.size(), certs + 2);
  auto made = std::find_if(all.begin(), all.end(), [](const auto& c) { return c.CommonName == "shop.example.com"; });
  ASSERT_NE(made, all.end());
  EXPECT_EQ(made->SANs, (std::vector<std::string>{"cart.example.com"}));
  EXPECT_EQ(made->Status, "pending");
  EXPECT_EQ(made->KeyType, "ec384");
  EXPECT_EQ(made->AccountEmail, "ops@example.com");
  EXPECT_EQ(made->RenewBeforeDays, 21);
  EXPECT_EQ(made->HTTPAgentID, "") << "the template's HTTP agent is not taken";
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(std::count_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.CertificateID == made->ID; }), 2);

  std::vector<std::string> actions;
  for (const auto& a : Audit()) actions.push_back(a.Action);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "certificate_create"), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "task_create"), 3);
}

TEST_F(BulkSetupTest, FromTemplateAndSummary) {
  store::Certificate tmpl{.ID = "t", .CommonName = "t.example.com", .KeyType = "rsa2048", .ChallengeType = "dns",
                          .HTTPWebroot = "/var/www", .HTTPAgentID = "a1", .EABKID = "kid", .EABHMAC = "hmac"};
  store::Certificate got = fromTemplate(tmpl, {"a.example.com", " B.example.com", "a.example.com", "b.example.com"});
  EXPECT_EQ(got.ID, "");
  EXPECT_EQ(got.CommonName, "a.example.com");
  EXPECT_EQ(got.SANs, (std::vector<std::string>{"b.example.com"}));
  EXPECT_EQ(got.KeyType, "rsa2048");
  EXPECT_EQ(got.ChallengeType, "dns");
  EXPECT_EQ(got.EABKID, "kid");
  EXPECT_EQ(got.EABHMAC, "hmac");
  EXPECT_EQ(got.HTTPWebroot, "");
  EXPECT_EQ(got.HTTPAgentID, "");

  const struct {
    std::string query, want;
  } kCases[] = {
      {"setup=done&tasks=2&domains=1", "Set up. New deployments: 2, new domains: 1."},
      {"setup=done&tasks=0&domains=0&failed=shop%2C+blog",
       "Set up. New deployments: 0, new domains: 0. Not set up: shop, blog. Setting them up one by one shows the "
       "reason."},
      {"setup=done&tasks=1&domains=0&failed=", "Set up. New deployments: 1, new domains: 0."},
      {"setup=stale", "A newer scan has arrived in the meantime. Please select the sites again."},
      {"setup=other", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    httpd::TestExchange ex({.Target = "/agents/x?" + c.query});
    ex.Req().MutableHeader().Set("Accept-Language", "en");
    EXPECT_EQ(setupFlash(ex.Req()), c.want);
  }
}

}  // namespace
}  // namespace quorvane::web
