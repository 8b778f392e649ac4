#include "notify/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "crypto/cipher.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "notify/explain.h"
#include "notify/status_internal.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/deployment_task_repo.h"
#include "store/rule_repo.h"
#include "store/store_testing.h"

namespace quorvane::notify {
namespace {

using nlohmann::json;
using std::chrono::hours;

const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

CertStatus Cert(std::string name, base::Duration left, bool failed = false) {
  return {std::move(name), kNow + std::chrono::duration_cast<base::Time::duration>(left), failed};
}

// A pull that arrives while a read is under way must not get that read's
// (older) result; all pulls that arrive during it share the next one.
TEST(SharedStatusReadTest, LateCallersShareTheNextRead) {
  sharedStatusRead reads;
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::atomic<int> calls = 0;
  StatusFunc source = [&](const base::Context&) -> Result<Status> {
    const int n = ++calls;
    if (n == 1) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release_first; });
    }
    Status st;
    st.FailedDeployments = n;
    return st;
  };
  const base::Context ctx = base::Context::Background();
  std::int64_t first = 0;
  std::thread a([&] { first = reads.Get(ctx, source)->State->FailedDeployments; });
  ASSERT_TRUE(base::testing::Eventually([&] { return calls.load() == 1; }, "the first read runs"));
  std::vector<std::int64_t> late(3);
  std::vector<std::thread> waiters;
  std::vector<std::shared_ptr<const statusRead>> shared(3);
  for (std::size_t i = 0; i < late.size(); ++i) {
    waiters.emplace_back([&, i] {
      shared[i] = reads.Get(ctx, source);
      late[i] = shared[i]->State->FailedDeployments;
    });
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return reads.WaitingForTest() == 3; }, "three callers wait"));
  {
    std::lock_guard lock(mu);
    release_first = true;
  }
  cv.notify_all();
  a.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(first, 1);
  for (std::int64_t got : late) EXPECT_EQ(got, 2);
  EXPECT_EQ(calls.load(), 2);
  // Callers of one read share its documents: each is made once per key.
  int made = 0;
  auto make = [&] { return "doc " + std::to_string(++made); };
  for (const auto& r : shared) EXPECT_EQ(r->Document("channel a", kNow, make), "doc 1");
  EXPECT_EQ(shared[0]->Document("channel b", kNow, make), "doc 2");
  // Nothing is kept: a later caller reads afresh and makes its own documents.
  auto later = reads.Get(ctx, source);
  EXPECT_EQ(later->State->FailedDeployments, 3);
  EXPECT_EQ(later->Document("channel a", kNow, make), "doc 3");
}

