// Target matching, links and presets as tables; the application plans of a
// stored report over a real migrated database with the real catalogue; the
// primary address rules over a replaced system source.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "httpd/exchange_testing.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/store_testing.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/agentapps.h"
#include "web/core/primary_address_internal.h"
#include "web/server.h"

namespace quorvane::web {
namespace {

using Strings = std::vector<std::string>;
using discover::App;
using discover::Suggestion;

store::DeploymentTask Task(std::string id, std::string type, std::string config, std::string cert = "") {
  return {.ID = std::move(id), .CertificateID = std::move(cert), .Type = std::move(type), .Config = std::move(config)};
}

TEST(TargetRulesTest, PlaceholdersAndTaskTargets) {
  settingsMap s = {{"cert_path", "/etc/{name}/{name}.pem"}, {"port", "443"}};
  EXPECT_EQ(fillSuggestion(s, "wildcard.example.com"),
            (settingsMap{{"cert_path", "/etc/wildcard.example.com/wildcard.example.com.pem"}, {"port", "443"}}));
  EXPECT_EQ(s.at("cert_path"), "/etc/{name}/{name}.pem") << "the input stays";
  EXPECT_TRUE(hasPlaceholder(s));
  EXPECT_FALSE(hasPlaceholder({{"cert_path", "/etc/name.pem"}, {"x", "{nam}"}}));

  const struct {
    std::string_view name, config, target;
  } kCases[] = {
      {"first key in key order", R"({"config_path":"/c","cert_path":"/Etc/A.pem"})", "/etc/a.pem"},
      {"an empty value is passed over", R"({"cert_path":"","site_name":"Default Web Site"})", "default web site"},
      {"other JSON types are passed over", R"({"cert_path":5,"services":["x"],"cert_dir":"/D"})", "/d"},
      {"keystore", R"({"keystore_path":"/opt/KS.p12"})", "/opt/ks.p12"},
      {"no target key", R"({"url":"https://x"})", ""},
      {"not JSON", R"({"cert_path":)", ""},
      {"JSON but no object", R"(["cert_path"])", ""},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = Task("t", "nginx", std::string(c.config));
    EXPECT_EQ(taskTarget(t), c.target);
  }
  EXPECT_FALSE(taskConfig(Task("t", "nginx", "[1]")));
  EXPECT_TRUE(taskConfig(Task("t", "nginx", "{}")));
}

TEST(TargetRulesTest, SameTargetFoldsCase) {
  const struct {
    std::string_view name, config;
    settingsMap settings;
    bool want;
  } kCases[] = {
      {"letter case aside", R"({"cert_path":"/ETC/Nginx/A.pem"})", {{"cert_path", "/etc/nginx/a.pem"}}, true},
      {"Unicode folding", R"({"site_name":"Straße ÄÖ"})", {{"site_name", "STRAßE äö"}}, true},
      {"Kelvin sign", R"({"cert_dir":"/\u212Aeys"})", {{"cert_dir", "/keys"}}, true},
      {"a later key matches", R"({"cert_path":"/a","config_path":"/C"})", {{"cert_path", "/b"}, {"config_path", "/c"}}, true},
      {"different paths", R"({"cert_path":"/a"})", {{"cert_path", "/b"}}, false},
      {"only keys that identify a target", R"({"key_path":"/k"})", {{"key_path", "/k"}}, false},
      {"invalid JSON never matches", R"({"cert_path":"/a")", {{"cert_path", "/a"}}, false},
      {"empty task value", R"({"cert_path":""})", {{"cert_path", ""}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameTarget(Task("t", "nginx", std::string(c.config)), c.settings), c.want);
  }
}

TEST(TargetRulesTest, ClaimedTargetsAndCoveringTask) {
  std::vector<App> apps = {
      App{.Suggest = Suggestion{.Type = "nginx", .Config = {{"cert_path", "/etc/Other.pem"}, {"key_path", "/k"}}}},
      App{.Suggest = Suggestion{.Type = "nginx", .Config = {{"cert_path", "/etc/{name}.pem"}}}},
      App{.Suggest = Suggestion{.Type = "iis", .Config = {{"site_name", "Shop"}, {"services", ""}}}},
      App{},
  };
  const auto claimed = claimedTargets(apps);
  EXPECT_EQ(claimed, (std::set<std::string>{"/etc/other.pem", "shop"}));

  const std::vector<store::DeploymentTask> tasks = {
      Task("broken", "nginx", "{not json", "c1"),
      Task("other-app", "nginx", R"({"cert_path":"/etc/other.pem"})", "c1"),
      Task("same-target", "nginx", R"({"cert_path":"/ETC/mine.pem"})", "c9"),
      Task("apache", "apache", R"({"cert_path":"/etc/a.pem"})", "c2"),
      Task("unclaimed", "apache", R"({"cert_path":"/etc/b.pem"})", "c2"),
  };
  const struct {
    std::string_view name, cert, type;
    settingsMap settings;
    std::string_view want;
  } kCases[] = {
      {"same type and target, whatever the certificate", "c1", "nginx", {{"cert_path", "/etc/mine.pem"}}, "same-target"},
      {"same target without certificate", "", "nginx", {{"cert_path", "/etc/MINE.pem"}}, "same-target"},
      {"no target and no certificate", "", "nginx", {{"cert_path", "/elsewhere"}}, ""},
      {"a broken configuration counts as no target", "c1", "nginx", {{"cert_path", "/elsewhere"}}, "broken"},
      {"the target of another app's suggestion is passed over", "c2", "apache", {{"cert_path", "/x"}}, "apache"},
      {"the type must match", "c2", "tomcat", {{"cert_path", "/etc/a.pem"}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* got = coveringTask(tasks, c.cert, c.type, c.settings, claimed);
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
  // A task of the right certificate whose target another suggestion claims.
  std::vector<store::DeploymentTask> claimed_only = {tasks[1]};
  EXPECT_EQ(coveringTask(claimed_only, "c1", "nginx", {{"cert_path", "/new"}}, claimed), nullptr);
}

TEST(TargetRulesTest, SharedFilesOfUnmanagedApps) {
  std::vector<App> apps = {
      App{.Name = "a", .CertFile = "/etc/ssl/Site.pem"},
      App{.Name = "b", .CertFile = "/etc/ssl/other.pem"},
      App{.Name = "c", .CertFile = "/ETC/SSL/site.pem"},
      App{.Name = "d", .CertFile = "/etc/ssl/site.pem", .Managed = "certbot"},
      App{.Name = "e"},
      App{.Name = "f"},
  };
  EXPECT_EQ(fileKey(apps[0]), "/etc/ssl/site.pem");
  EXPECT_EQ(fileKey(apps[3]), "");
  EXPECT_EQ(fileKey(apps[4]), "");
  EXPECT_EQ(sharedFiles(apps), (std::map<std::string, std::vector<std::size_t>>{{"/etc/ssl/site.pem", {0, 2}}}));
}

TEST(PlanRulesTest, KeysInternalAppsAndCapabilities) {
  EXPECT_EQ(appKey(App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Container = "web"}),
            "nginx||/etc/nginx/nginx.conf||web");
  EXPECT_EQ(appKey(App{}), "||||");

  discover::Cert pub{.Subject = "www.example.com", .DNSNames = {"www.example.com"}};
  discover::Cert lan{.Subject = "nas.lan", .DNSNames = {"nas.lan"}};
  discover::Cert subject_only{.Subject = "www.example.com"};
  discover::Cert lan_subject{.Subject = "nas.lan"};
  discover::Cert no_names{};
  discover::Cert self{.DNSNames = {"www.example.com"}, .SelfSigned = true};
  const struct {
    std::string_view name;
    App app;
    bool want;
  } kCases[] = {
      {"no certificate", {.Hosts = {"nas.lan"}}, false},
      {"a public host", {.Hosts = {"nas.lan", "www.example.com"}, .Cert = self}, false},
      {"self-signed", {.Hosts = {"nas.lan"}, .Cert = self}, true},
      {"self-signed without hosts", {.Cert = self}, true},
      {"public certificate names", {.Hosts = {"nas.lan"}, .Cert = pub}, false},
      {"internal certificate names", {.Cert = lan}, true},
      {"a public subject without names", {.Cert = subject_only}, false},
      {"an internal subject", {.Cert = lan_subject}, true},
      {"nothing to go by", {.Cert = no_names}, true},
  };
  for (const auto& c : kCases) EXPECT_EQ(internalApp(c.app), c.want) << c.name;

  EXPECT_TRUE(agentRuns(store::Agent{}, "nginx"));
  EXPECT_TRUE(agentRuns(store::Agent{.Capabilities = {"apache", "nginx"}}, "nginx"));
  EXPECT_FALSE(agentRuns(store::Agent{.Capabilities = {"apache", "NGINX"}}, "nginx"));
  EXPECT_EQ(createNames({"*.example.com", "a.example.com", "*.b.example.com", "b.example.com"}),
            (Strings{"a.example.com", "b.example.com"}));
  EXPECT_EQ(hostNames(App{.Cert = pub}), Strings{});
}

TEST(LinksTest, BuildersEncodeLikeAQueryEncoder) {
  EXPECT_EQ(createURL({"a.example.com"}, "ag 1"), "/certificates/new?agent=ag+1&common_name=a.example.com");
  EXPECT_EQ(createURL({"a.example.com", "b.example.com", "c.example.com"}, "a1"),
            "/certificates/new?agent=a1&common_name=a.example.com&sans=b.example.com%2C+c.example.com");
  EXPECT_EQ(addNamesURL("c1", {"x.example.com", "ü.example.com"}),
            "/certificates/c1/edit?add_sans=x.example.com%2C+%C3%BC.example.com");
  EXPECT_EQ(findURL("c1", "a1", "app=3&scan=17"), "/certificates/c1/tasks/new?agent=a1&app=3&scan=17");
}

// A server over a migrated database with agents, certificates and tasks.
class PlansTest : public ::testing::Test {
 protected:
  PlansTest()
      : agents_(db_.db()), certs_(db_.db()), tasks_(db_.db()), lines_(std::make_shared<logging::LineBuffer>()) {
    ServerOptions o;
    o.agents = &agents_;
    o.certs = &certs_;
    o.tasks = &tasks_;
    o.logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, lines_);
    server_ = NewServer(std::move(o));
  }

  store::Agent AddAgent(std::vector<std::string> capabilities = {}) {
    store::Agent a{.Name = "host", .Hostname = "host", .Capabilities = std::move(capabilities)};
    EXPECT_TRUE(agents_.Create(ctx(), a));
    return a;
  }
  store::Certificate AddCert(std::string cn, std::vector<std::string> sans = {}) {
    store::Certificate c{.CommonName = std::move(cn), .SANs = std::move(sans), .Status = "active"};
    auto made = certs_.Create(ctx(), c);
    EXPECT_TRUE(made) << made.error().Message();
    return c;
  }
  void Upload(const store::Agent& a, const discover::Report& r) {
    ASSERT_TRUE(agents_.SetInventory(ctx(), a.ID, discover::EncodeReport(r)));
  }
  appPlans Plans(const store::Agent& a, const std::vector<store::DeploymentTask>& tasks = {}) {
    return *server_->agentApps().agentAppPlans(ctx(), a, tasks);
  }
  const base::Context& ctx() { return db_.ctx(); }

  store::testing::TestDB db_;
  store::AgentRepo agents_;
  store::CertificateRepo certs_;
  store::DeploymentTaskRepo tasks_;
  std::shared_ptr<logging::LineBuffer> lines_;
  std::unique_ptr<Server> server_;
};

TEST_F(PlansTest, NoOrBrokenInventoryGivesNothing) {
  auto agent = AddAgent();
  auto none = Plans(agent);
  EXPECT_TRUE(none.Rows.empty());
  EXPECT_TRUE(none.Actions.empty());
  EXPECT_FALSE(none.Report);
  EXPECT_TRUE(lines_->Lines().empty());

  for (std::string_view bad : {R"({"apps":"nginx"})", R"({"apps":[{"hosts":[1]}]})", "not json"}) {
    ASSERT_TRUE(agents_.SetInventory(ctx(), agent.ID, bad));
    auto got = Plans(agent);
    EXPECT_TRUE(got.Rows.empty());
    EXPECT_FALSE(got.Report);
  }
  auto logged = lines_->Lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[0].find("decode agent scan result"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(agent.ID), std::string::npos) << logged[0];
}

TEST_F(PlansTest, RowsAndActions) {
  auto agent = AddAgent({"nginx", "pfx", "tomcat"});
  auto ab = AddCert("a.example.com", {"b.example.com"});
  auto d = AddCert("d.example.com");
  auto f = AddCert("f.example.com");
  auto h = AddCert("h.example.com");
  auto m = AddCert("m.example.com");
  auto p = AddCert("p.example.com");

  const Suggestion nginx_named{.Type = "nginx", .Config = {{"cert_path", "/etc/nginx/{name}.pem"}, {"key_path", "/k/{name}"}}};
  discover::Report r{.ScannedAt = base::ParseRFC3339("2026-01-10T12:00:00.123456789Z").value(), .Platform = "linux-amd64"};
  r.Apps = {
      /*0*/ App{.Kind = "nginx", .Name = "front", .Hosts = {"a.example.com", "b.example.com"},
                .CertFile = "/etc/ssl/Shared.pem", .Suggest = nginx_named},
      /*1*/ App{.Kind = "apache", .Name = "back", .Hosts = {"c.example.com", "*.w.example.com"},
                .CertFile = "/ETC/SSL/shared.pem"},
      /*2*/ App{.Kind = "nginx", .Hosts = {"d.example.com", "e.example.com"}, .Suggest = nginx_named},
      /*3*/ App{.Kind = "nginx", .Hosts = {"new.example.com"}, .Suggest = Suggestion{.Type = "fortigate"}},
      /*4*/ App{.Kind = "nginx", .Hosts = {"m.example.com"}, .Managed = "certbot", .Suggest = nginx_named},
      /*5*/ App{.Kind = "apache", .Hosts = {"p.example.com"},
                .Suggest = Suggestion{.Type = "apache", .Config = {{"cert_path", "/a.pem"}}}},
      /*6*/ App{.Kind = "nginx", .Hosts = {"f.example.com"},
                .Suggest = Suggestion{.Type = "nginx", .Config = {{"cert_path", "/etc/nginx/ssl/f.pem"}}}},
      /*7*/ App{.Kind = "nginx", .Hosts = {"*.g.example.com"}, .Suggest = nginx_named},
      /*8*/ App{.Kind = "nginx", .Name = "hidden", .Hosts = {"h.example.com"}, .Suggest = nginx_named},
      /*9*/ App{.Kind = "nginx", .Hosts = {"nas.lan"}, .Cert = discover::Cert{.Subject = "nas.lan", .SelfSigned = true},
                .Suggest = nginx_named},
      /*10*/ App{.Kind = "nginx", .Hosts = {"h.example.com"}, .Suggest = nginx_named, .Untrusted = true,
                 .UntrustedReason = "every user", .UntrustedMsg = i18n::TextOf("msg.scan.untrusted.everyone")},
      /*11*/ App{.Kind = "nginx", .Name = "web", .Source = "/etc/nginx/nginx.conf", .Hosts = {"H.example.com."},
                 .CertFile = "/etc/ssl/h.pem", .Suggest = nginx_named},
  };
  Upload(agent, r);
  const std::string hidden_key = appKey(r.Apps[8]);
  ASSERT_TRUE(agents_.SetAppIgnored(ctx(), agent.ID, hidden_key, true));
  std::vector<store::DeploymentTask> agent_tasks = {
      Task("t-f", "nginx", R"({"cert_path":"/ETC/nginx/ssl/F.pem"})", f.ID),
  };

  auto got = Plans(agent, agent_tasks);
  ASSERT_TRUE(got.Report);
  ASSERT_EQ(got.Rows.size(), r.Apps.size());
  ASSERT_EQ(got.Actions.size(), r.Apps.size());
  const std::string stamp = "1768046400123456789";
  for (std::size_t i = 0; i < got.Rows.size(); i++) {
    EXPECT_EQ(got.Rows[i].Index, static_cast<std::int64_t>(i));
    EXPECT_EQ(got.Rows[i].Scan, stamp);
    EXPECT_EQ(got.Rows[i].Bulk, got.Actions[i].Kind) << i;
  }
  const auto& rows = got.Rows;

  // Shared file in different letter case: the union is not covered by a,b's certificate.
  const Strings union_names = {"a.example.com", "b.example.com", "c.example.com", "*.w.example.com"};
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].MatchID, "");
    EXPECT_EQ(rows[i].PartialID, ab.ID);
    EXPECT_EQ(rows[i].PartialName, "a.example.com");
    EXPECT_EQ(rows[i].Missing, (Strings{"c.example.com", "*.w.example.com"}));
    EXPECT_EQ(rows[i].AddNamesURL, "/certificates/" + ab.ID + "/edit?add_sans=c.example.com%2C+%2A.w.example.com");
    EXPECT_EQ(rows[i].CreateURL, "/certificates/new?agent=" + agent.ID +
                                     "&common_name=a.example.com&sans=b.example.com%2C+c.example.com");
  }
  EXPECT_EQ(rows[0].SharedWith, Strings{"back"});
  EXPECT_EQ(rows[1].SharedWith, Strings{"front"});
  EXPECT_EQ(rows[0].SuggestType, "nginx");
  EXPECT_EQ(got.Actions[0].Kind, "create");
  EXPECT_EQ(got.Actions[0].Names, (Strings{"a.example.com", "b.example.com", "c.example.com"}));
  EXPECT_EQ(got.Actions[0].Config, nginx_named.Config) << "create keeps the placeholder";
  EXPECT_EQ(got.Actions[1].Kind, "") << "no suggestion";

  // Partial, not shared: matched, missing names and the add-names link, and a deploy.
  EXPECT_EQ(rows[2].MatchID, d.ID);
  EXPECT_EQ(rows[2].Missing, Strings{"e.example.com"});
  EXPECT_EQ(rows[2].AddNamesURL, "/certificates/" + d.ID + "/edit?add_sans=e.example.com");
  EXPECT_EQ(rows[2].Bulk, "deploy");

  // Withdrawn type: neither suggested nor planned.
  EXPECT_EQ(rows[3].SuggestType, "");
  EXPECT_EQ(rows[3].CreateURL, "/certificates/new?agent=" + agent.ID + "&common_name=new.example.com");
  EXPECT_EQ(rows[3].Bulk, "");

  // Managed by another tool: only the match.
  EXPECT_EQ(rows[4].MatchID, m.ID);
  EXPECT_EQ(rows[4].MatchName, "m.example.com");
  EXPECT_EQ(rows[4].SuggestType, "");
  EXPECT_EQ(rows[4].DeployURL, "");
  EXPECT_EQ(rows[4].ChooseURL, "");
  EXPECT_EQ(rows[4].Bulk, "");

  // A type the agent does not run: the choose link with only the agent.
  EXPECT_EQ(rows[5].MatchID, p.ID);
  EXPECT_EQ(rows[5].SuggestType, "");
  EXPECT_EQ(rows[5].DeployURL, "");
  EXPECT_EQ(rows[5].ChooseURL, "/certificates/" + p.ID + "/tasks/new?agent=" + agent.ID);
  EXPECT_EQ(rows[5].Bulk, "");

  // A covering task.
  EXPECT_EQ(rows[6].MatchID, f.ID);
  EXPECT_TRUE(rows[6].Deployed);
  EXPECT_TRUE(rows[6].Missing.empty());
  EXPECT_EQ(rows[6].SuggestType, "");
  EXPECT_EQ(rows[6].Bulk, "");

  // Wildcard-only names: no create link.
  EXPECT_EQ(rows[7].CreateURL, "");
  EXPECT_EQ(rows[7].SuggestType, "nginx");
  EXPECT_EQ(rows[7].Bulk, "");

  // Hidden, internal and untrusted keep their row but lose the action.
  EXPECT_TRUE(rows[8].Ignored);
  EXPECT_EQ(rows[8].Key, hidden_key);
  EXPECT_EQ(rows[8].MatchID, h.ID);
  EXPECT_NE(rows[8].DeployURL, "");
  EXPECT_FALSE(rows[8].Internal);
  EXPECT_EQ(rows[8].Bulk, "");
  EXPECT_TRUE(rows[9].Internal);
  EXPECT_NE(rows[9].CreateURL, "");
  EXPECT_EQ(rows[9].Bulk, "");
  EXPECT_TRUE(rows[10].Untrusted);
  EXPECT_EQ(rows[10].UntrustedMsg, R"([{"k":"msg.scan.untrusted.everyone"}])");
  EXPECT_NE(rows[10].DeployURL, "");
  EXPECT_EQ(rows[10].Bulk, "");

  // A plain deploy with the placeholder filled in the action only.
  const auto& web = rows[11];
  EXPECT_EQ(web.Label, "NGINX");
  EXPECT_EQ(web.LogoCode, "nginx");
  EXPECT_EQ(web.Key, "nginx|web|/etc/nginx/nginx.conf|/etc/ssl/h.pem|");
  EXPECT_EQ(web.MatchID, h.ID);
  EXPECT_TRUE(web.Missing.empty());
  EXPECT_EQ(web.SuggestConfig, nginx_named.Config);
  EXPECT_EQ(web.DeployURL, "/certificates/" + h.ID + "/tasks/new?agent=" + agent.ID + "&app=11&scan=" + stamp);
  EXPECT_EQ(got.Actions[11].Kind, "deploy");
  ASSERT_NE(got.Actions[11].Cert, nullptr);
  EXPECT_EQ(got.Actions[11].Cert->ID, h.ID);
  EXPECT_EQ(got.Actions[11].Type, "nginx");
  EXPECT_EQ(got.Actions[11].Config,
            (settingsMap{{"cert_path", "/etc/nginx/h.example.com.pem"}, {"key_path", "/k/h.example.com"}}));
  EXPECT_TRUE(lines_->Lines().empty());
}

TEST_F(PlansTest, LegacyTrustAppliesBeforePlanning) {
  auto agent = AddAgent();
  AddCert("w.example.com");
  discover::Report r{.Platform = "windows-amd64",
                     .Apps = {App{.Kind = "nginx", .Source = "C:\\nginx\\conf\\nginx.conf", .Hosts = {"w.example.com"},
                                  .Suggest = Suggestion{.Type = "nginx", .Config = {{"cert_path", "C:\\nginx\\{name}.pem"}}}}}};
  Upload(agent, r);
  auto got = Plans(agent);
  ASSERT_EQ(got.Rows.size(), 1u);
  EXPECT_TRUE(got.Rows[0].Untrusted);
  EXPECT_NE(got.Rows[0].UntrustedMsg.find("msg.scan.untrusted.legacy"), std::string::npos);
  EXPECT_NE(got.Rows[0].DeployURL, "");
  EXPECT_EQ(got.Rows[0].Bulk, "");
}

TEST_F(PlansTest, ScanPresets) {
  auto agent = AddAgent({"nginx", "tomcat"});
  auto picker = AddCert("*.example.com");
  AddCert("t.example.com");
  discover::Report r{.ScannedAt = base::ParseRFC3339("2026-01-10T12:00:00.5Z").value(), .Platform = "linux-amd64"};
  r.Apps = {
      App{.Kind = "tomcat", .Hosts = {"t.example.com"},
          .Suggest = Suggestion{.Type = "tomcat", .Config = {{"keystore_path", "/opt/{name}.p12"},
                                                             {"keystore_password", "changeit"},
                                                             {"reload_command", "systemctl restart tomcat10"},
                                                             {"extra", "x"}}},
          .Untrusted = true, .UntrustedReason = "every user",
          .UntrustedMsg = i18n::TextOf("msg.scan.untrusted.everyone")},
      App{.Kind = "nginx", .Hosts = {"m.example.com"}, .Managed = "certbot",
          .Suggest = Suggestion{.Type = "nginx", .Config = {{"cert_path", "/x"}}}},
      App{.Kind = "apache", .Hosts = {"a.example.com"}, .Suggest = Suggestion{.Type = "apache"}},
      App{.Kind = "nginx", .Hosts = {"n.example.com"}},
  };
  Upload(agent, r);
  const std::string stamp = "1768046400500000000";
  auto preset = [&](std::string_view id, std::string_view app, std::string_view scan,
                    const store::Certificate* cert) { return server_->agentApps().scanPreset(ctx(), id, app, scan, cert); };

  auto got = preset(agent.ID, "0", stamp, &picker);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, "tomcat");
  EXPECT_EQ(got->AgentID, agent.ID);
  EXPECT_TRUE(got->FromScan);
  EXPECT_FALSE(got->Server);
  EXPECT_EQ(got->Config, (settingsMap{{"keystore_path", "/opt/wildcard.example.com.p12"},
                                      {"reload_command", "systemctl restart tomcat10"}}))
      << "the picker's certificate names the file; commands are kept, secrets and unknown keys are not";
  EXPECT_EQ(got->UntrustedReason, "every user");
  EXPECT_EQ(got->UntrustedMsg, R"([{"k":"msg.scan.untrusted.everyone"}])");

