// The web interface's own certificate: the summary of the served file, the
// settings section over a real database, and the choice of the managed
// certificate through every route and middleware.

#include "web/admin/https_settings_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/timefmt.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "peers/peer.h"
#include "web/admin/admin.h"
#include "web/testing.h"

namespace quorvane::web {

namespace {

namespace fs = std::filesystem;

TEST(SelfManagedPathTest, ComparesTheLastTwoElements) {
  const struct {
    std::string_view name, path;
    bool want;
  } kCases[] = {
      {.name = "data folder", .path = "/var/lib/quorvane/tls/server.crt", .want = true},
      {.name = "relative", .path = "tls/server.crt", .want = true},
      {.name = "other folder", .path = "/etc/ssl/server.crt", .want = false},
      {.name = "other file in tls", .path = "/data/tls/web.crt", .want = false},
      {.name = "folder name only contains tls", .path = "/data/mytls/server.crt", .want = false},
      {.name = "file alone", .path = "server.crt", .want = false},
      {.name = "empty", .path = "", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selfManagedPath(c.path), c.want);
  }
}

// Certificates made by the openssl tool in a folder of their own.
class CertFiles {
 public:
  // A self-signed certificate with subject subj and the DNS names in san
  // ("DNS:a,DNS:b"; empty for none), written to name.
  fs::path SelfSigned(std::string_view name, std::string_view subj, std::string_view san) {
    fs::path out = dir_.Path() / name;
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir_.Path() / "k.pem").string(),
                                     "-out", out.string(), "-days", "30", "-subj", std::string(subj)};
    if (!san.empty()) args.insert(args.end(), {"-addext", "subjectAltName=" + std::string(san)});
    auto ran = peers::RunTool(args);
    EXPECT_TRUE(ran) << ran.error().Message();
    return out;
  }
  fs::path Write(std::string_view name, std::string_view text) {
    fs::path out = dir_.Path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(out, text, base::FileMode::OwnerOnly).has_value());
    return out;
  }
  fs::path Key() const { return dir_.Path() / "k.pem"; }
  const fs::path& Dir() const { return dir_.Path(); }

 private:
  base::TempDir dir_ = base::TempDir::Make("https-settings-test").value();
};

TEST(CertSummaryTest, ReadsTheFirstBlockAsCertificate) {
  CertFiles files;
  fs::path org = files.SelfSigned("org.crt", "/O=Example Org/CN=www.example.org", "DNS:www.example.org,DNS:example.org");
  fs::path plain = files.SelfSigned("plain.crt", "/CN=Plain Issuer", "");
  std::string plain_pem = base::ReadFile(plain).value();
  std::string key_pem = base::ReadFile(files.Key()).value();
  std::string renamed = plain_pem;
  for (std::size_t at; (at = renamed.find("CERTIFICATE")) != std::string::npos;) renamed.replace(at, 11, "THING");

  auto got = certSummary(org);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Subject, "www.example.org");
  EXPECT_EQ(got->Names, (std::vector<std::string>{"www.example.org", "example.org"}));
  EXPECT_EQ(got->Issuer, "Example Org (www.example.org)");
  EXPECT_GT(got->NotAfter, base::RealClock::Get().Now() + std::chrono::hours(24 * 29));

  const struct {
    std::string_view name;
    fs::path file;
    std::optional<std::string> issuer;  // nullopt: no summary
  } kCases[] = {
      {.name = "issuer without organisation", .file = plain, .issuer = "Plain Issuer"},
      {.name = "type of the block not examined", .file = files.Write("renamed.pem", renamed), .issuer = "Plain Issuer"},
      {.name = "missing file", .file = files.Dir() / "missing.crt", .issuer = std::nullopt},
      {.name = "no PEM", .file = files.Write("text.crt", "just some text\n"), .issuer = std::nullopt},
      {.name = "key first", .file = files.Write("key-first.pem", key_pem + plain_pem), .issuer = std::nullopt},
      {.name = "damaged body",
       .file = files.Write("damaged.crt", "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64\n-----END CERTIFICATE-----\n"),
       .issuer = std::nullopt},
      {.name = "truncated certificate",
       .file = files.Write("short.crt", "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"),
       .issuer = std::nullopt},
      {.name = "text before the block", .file = files.Write("lead.crt", "subject=CN = x\n" + plain_pem),
       .issuer = "Plain Issuer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = certSummary(c.file);
    ASSERT_EQ(s.has_value(), c.issuer.has_value());
    if (s) {
      EXPECT_EQ(s->Issuer, *c.issuer);
    }
  }
}