TEST(PRTGSummaryTest, LevelsTextsAndNames) {
  const struct {
    std::string_view name;
    Status st;
    Config cfg;
    int want_level;
    std::string want_text;
    std::vector<std::string> want_certs;
  } kCases[] = {
      {.name = "nothing", .st = {}, .cfg = {}, .want_level = 0, .want_text = "OK, 0 certificates"},
      {.name = "no expiry anywhere", .st = {.Certificates = {{"a", {}, false}, {"b", {}, false}}}, .cfg = {},
       .want_level = 0, .want_text = "OK, 2 certificates"},
      {.name = "healthy", .st = {.Certificates = {Cert("b.example", hours(24 * 40)), Cert("A.example", hours(24 * 30 + 5))}},
       .cfg = {}, .want_level = 0, .want_text = "OK, 2 certificates, next expiry: A.example in 30 days",
       .want_certs = {"A.example", "b.example"}},
      {.name = "expired 36 hours ago", .st = {.Certificates = {Cert("old", -hours(36))}}, .cfg = {}, .want_level = 2,
       .want_text = "next expiry: old in -1 days", .want_certs = {"old"}},
      {.name = "12 hours ago is 0", .st = {.Certificates = {Cert("x", -hours(12))}}, .cfg = {{"error_days", "0"}},
       .want_level = 2, .want_text = "next expiry: x in 0 days", .want_certs = {"x"}},
      {.name = "warning limit", .st = {.Certificates = {Cert("w", hours(24 * 10))}}, .cfg = {}, .want_level = 1,
       .want_text = "next expiry: w in 10 days", .want_certs = {"w"}},
      {.name = "warn_days 0 counts as 14", .st = {.Certificates = {Cert("w", hours(24 * 13))}}, .cfg = {{"warn_days", " 0 "}},
       .want_level = 1, .want_text = "next expiry: w in 13 days", .want_certs = {"w"}},
      {.name = "error above warning counts as warning", .st = {.Certificates = {Cert("e", hours(24 * 9))}},
       .cfg = {{"warn_days", "10"}, {"error_days", "20"}}, .want_level = 2, .want_text = "next expiry: e in 9 days",
       .want_certs = {"e"}},
      {.name = "the first in name order among the soonest", .st = {.Certificates = {Cert("b", hours(24 * 10 + 1)), Cert("A", hours(24 * 10 + 2))}},
       .cfg = {}, .want_level = 1, .want_text = "next expiry: A in 10 days", .want_certs = {"A", "b"}},
      {.name = "same name twice", .st = {.Certificates = {Cert("dup", hours(24 * 50)), Cert("dup", hours(24 * 60))}},
       .cfg = {}, .want_level = 0, .want_text = "OK, 2 certificates, next expiry: dup in 50 days",
       .want_certs = {"dup", "dup (2)"}},
      {.name = "failures and agents",
       .st = {.Certificates = {Cert("f", hours(24 * 90), true)}, .Agents = {{"srv", false}, {"db", true}}, .FailedDeployments = 3},
       .cfg = {}, .want_level = 2,
       .want_text = "1 renewal failed, 3 deployments failed, 1 agent not reachable, next expiry: f in 90 days",
       .want_certs = {"f"}},
      {.name = "one certificate", .st = {.Certificates = {{"a", {}, false}}}, .cfg = {}, .want_level = 0,
       .want_text = "OK, 1 certificate"},
      {.name = "german", .st = {.Agents = {{"srv", false}}}, .cfg = {{"language", "de"}}, .want_level = 1,
       .want_text = "1 Agent nicht erreichbar"},
      {.name = "german, one of each",
       .st = {.Certificates = {Cert("f", hours(24 * 90), true)}, .Agents = {{"srv", false}, {"db", false}}, .FailedDeployments = 1},
       .cfg = {{"language", "de"}}, .want_level = 2,
       .want_text = "1 Erneuerung fehlgeschlagen, 1 Bereitstellung fehlgeschlagen, 2 Agents nicht erreichbar, "
                    "n\u00e4chster Ablauf: f in 90 Tagen",
       .want_certs = {"f"}},
      {.name = "german, none failed", .st = {.Certificates = {{"a", {}, false}, {"b", {}, false}}}, .cfg = {{"language", "de"}},
       .want_level = 0, .want_text = "OK, 2 Zertifikate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    prtgSummary s = summarize(c.st, c.cfg, kNow);
    EXPECT_EQ(s.Level, c.want_level);
    EXPECT_EQ(s.Text, c.want_text);
    std::vector<std::string> names;
    for (const auto& v : s.Certs) names.push_back(v.Name);
    EXPECT_EQ(names, c.want_certs);
  }
}

TEST(PRTGSummaryTest, DocumentChannelsAndCap) {
  Status st;
  for (int i = 0; i < 47; ++i) st.Certificates.push_back(Cert(fmt::format("c{:02d}", i), hours(24 * (100 + i))));
  st.Agents = {{"a1", true}};
  Config cfg{{"domains", "true"}, {"agents", "true"}};
  json doc = summarize(st, cfg, kNow).advancedPayload(cfg);
  const json& result = doc["prtg"]["result"];
  ASSERT_EQ(result.size(), 50u);
  EXPECT_EQ(result[0]["channel"], "Failed renewals");
  EXPECT_EQ(result[0]["limitmaxerror"], 0.5);
  EXPECT_EQ(result[2]["limitmaxwarning"], 0.5);
  EXPECT_EQ(result[3]["channel"], "Days until the next expiry");
  EXPECT_EQ(result[3]["customunit"], "days");
  EXPECT_EQ(result[3]["limitminwarning"], 14);
  EXPECT_EQ(result[3]["limitminerror"], 7);
  EXPECT_EQ(result[4]["channel"], "c00");
  EXPECT_EQ(result[49]["channel"], "c45");
  for (const auto& ch : result) EXPECT_NE(ch["channel"].get<std::string>().rfind("Agent ", 0), 0u);
  EXPECT_TRUE(doc["prtg"]["text"].get<std::string>().ends_with(
      ", more channels than the 50 PRTG supports per sensor"));

  // Without expiry: three channels.
  json bare = summarize({}, {}, kNow).advancedPayload({});
  EXPECT_EQ(bare["prtg"]["result"].size(), 3u);
  EXPECT_EQ(bare["prtg"]["text"], "OK, 0 certificates");
  json agents = summarize({.Agents = {{"x", true}}}, {{"agents", "true"}}, kNow).advancedPayload({{"agents", "true"}});
  EXPECT_EQ(agents["prtg"]["result"][3]["channel"], "Agent x");
  EXPECT_EQ(agents["prtg"]["result"][3]["customunit"], "online");
  EXPECT_EQ(agents["prtg"]["result"][3]["value"], 1);
}

// Past the cap only counts matter, yet a name beyond it still counts for an agent label.
TEST(PRTGSummaryTest, NamesPastTheCapStillCount) {
  Status st;
  for (int i = 59; i >= 0; --i) st.Certificates.push_back(Cert(fmt::format("a{:02d}", i), hours(24 * (100 + i))));
  st.Certificates.push_back(Cert("Agent srv", hours(24 * 200), true));
  st.Certificates.push_back(Cert("zz", hours(24 * 5)));
  st.Agents = {{"srv", false}, {"db", true}};
  prtgSummary s = summarize(st, {}, kNow);
  EXPECT_EQ(s.FailedRenewals, 1);
  EXPECT_EQ(s.AgentsDown, 1);
  EXPECT_EQ(s.NextDays, 5);
  EXPECT_EQ(s.Text, "1 renewal failed, 1 agent not reachable, next expiry: zz in 5 days");
  ASSERT_GE(s.Certs.size(), 50u);
  EXPECT_EQ(s.Certs[0].Name, "a00");
  EXPECT_EQ(s.Certs[49].Name, "a49");
  ASSERT_EQ(s.Agents.size(), 2u);
  EXPECT_EQ(s.Agents[0].Name, "Agent db");
  EXPECT_EQ(s.Agents[1].Name, "Agent srv (2)");

  Config agents_only{{"agents", "true"}};
  json doc = summarize(st, agents_only, kNow).advancedPayload(agents_only);
  EXPECT_EQ(doc["prtg"]["result"].size(), 6u);
  EXPECT_EQ(doc["prtg"]["result"][5]["channel"], "Agent srv (2)");
}

TEST(PRTGSummaryTest, ASCIIJSON) {
  EXPECT_EQ(asciiJSON({{"k", "Zertifikat läuft \xF0\x9F\x94\x92 <a>"}}),
            R"({"k":"Zertifikat l\u00e4uft \ud83d\udd12 \u003ca\u003e"})");
  std::string german = asciiJSON(summarize({.Agents = {{"Büro", false}}}, {{"language", "de"}, {"agents", "true"}}, kNow)
                                     .advancedPayload({{"language", "de"}, {"agents", "true"}}));
  EXPECT_TRUE(std::all_of(german.begin(), german.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(german.find("B\\u00fcro"), std::string::npos) << german;
  EXPECT_TRUE(json::parse(german).is_object());
}

TEST(PRTGSummaryTest, AnswerChecks) {
  const struct {
    std::string_view name, type, body;
    const Sentinel* want;  // null: success
  } kCases[] = {
      {.name = "html type", .type = "text/HTML; charset=utf-8", .body = "{}", .want = &ErrPRTGNotReceiver},
      {.name = "html body", .type = "text/plain", .body = "  <!doctype html>", .want = &ErrPRTGNotReceiver},
      {.name = "no sensor, number", .type = "application/json", .body = R"({"status":"Ok","Matching Sensors":0})", .want = &ErrPRTGNoSensor},
      {.name = "no sensor, text", .type = "", .body = R"({"MatchingSensors":" 0 "})", .want = &ErrPRTGNoSensor},
      {.name = "one sensor", .type = "", .body = R"({"Matching Sensors":"1"})", .want = nullptr},
      {.name = "no object", .type = "", .body = "OK", .want = nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = checkPRTGAnswer(c.type, c.body);
    if (c.want == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want));
    }
  }
}

TEST(PRTGSummaryTest, SimplePushKeepsOtherParameters) {
  auto url = simplePushURL("http://probe.test:5050/TOKEN?value=9&b=x%20y&a=1", 2, "Zertifikat läuft ab & mehr");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://probe.test:5050/TOKEN?a=1&b=x+y&text=Zertifikat+l%C3%A4uft+ab+%26+mehr&value=2");
  EXPECT_FALSE(simplePushURL("not an address", 0, ""));
}

TEST(PRTGSummaryTest, PullKeys) {
  std::string k = NewPullKey();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_TRUE(ValidPullKey(k));
  EXPECT_NE(k, NewPullKey());
  EXPECT_TRUE(ValidPullKey(std::string(24, 'a')));
  EXPECT_TRUE(ValidPullKey(std::string(128, '0')));
  EXPECT_FALSE(ValidPullKey(std::string(23, 'a')));
  EXPECT_FALSE(ValidPullKey(std::string(129, 'a')));
  EXPECT_FALSE(ValidPullKey(std::string(31, 'a') + "A"));
  EXPECT_FALSE(ValidPullKey(std::string(30, 'a') + "%00"));
}

TEST(RepoStatusTest, ReadsTheStore) {
  store::testing::TestDB db;
  store::CertificateRepo certs(db.db(), nullptr);
  store::DeploymentTaskRepo tasks(db.db());
  store::AgentRepo agents(db.db());
  db.MustExec("INSERT INTO certificates (id, common_name, status, not_after) VALUES "
              "('c1', 'b.example', 'active', '2026-05-01T00:00:00Z'), ('c2', 'a.example', 'error', NULL), "
              "('c3', 'gone.example', 'revoked', '2026-04-01T00:00:00Z')");
  db.MustExec("INSERT INTO agents (id, name, hostname, status, number) VALUES ('a1', '', 'host1', 'online', 1), "
              "('a2', 'named', 'host2', 'offline', 2)");
  db.MustExec("INSERT INTO deployment_tasks (id, certificate_id, type, last_deploy_error) VALUES "
              "('t1', 'c1', 'file', 'boom'), ('t2', 'c1', 'file', ''), ('t3', 'c2', 'file', 'bang')");
  auto st = RepoStatus{.Certs = &certs, .Tasks = &tasks, .Agents = &agents}.Status(db.ctx());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Certificates.size(), 2u);
  EXPECT_EQ(st->Certificates[0].Name, "a.example");
  EXPECT_TRUE(st->Certificates[0].Failed);
  EXPECT_TRUE(base::IsZero(st->Certificates[0].NotAfter));
  EXPECT_EQ(base::FormatRFC3339(st->Certificates[1].NotAfter), "2026-05-01T00:00:00Z");
  EXPECT_EQ(st->FailedDeployments, 2);
  ASSERT_EQ(st->Agents.size(), 2u);
  EXPECT_EQ(st->Agents[0].Name, "host1");
  EXPECT_TRUE(st->Agents[0].Online);
  EXPECT_EQ(st->Agents[1].Name, "named");
  auto empty = RepoStatus{}.Status(db.ctx());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Certificates.empty());
}

