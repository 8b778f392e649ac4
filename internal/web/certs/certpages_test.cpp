// The view models of the certificate pages as the handlers build them over
// a real migrated database: rows, task rows and their executors, stagger
// holds, agent counts, validation labels, the picker's cards and
// executors, the list's cards and the detail page's operator parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "acme/acme.h"
#include "base/time_testing.h"
#include "base/timefmt.h"
#include "deploy/catalog.h"
#include "html/testing.h"
#include "i18n/catalog.h"
#include "httpd/exchange_testing.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages_internal.h"
#include "web/certs/certpages_testing.h"
#include "web/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/forms.h"

namespace quorvane::web {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

using base::testing::At;

// The list's cards by project, over the pages' own project choices.
Result<std::vector<views::ProjectGroup>> Groups(CertPages& pages, const base::Context& ctx) {
  return pages.certificateGroups(ctx, pages.projectOptions(ctx));
}

const base::Time kNow = At("2026-03-01T12:00:00Z");

store::DeploymentTask Task(std::string id, std::string type, base::Time claimed = {}, base::Time deployed = {},
                           std::string error = "") {
  return {.ID = std::move(id),
          .CertificateID = "c1",
          .Type = std::move(type),
          .LastDeployAt = deployed,
          .LastDeployError = std::move(error),
          .ClaimedAt = claimed};
}

TEST(StaggerHeldUntilTest, ExchangeSiblingsWaitTheGap) {
  const base::Time ten_ago = kNow - minutes(10);
  const struct {
    std::string_view name;
    store::DeploymentTask task;
    std::vector<store::DeploymentTask> siblings;
    base::Time want;
  } kCases[] = {
      {.name = "second waits for the first handed out 10 minutes ago",
       .task = Task("b", "exchange"),
       .siblings = {Task("a", "exchange", ten_ago)},
       .want = ten_ago + hours(1)},
      {.name = "a sibling deployed 10 minutes ago counts like a hand-out",
       .task = Task("b", "exchange"),
       .siblings = {Task("a", "exchange", {}, ten_ago)},
       .want = ten_ago + hours(1)},
      {.name = "its own later hand-out releases it",
       .task = Task("b", "exchange", kNow - minutes(5)),
       .siblings = {Task("a", "exchange", ten_ago)},
       .want = {}},
      {.name = "a failed task is held too",
       .task = Task("b", "exchange", {}, kNow - hours(2), "refused"),
       .siblings = {Task("a", "exchange", ten_ago)},
       .want = ten_ago + hours(1)},
      {.name = "a deployed task is not held",
       .task = Task("b", "exchange", {}, kNow - hours(2)),
       .siblings = {Task("a", "exchange", ten_ago)},
       .want = {}},
      {.name = "the gap has passed",
       .task = Task("b", "exchange"),
       .siblings = {Task("a", "exchange", kNow - hours(2))},
       .want = {}},
      {.name = "itself among the siblings does not count",
       .task = Task("b", "exchange"),
       .siblings = {Task("b", "exchange", ten_ago)},
       .want = {}},
      {.name = "other types do not count",
       .task = Task("b", "exchange"),
       .siblings = {Task("a", "iis", ten_ago)},
       .want = {}},
      {.name = "types without a stagger are never held",
       .task = Task("b", "iis"),
       .siblings = {Task("a", "iis", ten_ago)},
       .want = {}},
      {.name = "an unknown type is never held",
       .task = Task("b", "nope"),
       .siblings = {Task("a", "nope", ten_ago)},
       .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staggerHeldUntil(c.task, c.siblings, kNow), c.want);
  }
}

TEST(DeployLabelTest, CatalogueEntryOrTheTypeItself) {
  for (const auto& entry : deploy::Catalog()) {
    SCOPED_TRACE(entry.Type);
    deployTypeLabel got = deployLabel(entry.Type);
    EXPECT_EQ(got.Label, entry.Label);
    EXPECT_EQ(got.Logo, entry.LogoCode.empty() ? entry.Type : entry.LogoCode);
  }
  EXPECT_EQ(deployLabel("self").Logo, "quorvane");
  deployTypeLabel unknown = deployLabel("no-such-type");
  EXPECT_EQ(unknown.Label, "no-such-type");
  EXPECT_EQ(unknown.Logo, "no-such-type");
}

TEST(ParseTaskConfigTest, ObjectsOnly) {
  const struct {
    std::string_view name, text;
    bool ok;
    std::size_t size;
  } kCases[] = {
      {.name = "empty", .text = "", .ok = true, .size = 0},
      {.name = "null", .text = "null", .ok = true, .size = 0},
      {.name = "empty object", .text = "{}", .ok = true, .size = 0},
      {.name = "values of any kind", .text = R"({"path":"/etc/x","port":22,"on":true})", .ok = true, .size = 3},
      {.name = "array", .text = "[1]", .ok = false, .size = 0},
      {.name = "text", .text = "\"x\"", .ok = false, .size = 0},
      {.name = "cut", .text = "{\"a\":", .ok = false, .size = 0},
      {.name = "trailing data", .text = "{} {}", .ok = false, .size = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseTaskConfig(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
    }
  }
  EXPECT_EQ(parseTaskConfig(R"({"port":22})").value().at("port"), nlohmann::json(22));
}

TEST(DeleteReturnPathTest, OnlyTheLocalCAPages) {
  const struct {
    std::string_view next, want;
  } kCases[] = {
      {"/ca", "/ca"},
      {"/ca/0123abcd", "/ca/0123abcd"},
      {"/ca/0123abcd/edit", "/ca/0123abcd/edit"},
      {"/ca//evil.example", "/certificates"},
      {"https://evil.example/ca/1", "/certificates"},
      {"//evil.example", "/certificates"},
      {"/ca/1?x=1", "/certificates"},
      {"/ca/1#top", "/certificates"},
      {"/ca/\\evil.example", "/certificates"},
      {"/ca/1\r\nSet-Cookie: x=1", "/certificates"},
      {"/cab", "/certificates"},
      {"/certificates/1", "/certificates"},
      {"", "/certificates"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(deleteReturnPath(c.next), c.want);
  }
}

TEST(ToRowsTest, LimitAndFlags) {
  std::vector<store::Certificate> list = {
      {.ID = "1", .CommonName = "a.example", .CADirURL = std::string(acme::kLetsEncryptStaging), .Source = "acme"},
      {.ID = "2", .CommonName = "b.example", .CADirURL = std::string(acme::kBuypassTest), .Source = "acme"},
      {.ID = "3",
       .CommonName = "c.example",
       .CADirURL = std::string(acme::kLetsEncryptStaging),
       .Source = "imported"},
      {.ID = "4", .CommonName = "d.example", .Source = "internal", .IsCA = true, .LocalCAID = "ca1"},
      {.ID = "5", .CommonName = "e.example", .CADirURL = std::string(acme::kLetsEncryptProduction)},
  };
  auto rows = toRows(list, 0);
  ASSERT_EQ(rows.size(), 5u);
  const struct {
    bool staging, imported, internal, ca;
  } kWant[] = {{true, false, false, false},
               {true, false, false, false},
               {false, true, false, false},
               {false, false, true, true},
               {false, false, false, false}};
  for (std::size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].CommonName);
    EXPECT_EQ(rows[i].ID, list[i].ID);
    EXPECT_EQ(rows[i].Staging, kWant[i].staging);
    EXPECT_EQ(rows[i].Imported, kWant[i].imported);
    EXPECT_EQ(rows[i].Internal, kWant[i].internal);
    EXPECT_EQ(rows[i].IsCA, kWant[i].ca);
    EXPECT_EQ(rows[i].AgentCount, 0);
    EXPECT_TRUE(rows[i].Tasks.empty());
  }
  EXPECT_EQ(rows[3].LocalCAID, "ca1");
  EXPECT_EQ(toRows(list, 2).size(), 2u);
  EXPECT_EQ(toRows(list, 5).size(), 5u);
  EXPECT_EQ(toRows(list, 50).size(), 5u);
  EXPECT_TRUE(toRows({}, 5).empty());
}

TEST(CertFormValuesTest, FromTheStoredCertificate) {
  const struct {
    std::string_view name;
    store::Certificate cert;
    views::CertFormValues want;
  } kCases[] = {
      {.name = "wildcard",
       .cert = {.ID = "w",
                .CommonName = "*.example.com",
                .SANs = {"example.com", "other.example"},
                .KeyType = "",
                .ChallengeType = "dns-01",
                .CADirURL = std::string(acme::kLetsEncryptProduction),
                .DNSProvider = "hetzner",
                .DNSCredentialID = "cred",
                .EABKID = "kid",
                .EABHMAC = "secret-hmac"},
       .want = {.ID = "w",
                .Title = "*.example.com",
                .CommonName = "example.com",
                .SANs = "other.example",
                .Wildcard = true,
                .KeyType = "ec256",
                .Challenge = "dns-01",
                .CA = "production",
                .DNSProvider = "hetzner",
                .DNSCredentialID = "cred",
                .EABKID = "kid"}},
      {.name = "web root on the server, a directory of its own",
       .cert = {.CommonName = "a.example",
                .SANs = {"b.example", "c.example"},
                .KeyType = "RSA2048",
                .ChallengeType = "http-01",
                .CADirURL = "https://acme.internal.example/dir",
                .HTTPWebroot = "/var/www"},
       .want = {.Title = "a.example",
                .CommonName = "a.example",
                .SANs = "b.example, c.example",
                .KeyType = "rsa2048",
                .Challenge = "http-01-webroot",
                .CA = "https://acme.internal.example/dir",
                .HTTPWebroot = "/var/www"}},
      {.name = "web root on an agent, following the project",
       .cert = {.CommonName = "a.example",
                .KeyType = "dsa",
                .ChallengeType = "http-01",
                .CADirURL = std::string(acme::kBuypassProduction),
                .HTTPWebroot = "/srv/www",
                .HTTPAgentID = "agent-1",
                .DNSCredentialID = "cred",
                .ProjectID = "p1",
                .DNSFromProject = true},
       .want = {.Title = "a.example",
                .CommonName = "a.example",
                .KeyType = "dsa",
                .Challenge = "http-01-agent",
                .CA = "production",
                .DNSCredentialID = "project",
                .HTTPWebroot = "/srv/www",
                .HTTPAgentID = "agent-1",
                .ProjectID = "p1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    views::CertFormValues got = certFormValues(c.cert);
    EXPECT_EQ(got.ID, c.want.ID);
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.JSON(), c.want.JSON());
    EXPECT_EQ(got.JSON().find("secret-hmac"), std::string::npos);
  }
}

TEST(AddNamesTest, AppendsOnlyNewNames) {
  EXPECT_EQ(addNames("a.example, b.example", "b.example, c.example,, a.example"), "a.example, b.example, c.example");
  EXPECT_EQ(addNames("", "x.example"), "x.example");
  EXPECT_EQ(addNames("a.example", ""), "a.example");
  // Exact comparison: another spelling is another name.
  EXPECT_EQ(addNames("a.example", "A.example"), "a.example, A.example");
  std::string many;
  for (int i = 0; i < 10000; i++) many += "n" + std::to_string(i) + ".example,";
  EXPECT_EQ(std::ranges::count(addNames("a.example", many), ','), 10000);
}

// A server with every certificate store over a temporary database, a fixed
// clock and a few agents.
class CertPagesTest : public ::testing::Test {
 protected:
  CertPagesTest() { t_.server().SetClockForTest(clock_); }

  store::Agent Agent(std::string name, std::vector<std::string> caps) {
    store::Agent a{.Name = std::move(name), .Capabilities = std::move(caps)};
    EXPECT_TRUE(t_.agents().Create(ctx_, a).has_value());
    return a;
  }
  store::Certificate Cert(store::Certificate c) {
    if (c.CommonName.empty()) c.CommonName = "stored.example";
    EXPECT_TRUE(t_.certs().Create(ctx_, c).has_value());
    return c;
  }
  store::DeploymentTask AddTask(store::DeploymentTask task) {
    auto made = t_.tasks().Create(ctx_, task);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return task;
  }

  testing::TestServer t_{{.CertificateStores = true}};
  base::FakeClock clock_{kNow};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CertPagesTest, TaskRowsNameTheirExecutors) {
  store::Agent web = Agent("web", {"nginx"});
  store::Agent gone = Agent("gone", {"file"});
  store::Certificate c = Cert({});
  AddTask({.CertificateID = c.ID, .Type = "nginx", .Config = R"({"path":"/etc/nginx"})", .AgentID = web.ID,
           .SortOrder = 1});
  AddTask({.CertificateID = c.ID, .Type = "self", .OnServer = true, .SortOrder = 2});
  AddTask({.CertificateID = c.ID, .Type = "file", .AgentID = gone.ID, .SortOrder = 3});
  ASSERT_TRUE(t_.agents().Delete(ctx_, gone.ID).value());

  auto rows = t_.server().certPages().taskRows(ctx_, c.ID);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Agent, agentDisplayName(web));
  EXPECT_EQ(rows[0].Config, R"({"path":"/etc/nginx"})");
  EXPECT_EQ(rows[0].Logo, "nginx");
  EXPECT_TRUE(rows[1].Agent.starts_with("Quorvane Server")) << rows[1].Agent;
  EXPECT_EQ(rows[1].Logo, "quorvane");
  EXPECT_EQ(rows[2].Agent, "no agent (removed) – add the task again");
  EXPECT_EQ(rows[2].SortIdx, 3);
}

TEST_F(CertPagesTest, HeldExchangeTaskOnTheDetailRows) {
  store::Agent a = Agent("a", {"exchange"});
  store::Agent b = Agent("b", {"exchange"});
  store::Certificate c = Cert({.NotAfter = kNow + hours(24 * 60)});
  store::DeploymentTask first = AddTask({.CertificateID = c.ID, .Type = "exchange", .AgentID = a.ID, .SortOrder = 1});
  store::DeploymentTask second = AddTask({.CertificateID = c.ID, .Type = "exchange", .AgentID = b.ID, .SortOrder = 2});
  ASSERT_TRUE(t_.tasks().ClaimStaggered(ctx_, first, hours(1), kNow - minutes(10)).value());

  auto rows = t_.server().certPages().taskRows(ctx_, c.ID);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].HeldUntil, base::Time{});
  EXPECT_EQ(rows[1].HeldUntil, kNow + minutes(50));
  EXPECT_EQ(rows[1].DeployStatusClass(), "bg-warn-bg text-warn ring-warn/25");
  std::vector<views::CertRow> listed = toRows({c}, 0);
  t_.server().certPages().applyAgentCounts(ctx_, listed);
  ASSERT_EQ(listed[0].Tasks.size(), 2u);
  EXPECT_EQ(listed[0].Tasks[0].HeldUntil, base::Time{});
  EXPECT_EQ(listed[0].Tasks[1].HeldUntil, kNow + minutes(50));

  ASSERT_TRUE(t_.tasks().ClaimStaggered(ctx_, second, minutes(1), kNow).value());
  rows = t_.server().certPages().taskRows(ctx_, c.ID);
  EXPECT_EQ(rows[1].HeldUntil, base::Time{});
}

