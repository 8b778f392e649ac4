// The choices of the certificate forms over a real migrated database: agent
// names and agents, and the project and credential choices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/message.h"
#include "web/certs/certificates_test_internal.h"

namespace quorvane::web {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::CheckServer;
using testing::CheckServerParts;
using testing::Outcome;
using Strings = std::vector<std::string>;

TEST(AgentNamesTest, DisplayName) {
  const struct {
    std::string_view name;
    store::Agent agent;
    std::string want;
  } kCases[] = {
      {.name = "number without anything else", .agent = {.ID = "ag-1", .Number = 12}, .want = "Agent 012 (ag-1)"},
      {.name = "named, number 0", .agent = {.ID = "ag-1", .Name = "web"}, .want = "web"},
      {.name = "application with short host",
       .agent = {.ID = "ag-1", .Hostname = "srv1.corp.example", .Application = "IIS"},
       .want = "IIS (srv1)"},
      {.name = "application without host", .agent = {.ID = "ag-1", .Application = "IIS"}, .want = "IIS"},
      {.name = "host without dot", .agent = {.ID = "ag-1", .Hostname = "srv1"}, .want = "srv1"},
      {.name = "name wins over application", .agent = {.ID = "ag-1", .Name = "web", .Hostname = "h.x",
                                                       .Application = "IIS"},
       .want = "web"},
      {.name = "host beginning with a dot", .agent = {.ID = "ag-1", .Hostname = ".example"}, .want = "ag-1"},
      {.name = "four-digit number", .agent = {.ID = "a", .Number = 1234, .Name = "web"}, .want = "Agent 1234 (web)"},
      {.name = "number with host", .agent = {.ID = "a", .Number = 3, .Hostname = "db.example"},
       .want = "Agent 003 (db)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agentDisplayName(c.agent), c.want);
  }
}

TEST(AgentNamesTest, ChoicesFromTheStore) {
  CheckServer t;
  auto web = t.AddAgent({.Name = "web", .Capabilities = {"http01-webroot"}});
  auto db = t.AddAgent({.Hostname = "db.example", .Capabilities = {"deploy"}});
  auto options = t.pages().agentOptions(t.ctx());
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].ID, web.ID);
  EXPECT_EQ(options[0].Name, "Agent 001 (web)");
  EXPECT_EQ(options[1].Name, "Agent 002 (db)");
  auto http = t.pages().httpAgentOptions(t.ctx());
  ASSERT_EQ(http.size(), 2u);
  EXPECT_TRUE(http[0].Supported);
  EXPECT_FALSE(http[1].Supported) << "offered, but marked";
  EXPECT_EQ(http[1].Name, "Agent 002 (db)");
  auto names = t.pages().agentNames(t.ctx());
  EXPECT_EQ(names, (std::map<std::string, std::string>{{web.ID, "Agent 001 (web)"}, {db.ID, "Agent 002 (db)"}}));

  CheckServer no_broker({.Broker = false});
  no_broker.AddAgent({.Name = "web", .Capabilities = {"http01-webroot"}});
  EXPECT_TRUE(no_broker.pages().httpAgentOptions(no_broker.ctx()).empty());
  EXPECT_EQ(no_broker.pages().agentOptions(no_broker.ctx()).size(), 1u);

  CheckServer no_agents({.Agents = false});
  EXPECT_TRUE(no_agents.pages().agentOptions(no_agents.ctx()).empty());
  EXPECT_TRUE(no_agents.pages().agentNames(no_agents.ctx()).empty());
}

TEST(AgentNamesTest, FailedListing) {
  CheckServer t;
  t.db().MustExec("DROP TABLE agents");
  EXPECT_TRUE(t.pages().agentOptions(t.ctx()).empty());
  EXPECT_TRUE(t.pages().agentNames(t.ctx()).empty());
  EXPECT_TRUE(t.pages().httpAgentOptions(t.ctx()).empty());
  auto lines = t.LogLines();
  ASSERT_EQ(lines.size(), 1u) << "only the HTTP-01 choice logs";
  EXPECT_NE(lines[0].find("list agents"), std::string::npos) << lines[0];
}

TEST(ProjectChoicesTest, CredentialAndProjectOptions) {
  CheckServer t;
  auto beta = t.AddCredential("beta", "hetzner", "{}");
  auto alpha = t.AddCredential("alpha", "cloudflare", "{}");
  t.AddProject({.Name = "web", .DNSProvider = "hetzner", .DNSCredentialID = beta.ID, .CA = "buypass",
                .AccountEmail = "ops@example"});
  t.AddProject({.Name = "Archive", .CA = "buypass-staging"});
  t.AddProject({.Name = "mail", .CA = "zerossl"});

  auto creds = t.credentials().credOptions(t.ctx());
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0].Name, "alpha");
  EXPECT_EQ(creds[0].ID, alpha.ID);
  EXPECT_EQ(creds[0].Provider, "cloudflare");
  EXPECT_EQ(creds[1].Name, "beta");

  auto projects = t.pages().projectOptions(t.ctx());
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[0].Name, "Archive");
  EXPECT_EQ(projects[0].CA, "staging");
  EXPECT_EQ(projects[0].DNSCredential, "");
  EXPECT_EQ(projects[1].Name, "mail");
  EXPECT_EQ(projects[1].CA, "zerossl");
  EXPECT_EQ(projects[2].Name, "web");
  EXPECT_EQ(projects[2].CA, "production") << "buypass is offered as production";
  EXPECT_EQ(projects[2].DNSProvider, "hetzner");
  EXPECT_EQ(projects[2].DNSCredentialID, beta.ID);
  EXPECT_EQ(projects[2].DNSCredential, "beta");
  EXPECT_EQ(projects[2].AccountEmail, "ops@example");

  CheckServer none({.Credentials = false, .Projects = false});
  EXPECT_TRUE(none.credentials().credOptions(none.ctx()).empty());
  EXPECT_TRUE(none.pages().projectOptions(none.ctx()).empty());
}