// Reuse of what an earlier pull read: every kind of write to the rows the
// pull reports shows in the very next pull, equal to the answer of a source
// that keeps nothing. The writes are plain SQL, as any writer of the store
// would make them.
TEST(RepoStatusTest, EveryChangeShowsInTheNextPull) {
  store::testing::TestDB db;
  store::ChannelRepo channels(db.db());
  store::RuleRepo rules(db.db());
  store::CertificateRepo certs(db.db(), nullptr);
  store::DeploymentTaskRepo tasks(db.db());
  store::AgentRepo agents(db.db());
  crypto::Cipher cipher = store::testing::TestCipher();
  base::FakeClock clock{kNow};
  Dispatcher d(&channels, &rules, cipher, logging::New("error", "text"), DispatcherOptions{.Clock = &clock});
  const RepoStatus kept{.Certs = &certs, .Tasks = &tasks, .Agents = &agents};
  const RepoStatus fresh{.Certs = &certs, .Tasks = &tasks, .Agents = &agents, .Kept = nullptr};
  d.SetStatusSource(kept);
  const std::string key = NewPullKey();
  const Config cfg{{"mode", "pull"}, {"pull_key", key}, {"domains", "true"}, {"agents", "true"}};
  store::NotificationChannel ch{.Name = "PRTG", .Type = "prtg", .ConfigEnc = *d.EncodeConfig(cfg), .Enabled = true};
  ASSERT_TRUE(channels.Create(db.ctx(), ch));
  db.MustExec("INSERT INTO certificates (id, common_name, status, not_after) VALUES "
              "('c1', 'b.example', 'active', '2026-05-01T00:00:00Z'), ('c2', 'a.example', 'active', '2026-03-20T00:00:00Z')");
  db.MustExec("INSERT INTO deployment_tasks (id, certificate_id, type, last_deploy_error) VALUES "
              "('t1', 'c1', 'file', ''), ('t2', 'c2', 'file', 'boom')");
  db.MustExec("INSERT INTO agents (id, name, hostname, status, number) VALUES ('a1', 'web', 'host1', 'online', 1)");

  auto pull = [&] {
    auto [body, found] = d.PullStatus(db.ctx(), key);
    EXPECT_TRUE(found);
    return body;
  };
  auto uncached = [&] {
    auto st = fresh.Status(db.ctx());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? asciiJSON(summarize(*st, cfg, clock.Now()).advancedPayload(cfg)) : std::string();
  };
  const struct {
    std::string_view name, sql;
  } kCases[] = {
      {.name = "a certificate added", .sql = "INSERT INTO certificates (id, common_name, status, not_after) "
                                             "VALUES ('c3', 'c.example', 'active', '2026-04-01T00:00:00Z')"},
      {.name = "an expiry moved", .sql = "UPDATE certificates SET not_after = '2026-03-05T00:00:00Z' WHERE id = 'c1'"},
      {.name = "a certificate renamed", .sql = "UPDATE certificates SET common_name = 'z.example' WHERE id = 'c3'"},
      {.name = "a renewal failed", .sql = "UPDATE certificates SET status = 'error' WHERE id = 'c2'"},
      {.name = "a certificate revoked", .sql = "UPDATE certificates SET status = 'revoked' WHERE id = 'c3'"},
      {.name = "a certificate not yet issued", .sql = "UPDATE certificates SET not_after = NULL WHERE id = 'c1'"},
      {.name = "a certificate removed", .sql = "DELETE FROM certificates WHERE id = 'c2'"},
      {.name = "a deployment failed", .sql = "UPDATE deployment_tasks SET last_deploy_error = 'bang' WHERE id = 't1'"},
      {.name = "a deployment recovered", .sql = "UPDATE deployment_tasks SET last_deploy_error = '' WHERE id = 't1'"},
      {.name = "a failed task added", .sql = "INSERT INTO deployment_tasks (id, certificate_id, type, last_deploy_error) "
                                             "VALUES ('t3', 'c1', 'file', 'late')"},
      {.name = "a failed task removed", .sql = "DELETE FROM deployment_tasks WHERE id = 't3'"},
      {.name = "an agent offline", .sql = "UPDATE agents SET status = 'offline' WHERE id = 'a1'"},
      {.name = "an agent renamed", .sql = "UPDATE agents SET name = 'mail' WHERE id = 'a1'"},
      {.name = "an agent added", .sql = "INSERT INTO agents (id, name, hostname, status, number) "
                                        "VALUES ('a2', '', 'host2', 'online', 2)"},
      {.name = "an agent removed", .sql = "DELETE FROM agents WHERE id = 'a1'"},
  };
  std::string before = pull();
  EXPECT_EQ(before, uncached());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    db.MustExec(std::string(c.sql));
    const std::string got = pull();
    EXPECT_NE(got, before) << "the change is one the pull reports";
    EXPECT_EQ(got, uncached());
    EXPECT_EQ(pull(), got) << "an unchanged store answers the same";
    before = got;
  }
}