class HTTPSUseTest : public ::testing::Test {
 protected:
  explicit HTTPSUseTest(std::string cert_file = "") : cert_file_(std::move(cert_file)) {}

  std::string AddCert(std::string cn, std::vector<std::string> sans = {}) {
    store::Certificate c{.CommonName = std::move(cn), .SANs = std::move(sans), .Status = "pending",
                         .ChallengeType = "http-01"};
    auto made = t_->certs().Create(ctx_, c);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return c.ID;
  }
  std::string AddTask(const std::string& cert, std::string type) {
    store::DeploymentTask task{.CertificateID = cert, .Type = std::move(type), .Config = "{}", .OnServer = true};
    auto made = t_->tasks().Create(ctx_, task);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return task.ID;
  }
  // "certificate id:task id" of every self task, in ID order.
  std::vector<std::string> SelfTasks() {
    std::vector<std::string> out;
    const std::vector<store::DeploymentTask> all = t_->tasks().List(ctx_).value();
    for (const auto& t : all) {
      if (t.Type == "self") out.push_back(t.CertificateID + ":" + t.ID);
    }
    std::ranges::sort(out);
    return out;
  }
  std::vector<store::AuditEntry> Audits() {
    std::vector<store::AuditEntry> out;
    std::vector<store::AuditEntry> all = t_->audit().List(ctx_, 100).value();
    for (auto& e : all) {
      if (e.Action == "https_certificate") out.push_back(std::move(e));
    }
    return out;
  }
  httpd::TestResult Choose(std::string_view id, std::string_view role = "admin") {
    return ChooseAll({std::string(id)}, role);
  }
  // One form with every id as its own certificate_id field.
  httpd::TestResult ChooseAll(const std::vector<std::string>& ids, std::string_view role = "admin") {
    auto s = t_->Session("ada", role);
    httpd::Values v;
    for (const auto& id : ids) v.Add("certificate_id", id);
    v.Add("csrf_token", s.CSRF);
    httpd::TestRequest req{.Method = "POST", .Target = "/settings/https/use", .Body = v.Encode()};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_->CookieName() + "=" + s.Token + "; dorvik_lang=en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }
  views::HTTPSSettings Settings() { return t_->server().admin().httpsSettings(ctx_); }

  std::string cert_file_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testing::TestServer> t_ = std::make_unique<testing::TestServer>(testing::TestServerOptions{
      .Secure = !cert_file_.empty(), .CertificateStores = true, .Adjust = [this](ServerOptions& o) {
        o.tlsCertFile = cert_file_;
        o.tlsKeyFile = cert_file_.empty() ? "" : "/data/tls/server.key";
      }});
};

TEST_F(HTTPSUseTest, ChoosingMovesTheOneSelfTask) {
  const std::string a = AddCert("a.example", {"www.a.example"});
  const std::string b = AddCert("b.example");
  const std::string b_self = AddTask(b, "self");
  const std::string b_file = AddTask(b, "file");

  httpd::TestResult got = Choose(a);
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/settings?https=set");
  std::vector<std::string> now = SelfTasks();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now[0].starts_with(a + ":"));
  std::vector<store::AuditEntry> audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Target, "a.example");
  EXPECT_EQ(audits[0].Detail, a);
  EXPECT_EQ(audits[0].Actor, "ada");
  EXPECT_TRUE(t_->tasks().Get(ctx_, b_file).value().has_value()) << "only self tasks go";
  auto created = t_->tasks().Get(ctx_, now[0].substr(a.size() + 1)).value().value();
  EXPECT_TRUE(created.OnServer);
  EXPECT_TRUE(created.AgentID.empty());
  EXPECT_EQ(created.Config, "{}");

  // The same choice again keeps the task and its history.
  got = Choose(" " + a + " ");
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/settings?https=set");
  EXPECT_EQ(SelfTasks(), now);
  EXPECT_FALSE(t_->tasks().Get(ctx_, b_self).value().has_value());
}