  const struct {
    std::string_view name, id, app, scan;
    bool cert;
  } kNone[] = {
      {"stale stamp", agent.ID, "0", "1768046400000000000", true},
      {"stamp with another spelling", agent.ID, "0", "01768046400500000000", true},
      {"empty stamp", agent.ID, "0", "", true},
      {"negative", agent.ID, "-1", stamp, true},
      {"exponent", agent.ID, "1e3", stamp, true},
      {"too large", agent.ID, "99999999999999999999", stamp, true},
      {"empty position", agent.ID, "", stamp, true},
      {"past the end", agent.ID, "4", stamp, true},
      {"managed by another tool", agent.ID, "1", stamp, true},
      {"a type the agent does not run", agent.ID, "2", stamp, true},
      {"no suggestion", agent.ID, "3", stamp, true},
      {"unknown agent", "nobody", "0", stamp, true},
      {"no agent", "", "0", stamp, true},
      {"no certificate", agent.ID, "0", stamp, false},
  };
  for (const auto& c : kNone) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(preset(c.id, c.app, c.scan, c.cert ? &picker : nullptr));
  }

  // A new upload makes every link of the old report stale.
  r.ScannedAt += std::chrono::seconds(1);
  Upload(agent, r);
  EXPECT_FALSE(preset(agent.ID, "0", stamp, &picker));
  EXPECT_TRUE(preset(agent.ID, "0", "1768046401500000000", &picker));
}

