// The found view of a server that keeps its caches warm, compared with the
// view a fresh server builds from the same store after each kind of change.
// The changes follow each other within the same second, where row times
// cannot tell them apart.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "discover/report.h"
#include "i18n/catalog.h"
#include "ossl/ossl.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/scan_repo.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/foundpages.h"
#include "web/agents/found_cache_internal.h"
#include "web/testing.h"
#include "web/views/found.h"

namespace quorvane::web {

namespace {

views::FoundData FoundIn(Server& s) {
  return s.foundPages().foundCertificates(i18n::WithLang(base::Context::Background(), "en"));
}

using testing::TestServer;
using testing::TestServerOptions;

const base::Time kFoundSeen = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};

std::string Thumb(std::string_view der) { return ossl::Hex(ossl::SHA1(der), ossl::HexCase::Upper); }

// Every field of the view as text, so two views compare as a whole and a
// difference shows where it is.
std::string Dump(const views::FoundData& d) {
  std::string out;
  for (const auto& [status, n] : d.Counts) out += fmt::format("count {}={}\n", status, n);
  for (const auto& c : d.Certs) {
    out += fmt::format("cert {} {} subject={} issuer={} names={} after={} self={} internal={} match={}/{} create={}\n",
                       c.Thumbprint, c.Status, c.Subject, c.Issuer, fmt::join(c.Names, ","),
                       views::ScanStamp(c.NotAfter), c.SelfSigned, c.Internal, c.MatchID, c.MatchName, c.CreateURL);
    for (const auto& u : c.Uses) {
      out += fmt::format("  use agent={} name={} app={} choose={} endpoint={}/{} taskcert={}", u.AgentID, u.AgentName,
                         u.App, u.ChooseURL, u.Endpoint, u.EndpointAddr, u.TaskCertID);
      if (u.Task) {
        out += fmt::format(" task={} type={} config={} agent={} status={} error={}", u.Task->ID, u.Task->Type,
                           u.Task->Config, u.Task->Agent, u.Task->DeployStatus(), u.Task->LastDeployError);
      }
      out += "\n";
    }
  }
  return out;
}

class FoundCacheTest : public ::testing::Test {
 protected:
  const base::Context ctx_ = base::Context::Background();
  // Every write of the test in one second.
  base::FakeClock clock_{kFoundSeen};
  TestServer t_{TestServerOptions{.CertificateStores = true}};

  void SetUp() override {
    t_.certs().WithClock(clock_);
    t_.agents().WithClock(clock_);
  }

  // The view a server without any history builds.
  views::FoundData Plain() {
    ServerOptions o;
    o.certs = &t_.certs();
    o.agents = &t_.agents();
    o.tasks = &t_.tasks();
    o.scans = &t_.scans();
    auto fresh = NewServer(std::move(o));
    return FoundIn(*fresh);
  }
  // The warm server's view, which must equal the plain one.
  views::FoundData Checked(std::string_view after) {
    SCOPED_TRACE(after);
    views::FoundData warm = FoundIn(t_.server());
    EXPECT_EQ(Dump(warm), Dump(Plain())) << "after " << after;
    return warm;
  }

  store::Agent AddAgent(std::string name) {
    store::Agent a{.Name = std::move(name), .Hostname = "h", .Capabilities = {"nginx"}};
    EXPECT_TRUE(t_.agents().Create(ctx_, a));
    return a;
  }
  store::Certificate AddCert(std::string cn, std::vector<std::string> sans = {}) {
    store::Certificate c{.CommonName = std::move(cn), .SANs = std::move(sans), .Status = "active"};
    EXPECT_TRUE(t_.certs().Create(ctx_, c));
    return c;
  }
  void StoreDER(const store::Certificate& c, std::string_view der) {
    ASSERT_TRUE(t_.certs().StoreMaterial(
        ctx_, c.ID, store::Material{.CertificatePEM = ossl::EncodePEM("CERTIFICATE", der)}));
  }
  static discover::App App(std::string name, std::string thumb, std::vector<std::string> dns, int days) {
    return discover::App{.Kind = "nginx",
                         .Name = std::move(name),
                         .Cert = discover::Cert{.Subject = dns.front(),
                                                .DNSNames = dns,
                                                .Issuer = "Some CA",
                                                .NotAfter = kFoundSeen + std::chrono::hours(24 * days),
                                                .Thumbprint = std::move(thumb)},
                         .Suggest = discover::Suggestion{.Type = "nginx",
                                                         .Config = {{"cert_path", "/etc/ssl/{name}.pem"}}}};
  }
  void Upload(const store::Agent& a, std::vector<discover::App> apps) {
    discover::Report r{.ScannedAt = kFoundSeen, .Apps = std::move(apps)};
    ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, discover::EncodeReport(r)));
  }
  static const views::FoundCert* Find(const views::FoundData& d, std::string_view thumb) {
    for (const auto& c : d.Certs) {
      if (c.Thumbprint == thumb) return &c;
    }
    return nullptr;
  }
  static std::string StatusOf(const views::FoundData& d, std::string_view thumb) {
    const views::FoundCert* c = Find(d, thumb);
    return c == nullptr ? "absent" : c->Status;
  }
};