// A stand-in for PRTG's push receiver, and a dispatcher over a real store.
class PRTGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) {
      auto body = req.ReadAllBody();
      {
        std::lock_guard l(mu_);
        got_.push_back({req.Method(), req.Path(), req.RawQuery(), body ? *body : ""});
      }
      if (req.Path() == "/html") {
        res.Header().Set("Content-Type", "text/html");
        return res.Write("<html>PRTG web interface</html>");
      }
      if (req.Path() == "/missing") return res.WriteHeader(404);
      if (req.Path() == "/nosensor") return res.Write(R"({"status":"Ok","Matching Sensors":"0"})");
      if (req.Path() == "/nosensor-number") return res.Write(R"({"status":"Ok","Matching Sensors":0})");
      if (req.Path() == "/slow") {
        res.Defer();  // never answered
        return;
      }
      res.Write(R"({"status":"Ok","Matching Sensors":"1"})");
    });
    auto s = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime_});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    Start();
  }
  void TearDown() override {
    if (d_) d_->Stop();
    d_.reset();
    server_.reset();
  }
  void Start() {
    if (d_) d_->Stop();
    d_ = std::make_unique<Dispatcher>(&channels_, &rules_, cipher_, logger_, DispatcherOptions{.Clock = &clock_});
    d_->SetStatusSource([this](const base::Context&) -> Result<Status> {
      std::lock_guard l(mu_);
      ++reads_;
      if (!state_error_.empty()) return Error(state_error_);
      return state_;
    });
  }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_->Port(), path); }
  std::string Add(std::string name, Config cfg, bool enabled = true) {
    store::NotificationChannel ch{.Name = std::move(name), .Type = "prtg", .ConfigEnc = *d_->EncodeConfig(cfg), .Enabled = enabled};
    EXPECT_TRUE(channels_.Create(db_.ctx(), ch));
    return ch.ID;
  }
  store::NotificationChannel Channel(const std::string& id) { return **channels_.Get(db_.ctx(), id); }
  struct Hit {
    std::string Method, Path, Query, Body;
  };
  std::vector<Hit> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  int Reads() {
    std::lock_guard l(mu_);
    return reads_;
  }

  store::testing::TestDB db_;
  base::FakeClock clock_{kNow};
  store::ChannelRepo channels_{db_.db()};
  store::RuleRepo rules_{db_.db()};
  crypto::Cipher cipher_ = store::testing::TestCipher();
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(10000);
  std::shared_ptr<logging::Logger> logger_ =
      std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, lines_);
  // The handlers' state outlives the runtime, whose workers are joined first.
  std::mutex mu_;
  std::vector<Hit> got_;
  Status state_{.Certificates = {Cert("Müller GmbH", hours(24 * 30))}, .Agents = {{"srv", true}}};
  std::string state_error_;
  int reads_ = 0;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
  std::unique_ptr<Dispatcher> d_;
};