TEST(ProjectChoicesTest, FailedListingsLogAndOfferNothing) {
  CheckServer t;
  t.db().MustExec("DROP TABLE projects");
  EXPECT_TRUE(t.pages().projectOptions(t.ctx()).empty());
  t.db().MustExec("DROP TABLE dns_credentials");
  EXPECT_TRUE(t.credentials().credOptions(t.ctx()).empty());
  auto lines = t.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("list projects"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("list dns credentials"), std::string::npos) << lines[1];
}

TEST(ProjectChoicesTest, FormProject) {
  CheckServer t;
  auto cred = t.AddCredential("zone", "hetzner", "{}");
  auto with_dns = t.AddProject({.Name = "web", .DNSProvider = "hetzner", .DNSCredentialID = cred.ID});
  auto without = t.AddProject({.Name = "bare", .DNSProvider = "hetzner"});
  const struct {
    std::string_view name;
    std::string project_id, credential, challenge, provider;
    std::string want;
    std::string want_project;
    bool follows = false;
    std::string want_provider, want_credential;
    Strings args;
  } kCases[] = {
      {.name = "project choice without project for dns-01", .credential = "project", .challenge = "dns-01",
       .want = "err.project.cred_needs_project"},
      {.name = "project choice without project for http-01", .credential = "project", .challenge = "http-01",
       .want = "ok"},
      {.name = "provider in capitals follows the project", .project_id = " " + with_dns.ID + " ",
       .credential = "project", .challenge = "dns-01", .provider = "HETZNER", .want = "ok",
       .want_project = with_dns.ID, .follows = true, .want_provider = "hetzner", .want_credential = cred.ID},
      {.name = "no provider asked follows the project", .project_id = with_dns.ID, .credential = "project",
       .challenge = "dns-01", .want = "ok", .want_project = with_dns.ID, .follows = true,
       .want_provider = "hetzner", .want_credential = cred.ID},
      {.name = "project without credential", .project_id = without.ID, .credential = "project",
       .challenge = "dns-01", .want = "err.project.no_credential", .args = {"bare"}},
      {.name = "another provider", .project_id = with_dns.ID, .credential = "project", .challenge = "dns-01",
       .provider = "cloudflare", .want = "err.project.other_provider", .args = {"web", "hetzner", "cloudflare"}},
      {.name = "project named, own credential", .project_id = with_dns.ID, .credential = "c-own",
       .challenge = "dns-01", .provider = "cloudflare", .want = "ok", .want_project = with_dns.ID,
       .want_provider = "cloudflare", .want_credential = "c-own"},
      {.name = "project choice with http-01 keeps no credential", .project_id = with_dns.ID,
       .credential = "project", .challenge = "http-01", .want = "ok", .want_project = with_dns.ID},
      {.name = "unknown project", .project_id = "no-such-project", .want = "err.project.gone"},
      {.name = "empty project", .project_id = "  ", .want = "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    certificateRequest req{.Challenge = c.challenge, .DNSProvider = c.provider, .DNSCredentialID = c.credential};
    auto got = t.pages().formProject(t.ctx(), c.project_id, req);
    EXPECT_EQ(Outcome(got), c.want);
    if (!got) {
      EXPECT_EQ(ArgsOf(got.error()), c.args);
      continue;
    }
    EXPECT_EQ(got->Project ? got->Project->ID : "", c.want_project);
    EXPECT_EQ(got->Follows, c.follows);
    if (c.follows || c.credential == "project") {
      EXPECT_EQ(req.DNSProvider, c.want_provider);
      EXPECT_EQ(req.DNSCredentialID, c.want_credential);
    }
  }

  CheckServer no_projects({.Projects = false});
  certificateRequest req{.Challenge = "http-01"};
  auto ignored = no_projects.pages().formProject(no_projects.ctx(), "anything", req);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->Project) << "without repository the ID is ignored";
}

TEST(ProjectChoicesTest, FormProjectStoreFailure) {
  CheckServer t;
  t.db().MustExec("DROP TABLE projects");
  certificateRequest req;
  auto got = t.pages().formProject(t.ctx(), "p1", req);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "") << "passed on unchanged";
  EXPECT_NE(got.error().Message().find("no such table: projects"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace quorvane::web