TEST_F(FoundCacheTest, EqualsAPlainRebuildAfterEveryKindOfChange) {
  const std::string kShop(40, 'A'), kMail(40, 'B');
  const std::string kOwnDER = "own der one", kOwn = Thumb(kOwnDER);
  auto www = AddCert("www.example.com");
  auto own = AddCert("intranet.example.com");
  auto alpha = AddAgent("alpha");
  auto beta = AddAgent("beta");
  Upload(alpha, {App("front", std::string(40, 'F'), {"www.example.com"}, 30),
                 App("shop", kShop, {"shop.example.com"}, 20), App("own", kOwn, {"intranet.example.com"}, 10)});
  Upload(beta, {App("mail", kMail, {"mail.example.org"}, 40)});
  Checked("the first view");

  AddCert("shop.example.com");
  EXPECT_EQ(StatusOf(Checked("a certificate added"), kShop), "covered");

  StoreDER(own, kOwnDER);
  EXPECT_EQ(StatusOf(Checked("a certificate issued"), kOwn), "quorvane");
  StoreDER(own, "own der two");
  EXPECT_EQ(StatusOf(Checked("the same certificate renewed in the same second"), kOwn), "covered");

  Upload(beta, {App("mail", kMail, {"mail.example.org"}, 40), App("new", std::string(40, 'C'), {"new.example.net"}, 5)});
  EXPECT_EQ(StatusOf(Checked("a report uploaded"), std::string(40, 'C')), "missing");
  Upload(beta, {App("mail", kMail, {"mail.example.org"}, 40)});
  EXPECT_EQ(StatusOf(Checked("a report replaced in the same second"), std::string(40, 'C')), "absent");

  ASSERT_TRUE(t_.agents().SetAppIgnored(ctx_, alpha.ID, appKey(App("shop", kShop, {"shop.example.com"}, 20)), true));
  EXPECT_EQ(StatusOf(Checked("an application hidden"), kShop), "absent");

  store::DeploymentTask task{.CertificateID = www.ID, .Type = "nginx",
                             .Config = R"({"cert_path":"/etc/ssl/www.example.com.pem"})", .AgentID = alpha.ID};
  ASSERT_TRUE(t_.tasks().Create(ctx_, task));
  EXPECT_EQ(StatusOf(Checked("a task saved"), std::string(40, 'F')), "done");
  ASSERT_TRUE(t_.tasks().RecordDeployResult(ctx_, task.ID, kFoundSeen, "reload failed", ""));
  EXPECT_EQ(StatusOf(Checked("a task result"), std::string(40, 'F')), "covered");

  ASSERT_TRUE(t_.scans().Replace(ctx_, {store::ScanFinding{.Host = "10.0.0.5", .Hostname = "", .Port = 443,
                                                            .Thumbprint = kMail, .Subject = "mail.example.org",
                                                            .DNSNames = {"mail.example.org"}, .NotAfter = kFoundSeen,
                                                            .Product = "", .Banner = "nginx", .SeenAt = kFoundSeen}}));
  const views::FoundData scanned = Checked("a scan stored");
  ASSERT_NE(Find(scanned, kMail), nullptr);
  EXPECT_EQ(Find(scanned, kMail)->Uses.size(), 2u);

  ASSERT_TRUE(t_.agents().SetName(ctx_, beta.ID, "renamed"));
  Checked("an agent renamed");
  ASSERT_TRUE(t_.agents().Heartbeat(ctx_, alpha.ID, store::HeartbeatInfo{.Capabilities = {"apache"}}));
  Checked("an agent that no longer runs the suggested target");
  ASSERT_TRUE(t_.agents().Delete(ctx_, beta.ID));
  const views::FoundData gone = Checked("an agent deleted");
  ASSERT_NE(Find(gone, kMail), nullptr);
  EXPECT_EQ(Find(gone, kMail)->Uses.size(), 1u) << "only the scan's use is left";

  ASSERT_TRUE(t_.certs().Delete(ctx_, own.ID));
  Checked("a certificate deleted");
}