TEST_F(HTTPSUseTest, UnknownOrBlankChoiceChangesNothing) {
  const std::string b = AddCert("b.example");
  AddTask(b, "self");
  const std::vector<std::string> before = SelfTasks();
  for (std::string_view id : {"", "   ", "no-such-certificate", "'; DROP TABLE deployment_tasks; --"}) {
    SCOPED_TRACE(id);
    httpd::TestResult got = Choose(id);
    EXPECT_EQ(got.Status, 303);
    EXPECT_EQ(got.Header.Get("Location"), "/settings?https=invalid");
    EXPECT_EQ(SelfTasks(), before);
  }
  EXPECT_TRUE(Audits().empty());
}

TEST_F(HTTPSUseTest, ARepeatedFieldChoosesTheFirstAndLeavesOneSelfTask) {
  const std::string a = AddCert("a.example");
  const std::string b = AddCert("b.example");
  httpd::TestResult got = ChooseAll({a, b, a});
  EXPECT_EQ(got.Header.Get("Location"), "/settings?https=set");
  std::vector<std::string> now = SelfTasks();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now[0].starts_with(a + ":"));
  got = ChooseAll({"no-such-certificate", b});
  EXPECT_EQ(got.Header.Get("Location"), "/settings?https=invalid");
  EXPECT_EQ(SelfTasks(), now);
}

TEST_F(HTTPSUseTest, WithoutTaskStoreTheChoiceIsUnavailable) {
  t_ = std::make_unique<testing::TestServer>(testing::TestServerOptions{});
  httpd::TestResult got = Choose("any");
  EXPECT_EQ(got.Status, 503);
  EXPECT_EQ(got.Body, "certificates are not available\n");
  EXPECT_TRUE(Settings().Candidates.empty());
}

TEST_F(HTTPSUseTest, OnlyAdministratorsChoose) {
  const std::string a = AddCert("a.example");
  EXPECT_EQ(Choose(a, "operator").Status, 403);
  EXPECT_TRUE(SelfTasks().empty());
}