TEST_F(CertPagesTest, AgentCountsAndTasksOfTheList) {
  store::Agent a = Agent("a", {"file"});
  store::Agent b = Agent("b", {"file"});
  store::Certificate one = Cert({.CommonName = "one.example"});
  store::Certificate two = Cert({.CommonName = "two.example"});
  AddTask({.CertificateID = one.ID, .Type = "file", .Config = R"({"token":"sealed"})", .AgentID = a.ID});
  AddTask({.CertificateID = one.ID, .Type = "file", .AgentID = a.ID, .SortOrder = 1});
  AddTask({.CertificateID = one.ID, .Type = "pfx", .AgentID = b.ID, .SortOrder = 2});
  AddTask({.CertificateID = one.ID, .Type = "self", .OnServer = true, .SortOrder = 3});

  std::vector<views::CertRow> rows = toRows({one, two}, 0);
  t_.server().certPages().applyAgentCounts(ctx_, rows);
  EXPECT_EQ(rows[0].AgentCount, 2);
  ASSERT_EQ(rows[0].Tasks.size(), 4u);
  // The list reads no configuration, so it never holds a secret.
  for (const auto& task : rows[0].Tasks) EXPECT_TRUE(task.Config.empty()) << task.Type;
  EXPECT_EQ(rows[0].Tasks[2].Type, "pfx");
  EXPECT_EQ(rows[1].AgentCount, 0);
  EXPECT_TRUE(rows[1].Tasks.empty());

  std::vector<views::CertRow> none;
  t_.server().certPages().applyAgentCounts(ctx_, none);
  EXPECT_TRUE(none.empty());

  // The counts come from the listed rows; they are the store's own.
  store::Certificate three = Cert({.CommonName = "three.example"});
  AddTask({.CertificateID = three.ID, .Type = "self", .OnServer = true});
  AddTask({.CertificateID = three.ID, .Type = "file", .AgentID = b.ID, .SortOrder = 1});
  AddTask({.CertificateID = three.ID, .Type = "pfx", .AgentID = b.ID, .SortOrder = 2});
  rows = toRows({one, two, three}, 0);
  t_.server().certPages().applyAgentCounts(ctx_, rows);
  const auto counts = t_.tasks().AgentCountByCertificate(ctx_).value();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.CommonName);
    auto count = counts.find(row.ID);
    EXPECT_EQ(row.AgentCount, count == counts.end() ? 0 : count->second);
  }
  EXPECT_EQ(rows[2].AgentCount, 1);
}