TEST_F(PRTGTest, PushRequestsAndTheirAnswers) {
  const struct {
    std::string_view name;
    Config cfg;
    std::string want;  // empty: success; else the hint or the error text
  } kCases[] = {
      {.name = "advanced", .cfg = {{"url", URL("/adv")}, {"sensor", "advanced"}}, .want = ""},
      {.name = "simple", .cfg = {{"url", " " + URL("/simple?keep=1") + " "}}, .want = ""},
      {.name = "web page", .cfg = {{"url", URL("/html")}}, .want = "prtg_not_receiver"},
      {.name = "no sensor as text", .cfg = {{"url", URL("/nosensor")}}, .want = "prtg_no_sensor"},
      {.name = "no sensor as number", .cfg = {{"url", URL("/nosensor-number")}, {"sensor", "advanced"}}, .want = "prtg_no_sensor"},
      {.name = "404", .cfg = {{"url", URL("/missing")}}, .want = "http_not_found"},
      {.name = "no address", .cfg = {}, .want = "prtg channel: url required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = d_->SendTest(db_.ctx(), {.Name = "t", .Type = "prtg", .ConfigEnc = *d_->EncodeConfig(c.cfg)});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Explain(r.error()) == c.want || r.error().Message() == c.want) << r.error().Message();
    }
  }
  auto got = Got();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_TRUE(std::all_of(got[0].Body.begin(), got[0].Body.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  EXPECT_NE(got[0].Body.find("M\\u00fcller GmbH"), std::string::npos) << got[0].Body;
  EXPECT_EQ(got[1].Method, "GET");
  EXPECT_EQ(got[1].Query, "keep=1&text=OK%2C+1+certificate%2C+next+expiry%3A+M%C3%BCller+GmbH+in+30+days&value=0");

  // A token in the receiver's address stays out of the error.
  auto closed = d_->SendTest(db_.ctx(), {.Name = "t", .Type = "prtg", .ConfigEnc = *d_->EncodeConfig(
      {{"url", fmt::format("http://127.0.0.1:{}/Planted-PRTG-Token?x=Planted-PRTG-Token", peers::FreePort())}})});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message().find("Planted-PRTG-Token"), std::string::npos) << closed.error().Message();
  EXPECT_EQ(Explain(closed.error()), "refused");

  // A slow receiver is bounded by the caller's context.
  auto [ctx, cancel] = base::WithTimeout(db_.ctx(), std::chrono::seconds(1));
  auto slow = d_->SendTest(ctx, {.Name = "t", .Type = "prtg", .ConfigEnc = *d_->EncodeConfig({{"url", URL("/slow")}})});
  cancel();
  EXPECT_FALSE(slow);
}

TEST_F(PRTGTest, TestOfPullChannelSendsNothing) {
  auto r = d_->SendTest(db_.ctx(), {.Name = "t", .Type = "prtg", .ConfigEnc = *d_->EncodeConfig({{"mode", "pull"}, {"url", URL("/adv")}})});
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Got().empty());
  EXPECT_EQ(Reads(), 1);
  Dispatcher no_source(&channels_, &rules_, cipher_, logger_);
  auto none = no_source.SendTest(db_.ctx(), {.Name = "t", .Type = "prtg", .ConfigEnc = *no_source.EncodeConfig({{"mode", "pull"}})});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "prtg channel: the state is not available");
}