TEST(PrimaryAddressTest, RoutedAddressThenInterfaces) {
  using Bytes = std::vector<std::uint8_t>;
  struct fakeSource final : addressSource {
    std::optional<Bytes> routed;
    std::vector<interfaceAddress> ifaces;
    std::optional<Bytes> routedLocalAddress() override { return routed; }
    std::vector<interfaceAddress> interfaceAddresses() override { return ifaces; }
  };
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6_loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  const struct {
    std::string_view name;
    std::optional<Bytes> routed;
    std::vector<interfaceAddress> ifaces;
    std::string_view want;
  } kCases[] = {
      {"routed IPv4", Bytes{192, 168, 1, 5}, {{.IP = {10, 0, 0, 1}}}, "192.168.1.5"},
      {"routed IPv6", v6, {}, "2001:db8::1"},
      {"routed loopback falls back", Bytes{127, 0, 0, 1}, {{.IP = {127, 0, 0, 1}}, {.IP = {10, 0, 0, 9}}}, "10.0.0.9"},
      {"routed unspecified falls back", Bytes{0, 0, 0, 0}, {{.IP = {10, 0, 0, 9}}}, "10.0.0.9"},
      {"no socket", std::nullopt, {{.IP = v6}, {.IP = {172, 16, 0, 4}}}, "172.16.0.4"},
      {"IPv4-mapped interface", std::nullopt, {{.IP = v6_loop}, {.IP = mapped}}, "10.1.2.3"},
      {"only network addresses count", std::nullopt, {{.IP = {10, 0, 0, 1}, .Network = false}, {.IP = {10, 0, 0, 2}}},
       "10.0.0.2"},
      {"IPv6 interfaces are passed over", std::nullopt, {{.IP = v6}}, ""},
      {"nothing", std::nullopt, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakeSource s;
    s.routed = c.routed;
    s.ifaces = c.ifaces;
    EXPECT_EQ(primaryAddressFrom(s), c.want);
  }
  EXPECT_EQ(&primaryAddress(), &primaryAddress()) << "computed once and kept";
}

}  // namespace
}  // namespace quorvane::web