TEST_F(CertPagesTest, ListTaskRowsAreTheDetailRowsInTheirOrder) {
  store::Agent a = Agent("a", {"file"});
  store::Agent gone = Agent("gone", {"file"});
  store::Certificate one = Cert({.CommonName = "one.example"});
  store::Certificate two = Cert({.CommonName = "two.example"});
  store::Certificate unlisted = Cert({.CommonName = "unlisted.example"});
  // Stored out of every order and interleaved across certificates; t4 and
  // t7 tie on sort order and creation time, so the table's order decides.
  const struct {
    std::string id, cert;
    int sort;
    std::string created, agent, error;
    bool on_server = false;
  } kRows[] = {
      {"t1", two.ID, 2, "2026-01-01T00:00:00Z", a.ID, ""},
      {"t2", one.ID, 1, "2026-01-03T00:00:00Z", a.ID, "refused"},
      {"t3", unlisted.ID, 0, "2026-01-01T00:00:00Z", a.ID, ""},
      {"t4", one.ID, 1, "2026-01-02T00:00:00Z", gone.ID, ""},
      {"t5", one.ID, 0, "2026-01-09T00:00:00Z", "", "", true},
      {"t6", two.ID, 2, "2025-12-31T23:59:59Z", a.ID, ""},
      {"t7", one.ID, 1, "2026-01-02T00:00:00Z", a.ID, ""},
      {"t8", two.ID, -1, "2026-01-05T00:00:00Z", gone.ID, ""},
  };
  for (const auto& r : kRows) {
    ASSERT_TRUE(t_.db()
                    .Exec(ctx_,
                          "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, "
                          "sort_order, created_at, last_deploy_error) VALUES (?, ?, 'file', '{\"k\":1}', ?, ?, ?, ?, ?)",
                          r.id, r.cert, r.agent.empty() ? std::nullopt : std::optional<std::string>(r.agent),
                          r.on_server ? 1 : 0, r.sort, r.created, r.error)
                    .has_value());
  }
  ASSERT_TRUE(t_.agents().Delete(ctx_, gone.ID).value());

  auto listed = [&] {
    std::vector<views::CertRow> rows = toRows({one, two}, 0);
    t_.server().certPages().applyAgentCounts(ctx_, rows);
    return rows;
  };
  auto check = [&](const std::vector<views::CertRow>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.CommonName);
      std::vector<views::TaskRow> want = t_.server().certPages().taskRows(ctx_, row.ID);
      ASSERT_EQ(row.Tasks.size(), want.size());
      for (std::size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].ID);
        const views::TaskRow& got = row.Tasks[i];
        EXPECT_EQ(got.ID, want[i].ID);
        EXPECT_EQ(got.Type, want[i].Type);
        EXPECT_TRUE(got.Config.empty());
        EXPECT_EQ(got.Agent, want[i].Agent);
        EXPECT_EQ(got.SortIdx, want[i].SortIdx);
        EXPECT_EQ(got.LastDeployAt, want[i].LastDeployAt);
        EXPECT_EQ(got.LastDeployError, want[i].LastDeployError);
        EXPECT_EQ(got.LastDeployErrorMsg, want[i].LastDeployErrorMsg);
        EXPECT_EQ(got.NextRetryAt, want[i].NextRetryAt);
        EXPECT_EQ(got.HeldUntil, want[i].HeldUntil);
        EXPECT_EQ(got.Label, want[i].Label);
        EXPECT_EQ(got.Logo, want[i].Logo);
      }
    }
  };
  std::vector<views::CertRow> rows = listed();
  ASSERT_EQ(rows.size(), 2u);
  auto ids = [](const views::CertRow& row) {
    std::vector<std::string> out;
    for (const auto& t : row.Tasks) out.push_back(t.ID);
    return out;
  };
  EXPECT_EQ(ids(rows[0]), (std::vector<std::string>{"t5", "t4", "t7", "t2"}));
  EXPECT_EQ(ids(rows[1]), (std::vector<std::string>{"t8", "t6", "t1"}));
  const auto counts = t_.tasks().AgentCountByCertificate(ctx_).value();
  EXPECT_EQ(rows[0].AgentCount, counts.at(one.ID));
  EXPECT_EQ(rows[1].AgentCount, counts.at(two.ID));
  check(rows);

  // The next list, in the memory the last one left, shows only what is stored now.
  ASSERT_TRUE(t_.tasks().Delete(ctx_, "t7").value());
  ASSERT_TRUE(t_.db().Exec(ctx_, "UPDATE deployment_tasks SET certificate_id = ? WHERE id = 't3'", two.ID).has_value());
  rows = listed();
  EXPECT_EQ(ids(rows[0]), (std::vector<std::string>{"t5", "t4", "t2"}));
  EXPECT_EQ(ids(rows[1]), (std::vector<std::string>{"t8", "t3", "t6", "t1"}));
  check(rows);
}