TEST_F(HTTPSUseTest, FailedCreateKeepsTheCurrentCertificate) {
  const std::string a = AddCert("a.example");
  const std::string b = AddCert("b.example");
  AddTask(b, "self");
  const std::vector<std::string> before = SelfTasks();
  ASSERT_TRUE(t_->db()
                  .Exec(ctx_,
                        "CREATE TRIGGER refuse_self BEFORE INSERT ON deployment_tasks WHEN NEW.type = 'self' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  httpd::TestResult got = Choose(a);
  EXPECT_EQ(got.Status, 500);
  EXPECT_EQ(got.Body, "internal error\n");
  EXPECT_EQ(SelfTasks(), before);
  EXPECT_TRUE(Audits().empty());
}

TEST_F(HTTPSUseTest, ChoicesAtOnceLeaveOneSelfTask) {
  const std::string a = AddCert("a.example");
  const std::string b = AddCert("b.example");
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    std::jthread first([&] { EXPECT_EQ(Choose(a).Status, 303); });
    std::jthread second([&] { EXPECT_EQ(Choose(b).Status, 303); });
    first.join();
    second.join();
    EXPECT_EQ(SelfTasks().size(), 1u);
  }
}

TEST_F(HTTPSUseTest, SectionListsEveryCertificateAndTheManagedOne) {
  const std::string b = AddCert("b.example", {"B.example.", "*.b.example", "x.b.example", "b.example"});
  const std::string a = AddCert("a.example");
  const std::string c = AddCert("c.example");
  AddTask(b, "self");
  AddTask(c, "file");

  views::HTTPSSettings got = Settings();
  EXPECT_FALSE(got.Enabled);
  EXPECT_TRUE(got.CertFile.empty());
  EXPECT_FALSE(got.Managed);
  EXPECT_FALSE(got.Current.has_value());
  EXPECT_EQ(got.ManagedBy, "b.example");
  EXPECT_EQ(got.ManagedByID, b);
  ASSERT_EQ(got.Candidates.size(), 3u);
  EXPECT_EQ(got.Candidates[0].ID, a);
  EXPECT_FALSE(got.Candidates[0].Selected);
  EXPECT_EQ(got.Candidates[1].Label, "b.example, *.b.example");
  EXPECT_TRUE(got.Candidates[1].Selected);
  EXPECT_FALSE(got.Candidates[2].Selected);

  // Two carriers, as an older version could leave them: the last by common name names the section.
  AddTask(c, "self");
  got = Settings();
  EXPECT_EQ(got.ManagedBy, "c.example");
  EXPECT_TRUE(got.Candidates[1].Selected);
  EXPECT_TRUE(got.Candidates[2].Selected);
}

TEST_F(HTTPSUseTest, StoreFailuresGiveNoCandidatesAndRefuseTheChoice) {
  const std::string a = AddCert("a.example");
  ASSERT_TRUE(t_->db().Exec(ctx_, "ALTER TABLE deployment_tasks RENAME TO tasks_gone").has_value());
  views::HTTPSSettings got = Settings();
  EXPECT_EQ(got.Candidates.size(), 1u);
  EXPECT_TRUE(got.ManagedBy.empty());
  EXPECT_EQ(Choose(a).Status, 500);
  ASSERT_TRUE(t_->db().Exec(ctx_, "ALTER TABLE certificates RENAME TO certificates_gone").has_value());
  EXPECT_TRUE(Settings().Candidates.empty());
}

class ServedCertificateTest : public HTTPSUseTest {
 protected:
  ServedCertificateTest() : HTTPSUseTest(Served()) {}
  static std::string Served() {
    static CertFiles files;
    fs::create_directories(files.Dir() / "tls");
    return files.SelfSigned("tls/server.crt", "/O=Quorvane Test/CN=web.example", "DNS:web.example").string();
  }
};

TEST_F(ServedCertificateTest, SectionSummarisesTheServedFile) {
  views::HTTPSSettings got = Settings();
  EXPECT_TRUE(got.Enabled);
  EXPECT_TRUE(got.Managed);
  EXPECT_EQ(got.KeyFile, "/data/tls/server.key");
  ASSERT_TRUE(got.Current.has_value());
  EXPECT_EQ(got.Current->Subject, "web.example");
  EXPECT_EQ(got.Current->Names, std::vector<std::string>{"web.example"});
  EXPECT_EQ(got.Current->Issuer, "Quorvane Test (web.example)");
}

// The statements of the section for n certificates, each with a file task
// and every tenth with a self task.
std::vector<std::string> SectionStatements(int n) {
  testing::TestServer t({.CertificateStores = true});
  base::Context ctx = base::Context::Background();
  // Three statements, so a thousand rows cost no thousand commits.
  const char* kSeed[] = {
      "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, "
      "source, created_at, updated_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "SELECT 'h' || i, 'h' || i || '.example', '', 'active', 'ec256', 'http-01', '', '', 'acme', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n",
      "INSERT INTO deployment_tasks (id, certificate_id, type, config, run_on_server, sort_order, created_at) "
      "SELECT id || '-file', id, 'file', '{}', 1, 0, '2026-01-01T00:00:00Z' FROM certificates WHERE ? > 0",
      "INSERT INTO deployment_tasks (id, certificate_id, type, config, run_on_server, sort_order, created_at) "
      "SELECT id || '-self', id, 'self', '{}', 1, 1, '2026-01-01T00:00:00Z' FROM certificates "
      "WHERE CAST(substr(id, 2) AS INTEGER) % 10 = 0 AND ? > 0",
  };
  for (const char* sql : kSeed) {
    auto done = t.db().Exec(ctx, sql, static_cast<std::int64_t>(n));
    EXPECT_TRUE(done.has_value()) << done.error().Message();
  }
  std::vector<std::string> seen;
  t.db().TraceForTest([&](std::string_view sql) { seen.emplace_back(sql); });
  views::HTTPSSettings got = t.server().admin().httpsSettings(ctx);
  t.db().TraceForTest(nullptr);
  EXPECT_EQ(got.Candidates.size(), static_cast<std::size_t>(n));
  return seen;
}

TEST(HTTPSSettingsScaleTest, SameStatementsForTenAndAThousand) {
  std::vector<std::string> ten = SectionStatements(10);
  std::vector<std::string> thousand = SectionStatements(1000);
  EXPECT_FALSE(ten.empty());
  EXPECT_EQ(ten, thousand);
}

}  // namespace
}  // namespace quorvane::web