// Readers on several threads while reports and material change: every
// reader gets a whole view, and the last one equals a plain rebuild.
TEST_F(FoundCacheTest, ConcurrentReadersAndWriters) {
  auto c = AddCert("www.example.com");
  std::vector<store::Agent> agents;
  for (int i = 0; i < 4; i++) agents.push_back(AddAgent(fmt::format("a{}", i)));
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      while (writing) {
        const views::FoundData d = FoundIn(t_.server());
        std::int64_t counted = 0;
        for (const auto& [status, n] : d.Counts) counted += n;
        EXPECT_EQ(counted, static_cast<std::int64_t>(d.Certs.size())) << "the counts of one whole view";
      }
    });
  }
  for (int round = 0; round < 20; round++) {
    Upload(agents[static_cast<std::size_t>(round % 4)],
           {App("site", std::string(40, static_cast<char>('A' + round % 6)), {"www.example.com"}, 30)});
    StoreDER(c, fmt::format("der {}", round));
  }
  writing = false;
  for (auto& r : readers) r.join();
  Checked("the writes");
}

// Without a change the view reads neither a certificate text nor a report;
// a new report costs that report's read alone.
TEST_F(FoundCacheTest, AWarmViewReadsNoTextThatDidNotChange) {
  auto c = AddCert("www.example.com");
  StoreDER(c, "der");
  std::vector<store::Agent> agents;
  for (int i = 0; i < 12; i++) {
    agents.push_back(AddAgent(fmt::format("a{}", i)));
    Upload(agents.back(), {App("site", std::string(40, static_cast<char>('A' + i)), {"www.example.com"}, 30)});
  }
  (void)FoundIn(t_.server());

  // Statements are prepared on the calling thread.
  std::vector<std::string> statements;
  t_.db().TraceForTest([&](std::string_view sql) { statements.emplace_back(sql); });
  auto reads = [&](std::string_view column) {
    int n = 0;
    for (const auto& s : statements) {
      if (s.starts_with("SELECT") && s.find(column) != std::string::npos) n++;
    }
    statements.clear();
    return n;
  };
  (void)FoundIn(t_.server());
  EXPECT_EQ(reads("certificate_pem"), 0);
  EXPECT_EQ(reads(" inventory FROM"), 0) << "no report text";

  Upload(agents[3], {App("site", std::string(40, 'Z'), {"www.example.com"}, 30)});
  (void)reads("");
  EXPECT_NE(Find(FoundIn(t_.server()), std::string(40, 'Z')), nullptr);
  EXPECT_EQ(reads("inventory FROM agents WHERE id"), 1) << "the one new report";
  EXPECT_EQ(reads("certificate_pem"), 0);
  t_.db().TraceForTest(nullptr);
}

TEST_F(FoundCacheTest, ManyReportsAreEachDecodedForTheirOwnAgent) {
  // Enough stale reports to be read in one statement and decoded on
  // several threads; one does not decode and is left out alone.
  constexpr int kAgents = 70;
  constexpr int kBroken = 33;
  auto thumb = [](int i) { return fmt::format("{:040d}", i); };
  std::vector<store::Agent> agents;
  for (int i = 0; i < kAgents; i++) {
    agents.push_back(AddAgent(fmt::format("a{}", i)));
    if (i == kBroken) {
      ASSERT_TRUE(t_.agents().SetInventory(ctx_, agents.back().ID, "{\"apps\": ["));
      continue;
    }
    Upload(agents.back(), {App("site", thumb(i), {fmt::format("app{}.example.com", i)}, 30)});
  }
  views::FoundData d = FoundIn(t_.server());
  EXPECT_EQ(d.Certs.size(), static_cast<std::size_t>(kAgents - 1));
  for (int i = 0; i < kAgents; i++) {
    const views::FoundCert* c = Find(d, thumb(i));
    if (i == kBroken) {
      EXPECT_EQ(c, nullptr);
      continue;
    }
    ASSERT_NE(c, nullptr) << i;
    ASSERT_EQ(c->Uses.size(), 1U) << i;
    EXPECT_EQ(c->Uses.front().AgentID, agents[static_cast<std::size_t>(i)].ID) << i;
    EXPECT_EQ(c->Names, std::vector<std::string>{fmt::format("app{}.example.com", i)}) << i;
  }
}

}  // namespace
}  // namespace quorvane::web