TEST_F(CertPagesTest, HTTPValidationLabels) {
  store::Agent web = Agent("web", {"http01-webroot"});
  const struct {
    std::string_view name;
    store::Certificate cert;
    std::string want;
  } kCases[] = {
      {.name = "dns-01", .cert = {.ChallengeType = "dns-01"}, .want = ""},
      {.name = "tls-alpn-01", .cert = {.ChallengeType = "tls-alpn-01"}, .want = ""},
      {.name = "integrated listener",
       .cert = {.ChallengeType = "http-01"},
       .want = "integrated web server on the server"},
      {.name = "web root on the server",
       .cert = {.ChallengeType = "http-01", .HTTPWebroot = "/var/www"},
       .want = "web root /var/www on the server"},
      {.name = "web root on an agent",
       .cert = {.ChallengeType = "http-01", .HTTPWebroot = "/srv/www", .HTTPAgentID = web.ID},
       .want = "web root /srv/www on " + agentDisplayName(web)},
      {.name = "web root on a deleted agent",
       .cert = {.ChallengeType = "http-01", .HTTPWebroot = "/srv/www", .HTTPAgentID = "gone-agent"},
       .want = "web root /srv/www on gone-agent (agent no longer exists)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t_.server().certPages().httpValidationLabel(ctx_, c.cert), c.want);
  }
}

// The cards of a picker by type.
std::map<std::string, views::DeployCard> CardsByType(const views::DeployPickerData& data) {
  std::map<std::string, views::DeployCard> out;
  for (const auto& card : data.Cards) out.emplace(card.Type, card);
  return out;
}

TEST_F(CertPagesTest, PickerWithoutAgentCapabilities) {
  store::Certificate c = Cert({});
  Agent("bare", {});
  auto data = t_.server().deployTasks().deployPickerData(ctx_, c.ID, std::nullopt, "");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->CommonName, "stored.example");
  auto cards = CardsByType(*data);
  EXPECT_FALSE(cards.contains("certified-app"));
  for (const auto& [type, card] : cards) {
    SCOPED_TRACE(type);
    if (type == "self") {
      EXPECT_FALSE(card.AgentOK);
      EXPECT_TRUE(card.Compatible);
      EXPECT_TRUE(card.Server);
    } else if (type == "fortigate") {
      EXPECT_FALSE(card.Compatible);
      EXPECT_EQ(card.Reason, "picker.withdrawn");
    } else {
      EXPECT_TRUE(card.AgentOK);
      EXPECT_TRUE(card.Compatible);
      EXPECT_EQ(card.Reason, "");
    }
  }
  EXPECT_EQ(data->Agents.size(), 1u);
  EXPECT_FALSE(data->AgentFixed);
  EXPECT_FALSE(t_.server().deployTasks().deployPickerData(ctx_, "no-such-id", std::nullopt, "").has_value());
}