TEST_F(PRTGTest, PullFindsOnlyEnabledPullChannelsByKey) {
  const std::string key(32, 'a');
  const std::string push_key(32, 'b');
  const std::string off_key(32, 'c');
  std::string id = Add("pull", {{"mode", "pull"}, {"pull_key", key}, {"language", "de"}});
  Add("push", {{"pull_key", push_key}, {"url", URL("/x")}});
  Add("off", {{"mode", "pull"}, {"pull_key", off_key}}, false);
  const struct {
    std::string_view name;
    std::string key;
    bool found;
  } kCases[] = {
      {.name = "match", .key = key, .found = true},
      {.name = "upper case", .key = std::string(32, 'A'), .found = false},
      {.name = "23 characters", .key = std::string(23, 'a'), .found = false},
      {.name = "129 characters", .key = std::string(129, 'a'), .found = false},
      {.name = "prefix of the key", .key = std::string(31, 'a'), .found = false},
      {.name = "push channel", .key = push_key, .found = false},
      {.name = "disabled", .key = off_key, .found = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [body, found] = d_->PullStatus(db_.ctx(), c.key);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(body.empty(), !c.found);
    if (found) {
      EXPECT_NE(body.find("M\\u00fcller GmbH"), std::string::npos) << body;
      EXPECT_TRUE(json::parse(body)["prtg"].contains("result"));
    }
  }
  EXPECT_FALSE(base::IsZero(Channel(id).LastSentAt));
}

// Pulls of an unchanged state reuse its document only while every day
// count it shows holds: each answer equals one made afresh at its time.
TEST_F(PRTGTest, PullOfAnUnchangedStateFollowsTheDayCounts) {
  const std::string key(40, 'e');
  const Config cfg{{"mode", "pull"}, {"pull_key", key}, {"domains", "true"}};
  Add("pull", cfg);
  {
    std::lock_guard l(mu_);
    state_.Certificates = {Cert("soon.example", hours(24 * 10) + std::chrono::minutes(90)),
                           Cert("far.example", hours(24 * 40 + 3)),
                           Cert("gone.example", -hours(24 * 2) - std::chrono::minutes(30))};
  }
  auto pull = [&] {
    auto [body, found] = d_->PullStatus(db_.ctx(), key);
    EXPECT_TRUE(found);
    return body;
  };
  auto fresh = [&] {
    std::lock_guard l(mu_);
    return asciiJSON(summarize(state_, cfg, clock_.Now()).advancedPayload(cfg));
  };
  const struct {
    std::string_view name;
    base::Duration advance;
    bool changed;
  } kCases[] = {
      {.name = "within the hour", .advance = std::chrono::minutes(30), .changed = false},
      {.name = "the soonest loses a day", .advance = std::chrono::minutes(61), .changed = true},
      {.name = "a later one loses a day", .advance = std::chrono::minutes(90), .changed = true},
      {.name = "the rest of that day", .advance = hours(20), .changed = false},
      {.name = "an expired one a day further past", .advance = std::chrono::minutes(30), .changed = true},
  };
  std::string before = pull();
  EXPECT_EQ(before, fresh());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(c.advance);
    const std::string got = pull();
    EXPECT_EQ(got, fresh());
    EXPECT_EQ(got != before, c.changed);
    before = got;
  }
}