TEST_F(CertPagesTest, PickerCardsFollowTheAgentsCapabilities) {
  store::Certificate c = Cert({});
  Agent("web", {"nginx"});
  store::Agent files = Agent("files", {"file"});
  store::Agent win = Agent("win", {"iis", "certstore"});
  Agent("app", {"certified-app"});

  EXPECT_EQ(t_.server().deployTasks().supportedDeployerTypes(ctx_),
            (std::set<std::string>{"certified-app", "certstore", "file", "iis", "nginx"}));

  // Without the iis agent the picker of the others offers no iis.
  views::DeployPreset to_files{.AgentID = files.ID};
  auto data = t_.server().deployTasks().deployPickerData(ctx_, c.ID, to_files, "");
  auto cards = CardsByType(*data);
  EXPECT_FALSE(cards.at("iis").Compatible);
  EXPECT_EQ(cards.at("iis").Reason, "picker.no_agent_support");
  EXPECT_TRUE(cards.at("template").Compatible);
  EXPECT_TRUE(cards.at("file").AgentOK);
  EXPECT_FALSE(cards.contains("certified-app"));

  views::DeployPreset to_win{.AgentID = win.ID};
  data = t_.server().deployTasks().deployPickerData(ctx_, c.ID, to_win, "");
  cards = CardsByType(*data);
  std::set<std::string> compatible, on_agent;
  for (const auto& [type, card] : cards) {
    if (card.Compatible) compatible.insert(type);
    if (card.AgentOK) on_agent.insert(type);
  }
  EXPECT_EQ(on_agent, (std::set<std::string>{"certstore", "iis", "template"}));
  std::set<std::string> want = on_agent;
  for (const auto& entry : deploy::Catalog()) {
    if (entry.Server && !entry.Withdrawn) want.insert(entry.Type);
  }
  EXPECT_EQ(compatible, want);
  ASSERT_EQ(data->Agents.size(), 1u);
  EXPECT_EQ(data->Agents[0].ID, win.ID);
  EXPECT_TRUE(data->AgentFixed);
  EXPECT_FALSE(data->Suggested);

  // A suggestion from a scan names its type.
  views::DeployPreset scanned{.Type = "iis", .AgentID = win.ID, .FromScan = true};
  EXPECT_TRUE(t_.server().deployTasks().deployPickerData(ctx_, c.ID, scanned, "")->Suggested);
  // An agent the store does not know changes nothing.
  views::DeployPreset unknown{.AgentID = "no-such-agent"};
  data = t_.server().deployTasks().deployPickerData(ctx_, c.ID, unknown, "");
  EXPECT_EQ(data->Agents.size(), 4u);
  EXPECT_FALSE(data->AgentFixed);
}

// A German page shows German texts: every text it looks up is in the
// German catalogue itself, even where the English text would read the same.
TEST_F(CertPagesTest, GermanPickerFindsEveryTextInTheGermanCatalogue) {
  store::Certificate c = Cert({});
  std::vector<std::string> every_type;
  for (const auto& entry : deploy::Catalog()) every_type.push_back(entry.Type);
  store::Agent all = Agent("all", every_type);
  views::DeployPreset to_all{.AgentID = all.ID};
  auto data = t_.server().deployTasks().deployPickerData(ctx_, c.ID, to_all, "");
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->Cards.size(), deploy::Catalog().size());
  std::set<std::string> missing;
  i18n::ObserveMissesForTest([&](std::string_view lang, std::string_view key) {
    if (lang == "de") missing.emplace(key);
  });
  auto page = html::RenderToString(i18n::WithLang(ctx_, "de"),
                                   views::DeployPickerPage(i18n::WithLang(ctx_, "de"), *data,
                                                           views::User{.Username = "ann", .Role = "admin"}));
  i18n::ObserveMissesForTest({});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(missing, std::set<std::string>{});
}

TEST_F(CertPagesTest, WithdrawnTypeStaysUsableWhenEdited) {
  store::Certificate c = Cert({});
  store::Agent fw = Agent("fw", {"fortigate"});
  views::DeployPreset preset{.Type = "fortigate", .AgentID = fw.ID};
  auto cards = CardsByType(*t_.server().deployTasks().deployPickerData(ctx_, c.ID, preset, "task-1"));
  EXPECT_TRUE(cards.at("fortigate").Compatible);
  EXPECT_EQ(cards.at("fortigate").Reason, "");
  cards = CardsByType(*t_.server().deployTasks().deployPickerData(ctx_, c.ID, std::nullopt, ""));
  EXPECT_EQ(cards.at("fortigate").Reason, "picker.withdrawn");
  EXPECT_EQ(cards.at("fortigate").ReasonDetail, "picker.withdrawn_detail");
}

TEST_F(CertPagesTest, EditedTasksOfferTheirAgents) {
  store::Agent a = Agent("a", {"iis", "webhook"});
  store::Agent b = Agent("b", {"webhook"});
  store::Agent c = Agent("c", {});
  store::Agent d = Agent("d", {"nginx"});
  auto ids = [](const editAgents& e) {
    std::vector<std::string> out;
    for (const auto& o : e.Agents) out.push_back(o.ID);
    return out;
  };
  editAgents iis = t_.server().deployTasks().editAgentOptions(ctx_, "iis", a.ID);
  EXPECT_EQ(ids(iis), (std::vector<std::string>{a.ID}));
  EXPECT_TRUE(iis.Fixed);
  editAgents webhook = t_.server().deployTasks().editAgentOptions(ctx_, "webhook", d.ID);
  EXPECT_EQ(ids(webhook), (std::vector<std::string>{a.ID, b.ID, c.ID, d.ID}));
  EXPECT_FALSE(webhook.Fixed);
  editAgents tmpl = t_.server().deployTasks().editAgentOptions(ctx_, "template", a.ID);
  EXPECT_EQ(tmpl.Agents.size(), 4u);
  // A local task without an agent is not tied to one.
  editAgents loose = t_.server().deployTasks().editAgentOptions(ctx_, "iis", "");
  EXPECT_EQ(ids(loose), (std::vector<std::string>{a.ID, c.ID}));
  EXPECT_FALSE(loose.Fixed);
  EXPECT_EQ(agentDisplayName(a), iis.Agents[0].Name);
}

// Administration services with one local CA group and a dialog on every
// failed row, as a server with a local CA would give them.
class fakeAdmin final : public AdminServices {
 public:
  explicit fakeAdmin(std::string ca_cert_id) : ca_cert_id_(std::move(ca_cert_id)) {}
  Result<std::vector<knownCA>> knownCAs(const base::Context&) override { return std::vector<knownCA>{}; }
  void linkImported(const base::Context&, const std::vector<knownCA>&) override {}
  bool canRenewImported(const base::Context&) override { return false; }
  caDomainSplit caDomainGroup(const base::Context&, std::vector<views::CertRow> rows) override {
    caDomainSplit out;
    views::CAGroup group{.CA = {.ID = "ca1", .Name = "Root", .Root = true}};
    for (auto& row : rows) {
      if (row.ID == ca_cert_id_ && row.ProjectID.empty()) {
        group.Rows.push_back(std::move(row));
      } else {
        out.Rows.push_back(std::move(row));
      }
    }
    if (!group.Rows.empty()) out.Group = views::ProjectGroup{.CAs = {std::move(group)}};
    return out;
  }
  std::optional<views::CertRevocation> certRevocation(const base::Context&, const store::Certificate&) override {
    return std::nullopt;
  }
  Result<std::int64_t> revokeCertificate(const base::Context&, const store::Certificate&, std::int64_t, bool) override {
    return 0;
  }
  void revokeSupersededIfDeployed(const base::Context&, const store::Certificate&) override {}
  inTransaction revokeSupersededIn(const base::Context&, const store::Certificate&) override { return {}; }
  void addProblemDialogs(const base::Context&, const store::Certificate&,
                         std::vector<views::TaskRow>& rows) override {
    for (auto& row : rows) {
      if (!row.LastDeployError.empty()) row.Problem = views::ProblemDialog{.Redacted = "{}", .Plain = "{}"};
    }
  }

 private:
  std::string ca_cert_id_;
};