TEST_F(PRTGTest, PullRecordsErrorsAtOnceAndSuccessEveryFiveMinutes) {
  const std::string key(40, 'd');
  std::string id = Add("pull", {{"mode", "pull"}, {"pull_key", key}});
  ASSERT_TRUE(d_->PullStatus(db_.ctx(), key).second);
  base::Time first = Channel(id).LastSentAt;
  EXPECT_FALSE(base::IsZero(first));
  clock_.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(d_->PullStatus(db_.ctx(), key).second);
  EXPECT_EQ(Channel(id).LastSentAt, first) << "a healthy pull within 5 minutes is not recorded";

  {
    std::lock_guard l(mu_);
    state_error_ = "database is locked";
  }
  auto [body, found] = d_->PullStatus(db_.ctx(), key);
  ASSERT_TRUE(found);
  EXPECT_EQ(json::parse(body), json::parse(R"({"prtg":{"error":1,"text":"Quorvane could not read its state"}})"));
  EXPECT_EQ(Channel(id).LastError, "database is locked");
  {
    std::lock_guard l(mu_);
    state_error_.clear();
  }
  ASSERT_TRUE(d_->PullStatus(db_.ctx(), key).second);
  EXPECT_TRUE(Channel(id).LastError.empty()) << "the first success after an error is recorded at once";
}