// The cards as "project name: row names" lines; "-" names the card without
// project, "CA" the local CA card.
std::vector<std::string> Cards(const std::vector<views::ProjectGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string line = !g.CAs.empty() ? "CA" : g.Project.ID.empty() ? "-" : g.Project.Name;
    line += ":";
    for (const auto& row : g.Rows) line += " " + row.CommonName;
    for (const auto& ca : g.CAs) {
      for (const auto& row : ca.Rows) line += " " + row.CommonName;
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(CertPagesTest, ListCardsWithoutProjectsOrCAs) {
  auto groups = Groups(t_.server().certPages(), ctx_);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(Cards(*groups), (std::vector<std::string>{"-:"}));
  Cert({.CommonName = "b.example"});
  Cert({.CommonName = "a.example"});
  EXPECT_EQ(Cards(Groups(t_.server().certPages(), ctx_).value()), (std::vector<std::string>{"-: a.example b.example"}));
}

TEST_F(CertPagesTest, ListCardsWithALocalCA) {
  store::Certificate issued = Cert({.CommonName = "issued.example", .Source = "internal", .LocalCAID = "ca1"});
  t_.server().SetAdminServicesForTest(std::make_unique<fakeAdmin>(issued.ID));
  // The empty card without project goes once the CA card holds every row.
  EXPECT_EQ(Cards(Groups(t_.server().certPages(), ctx_).value()), (std::vector<std::string>{"CA: issued.example"}));
  Cert({.CommonName = "other.example"});
  EXPECT_EQ(Cards(Groups(t_.server().certPages(), ctx_).value()),
            (std::vector<std::string>{"CA: issued.example", "-: other.example"}));
}

TEST_F(CertPagesTest, ListCardsWithProjects) {
  store::Project shop{.Name = "Shop"};
  ASSERT_TRUE(t_.projects().Create(ctx_, shop).has_value());
  store::Project blog{.Name = "Blog"};
  ASSERT_TRUE(t_.projects().Create(ctx_, blog).has_value());
  store::Certificate issued =
      Cert({.CommonName = "issued.example", .ProjectID = shop.ID, .Source = "internal", .LocalCAID = "ca1"});
  Cert({.CommonName = "loose.example"});
  Cert({.CommonName = "blog.example", .ProjectID = blog.ID});
  t_.server().SetAdminServicesForTest(std::make_unique<fakeAdmin>(issued.ID));
  // A local CA's certificate in a project stays in its project's card.
  EXPECT_EQ(Cards(Groups(t_.server().certPages(), ctx_).value()),
            (std::vector<std::string>{"Blog: blog.example", "Shop: issued.example", "-: loose.example"}));
}

// Lists made one after another in the memory the one before left show only
// what is stored now, and leave the rows a page still holds alone.
TEST_F(CertPagesTest, ListsInKeptMemoryShowWhatIsStoredNow) {
  store::Agent a = Agent("a", {"file"});
  store::Certificate b = Cert({.CommonName = "b.example"});
  store::Certificate c = Cert({.CommonName = "c.example"});
  store::Certificate d = Cert({.CommonName = "d.example"});
  const std::string tb = AddTask({.CertificateID = b.ID, .Type = "file", .AgentID = a.ID}).ID;
  const std::string td = AddTask({.CertificateID = d.ID, .Type = "file", .AgentID = a.ID}).ID;
  // Each card as "name=task IDs" for each row.
  auto rows = [](const std::vector<views::ProjectGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
      for (const auto& row : g.Rows) {
        std::string line = row.CommonName + "=";
        for (const auto& t : row.Tasks) line += t.ID + " ";
        out.push_back(line);
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  const std::vector<views::ProjectGroup> first = Groups(t_.server().certPages(), ctx_).value();
  const V was{"b.example=" + tb + " ", "c.example=", "d.example=" + td + " "};
  EXPECT_EQ(rows(first), was);

  ASSERT_TRUE(t_.certs().Delete(ctx_, b.ID).value());
  ASSERT_TRUE(t_.db().Exec(ctx_, "UPDATE deployment_tasks SET certificate_id = ? WHERE id = ?", c.ID, td).has_value());
  Cert({.CommonName = "a.example"});
  const V want{"a.example=", "c.example=" + td + " ", "d.example="};
  EXPECT_EQ(rows(Groups(t_.server().certPages(), ctx_).value()), want);
  EXPECT_EQ(rows(first), was);
  EXPECT_EQ(rows(Groups(t_.server().certPages(), ctx_).value()), want) << "a third list in the second's memory";
}

TEST(RowIndexTest, EveryRowIsFoundByItsIDAndNoOther) {
  const struct {
    std::string_view name;
    std::size_t rows;
  } kCases[] = {{.name = "none", .rows = 0}, {.name = "one", .rows = 1}, {.name = "many", .rows = 5000}};
  rowIndex index;
  std::vector<views::CertRow> former(3);
  for (std::size_t i = 0; i < former.size(); i++) former[i].ID = "old" + std::to_string(i);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    index.Build(former);  // built over again, as the next list does
    std::vector<views::CertRow> rows(c.rows);
    for (std::size_t i = 0; i < c.rows; i++) rows[i].ID = "cert" + std::to_string(i);
    index.Build(rows);
    for (std::size_t i = 0; i < c.rows; i++) ASSERT_EQ(index.Find(rows[i].ID), i) << rows[i].ID;
    for (std::string_view absent : {"", "cert", "cert00", "cert5000x", "old0"}) {
      EXPECT_EQ(index.Find(absent), std::nullopt) << absent;
    }
  }
  EXPECT_EQ(rowIndex().Find("cert0"), std::nullopt) << "never built";
}

TEST_F(CertPagesTest, DetailOperatorPartsAndKeyTypes) {
  store::Agent a = Agent("a", {"file"});
  store::Certificate acme = Cert({.CommonName = "acme.example", .KeyType = ""});
  store::Certificate imported = Cert({.CommonName = "imported.example", .KeyType = "", .Source = "imported"});
  store::DeploymentTask failed = AddTask({.CertificateID = acme.ID, .Type = "file", .AgentID = a.ID});
  ASSERT_TRUE(t_.tasks().RecordDeployResult(ctx_, failed.ID, kNow, "refused", "").has_value());
  t_.server().SetAdminServicesForTest(std::make_unique<fakeAdmin>(""));

  httpd::TestExchange ex({.Target = "/certificates/" + acme.ID + "?problem_error=network&problem_task=" + failed.ID});
  views::CertDetail viewer = t_.server().certPages().certDetail(ex.Req(), t_.certs().Get(ctx_, acme.ID).value(),
                                                      /*operate=*/false);
  EXPECT_EQ(viewer.KeyType, "ECDSA P-256");
  ASSERT_EQ(viewer.Tasks.size(), 1u);
  EXPECT_FALSE(viewer.Tasks[0].Problem.has_value());
  EXPECT_EQ(viewer.Flash, "");
  EXPECT_EQ(viewer.ProblemReopen, "");
  EXPECT_EQ(viewer.Cert.AgentCount, 0);
  EXPECT_TRUE(viewer.Cert.Tasks.empty());
  EXPECT_EQ(viewer.Agents.size(), 1u);

  views::CertDetail op = t_.server().certPages().certDetail(ex.Req(), t_.certs().Get(ctx_, acme.ID).value(),
                                                  /*operate=*/true);
  EXPECT_TRUE(op.Tasks[0].Problem.has_value());
  EXPECT_NE(op.Flash, "");
  EXPECT_TRUE(op.FlashError);
  EXPECT_EQ(op.ProblemReopen, failed.ID);

  views::CertDetail own = t_.server().certPages().certDetail(ex.Req(),
                                                   t_.certs().Get(ctx_, imported.ID).value(), true);
  EXPECT_EQ(own.KeyType, "");
  EXPECT_FALSE(own.HasKey);
  EXPECT_TRUE(own.Cert.Imported);
}

// The statements the list's data takes for n certificates, each with three
// tasks on agents and one on the server.
std::vector<std::string> ListStatements(testing::TestServer& t, int n) {
  base::Context ctx = base::Context::Background();
  store::Agent a{.Name = "a", .Capabilities = {"file"}};
  EXPECT_TRUE(t.agents().Create(ctx, a).has_value());
  store::Project p{.Name = "Shop"};
  EXPECT_TRUE(t.projects().Create(ctx, p).has_value());
  // Two statements, so a thousand rows cost no thousand commits.
  EXPECT_TRUE(t.db()
                  .Exec(ctx,
                        "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, "
                        "ca_dir_url, account_email, source, created_at, updated_at, project_id) "
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                        "SELECT printf('c%06d', i), printf('c%d.example', i), '', 'pending', 'ec256', 'http-01', "
                        "'', '', 'acme', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
                        "CASE WHEN i % 2 = 0 THEN ? END FROM n",
                        static_cast<std::int64_t>(n), p.ID)
                  .has_value());
  EXPECT_TRUE(t.db()
                  .Exec(ctx,
                        "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, "
                        "sort_order, created_at) SELECT c.id || '-' || k.k, c.id, "
                        "CASE WHEN k.k = 3 THEN 'self' ELSE 'file' END, '{}', CASE WHEN k.k = 3 THEN NULL ELSE ? END, "
                        "k.k = 3, k.k, '2026-01-01T00:00:00Z' FROM certificates c, "
                        "(SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) k",
                        a.ID)
                  .has_value());
  std::vector<std::string> seen;
  t.db().TraceForTest([&](std::string_view sql) { seen.emplace_back(sql); });
  auto groups = Groups(t.server().certPages(), ctx);
  t.db().TraceForTest(nullptr);
  EXPECT_TRUE(groups.has_value());
  std::size_t rows = 0;
  for (const auto& g : groups.value()) {
    rows += g.Rows.size();
    for (const auto& row : g.Rows) EXPECT_EQ(row.Tasks.size(), 4u);
  }
  EXPECT_EQ(rows, static_cast<std::size_t>(n));
  return seen;
}

TEST(CertificateListScaleTest, SameStatementsForTenAndAThousand) {
  testing::TestServer few({.CertificateStores = true});
  testing::TestServer many({.CertificateStores = true});
  std::vector<std::string> ten = ListStatements(few, 10);
  std::vector<std::string> thousand = ListStatements(many, 1000);
  EXPECT_EQ(ten, thousand);
  EXPECT_FALSE(ten.empty());
  // The list never reads the sealed task configurations.
  for (const auto& sql : thousand) {
    if (sql.find("deployment_tasks") != std::string::npos) {
      EXPECT_EQ(sql.find(" config,"), std::string::npos) << sql;
    }
  }

  // A page far larger than one block of the page buffer arrives whole.
  testing::TestSession s = many.Session("admin", "admin");
  httpd::TestRequest req{.Target = "/certificates"};
  req.Header.Set("Host", "q.test");
  req.Header.Set("Cookie", many.CookieName() + "=" + s.Token + "; dorvik_lang=en");
  httpd::TestResult got = httpd::ServeForTest(many.Handler(), std::move(req));
  EXPECT_EQ(got.Status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//tbody/tr[not(@hidden)][td[1]//a[starts-with(@href, '/certificates/c')]]"), 1000u);
}

}  // namespace
}  // namespace quorvane::web