TEST_F(PRTGTest, PushLoopCoalescesWakesOnTheFakeClock) {
  std::string id = Add("push", {{"url", URL("/ok")}, {"sensor", "advanced"}});
  Add("pull", {{"mode", "pull"}, {"pull_key", std::string(32, 'e')}, {"url", URL("/never")}});
  auto [ctx, cancel] = base::WithCancel(db_.ctx());
  std::thread loop([&, c = ctx] { d_->RunStatus(c); });
  auto pushes = [&] { return static_cast<int>(Got().size()); };
  ASSERT_TRUE(base::testing::Eventually([&] { return pushes() == 1 && clock_.Sleepers() == 1; }, "the first pass, then the wait"));
  EXPECT_EQ(Got()[0].Path, "/ok");

  // The loop sleeps in the 2 s wait that follows a wake, not in the ticker's.
  // The loop may wake at the first of several wakes; the later ones then
  // arrive during the wait and are one more pass, as a wake there is anyway.
  auto in_delay = [&] {
    auto deadline = clock_.EarliestDeadline();
    return clock_.Sleepers() == 1 && deadline && *deadline == clock_.Now() + std::chrono::seconds(2);
  };
  // Three wakes at once are one pass, after the 2 s wait.
  d_->PushStatusSoon();
  d_->PushStatusSoon();
  d_->PushStatusSoon();
  ASSERT_TRUE(base::testing::Eventually(in_delay, "the 2 s wait after the wakes"));
  // A wake during the 2 s wait causes exactly one more pass.
  d_->PushStatusSoon();
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(base::testing::Eventually([&] { return pushes() == 2 && in_delay(); }, "the pass, then the next 2 s wait"));
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(base::testing::Eventually([&] { return pushes() == 3 && clock_.Sleepers() == 1; }, "the one extra pass"));
  // Then only the ticker.
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(base::testing::Eventually([&] { return pushes() == 4 && clock_.Sleepers() == 1; }, "the tick's pass"));
  cancel();
  loop.join();
  EXPECT_EQ(pushes(), 4);
  EXPECT_FALSE(base::IsZero(Channel(id).LastSentAt));
}

TEST_F(PRTGTest, PushFailuresAreRecordedAndLoggedOnce) {
  std::string id = Add("push", {{"url", URL("/html")}});
  auto [ctx, cancel] = base::WithCancel(db_.ctx());
  std::thread loop([&, c = ctx] { d_->RunStatus(c); });
  ASSERT_TRUE(base::testing::Eventually([&] { return Got().size() == 1 && clock_.Sleepers() == 1; }, "the first pass"));
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(base::testing::Eventually([&] { return Got().size() == 2 && clock_.Sleepers() == 1; }, "the second pass"));
  cancel();
  loop.join();
  EXPECT_EQ(Channel(id).LastError, "a web page answered, not the push receiver of a PRTG probe");
  int logged = 0;
  for (const auto& line : lines_->Lines()) logged += line.find("notify: PRTG push failed") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace quorvane::notify
