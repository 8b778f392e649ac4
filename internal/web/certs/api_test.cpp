// The management API's certificate and project routes over a real migrated
// database, served through the route table with the bearer token: the
// answer records byte for byte, the order of refusals, the store effects
// and what a hostile body gets. The real program and curl are in
// tests/integration/api.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/time_testing.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/dns_credential_repo.h"
#include "store/project_repo.h"
#include "store/store_testing.h"
#include "web/certs/api_internal.h"
#include "web/server.h"

namespace quorvane::web {
namespace {

using json = nlohmann::json;

constexpr std::string_view kToken = "api-test-token";

using base::testing::At;

class countingWaker final : public scheduler::Waker {
 public:
  void Wake() override { woken++; }
  std::atomic<int> woken{0};
};

struct apiServerParts {
  bool Projects = true;
  bool Credentials = true;
};

// A server with every repository the API reads, over one database, and a
// router holding the public and the management routes.
class apiServer {
 public:
  explicit apiServer(apiServerParts parts = {})
      : clock_(At("2026-03-01T12:00:00.250Z")),
        cipher_(store::testing::TestCipher()),
        certs_(db_.db(), &cipher_, clock_),
        projects_(db_.db(), clock_),
        creds_(db_.db()),
        agents_(db_.db()),
        audit_(db_.db()),
        log_(std::make_shared<logging::LineBuffer>()) {
    ServerOptions o;
    o.db = &db_.db();
    o.certs = &certs_;
    if (parts.Projects) o.projects = &projects_;
    if (parts.Credentials) o.dnsCreds = &creds_;
    o.agents = &agents_;
    o.audit = &audit_;
    o.cipher = &cipher_;
    o.token = base::Secret(std::string(kToken));
    o.scheduler = &waker_;
    o.httpAddr = ":8443";
    o.logger = logging::New("debug", "text", log_);
    server_ = NewServer(std::move(o));
    server_->PublicRoutes(router_);
    server_->managementRoutes(onMux(router_));
  }

  httpd::TestResult Do(std::string method, std::string target, std::string body = "") {
    httpd::TestRequest req{.Method = std::move(method), .Target = std::move(target), .Body = std::move(body)};
    req.Header.Set("Authorization", "Bearer " + std::string(kToken));
    httpd::TestExchange ex(std::move(req));
    ex.Serve([this](httpd::Request& r, httpd::Response& w) { router_.Serve(r, w); });
    EXPECT_TRUE(ex.Wait(std::chrono::seconds(10)));
    return {.Status = ex.Status(), .Header = ex.Header(), .Body = ex.Body()};
  }

  // Stores a certificate as the store has it after an issuance or an import.
  store::Certificate AddCertificate(store::Certificate c) {
    if (c.CommonName.empty()) c.CommonName = "stored.example";
    QV_CHECK(certs_.Create(ctx(), c).has_value(), "a fresh database takes a certificate");
    return c;
  }
  store::Project AddProject(store::Project p) {
    QV_CHECK(projects_.Create(ctx(), p).has_value(), "a fresh database takes a project");
    return p;
  }
  store::DNSCredential AddCredential(std::string name, std::string provider, std::string_view secrets_json) {
    store::DNSCredential cred{.Name = std::move(name), .Provider = std::move(provider)};
    cred.SecretsEnc = cipher_.Encrypt(secrets_json).value();
    QV_CHECK(creds_.Create(ctx(), cred).has_value(), "a fresh database takes a credential");
    return cred;
  }
  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    auto entries = audit_.List(ctx(), 100);
    QV_CHECK(entries.has_value(), "the audit log reads back");
    for (const auto& e : *entries) out.push_back(e.Action + " " + e.Target + " " + e.Detail);
    return out;
  }

  const base::Context& ctx() const { return db_.ctx(); }
  store::testing::TestDB& db() { return db_; }
  store::CertificateRepo& certs() { return certs_; }
  store::ProjectRepo& projects() { return projects_; }
  int Woken() const { return waker_.woken; }
  std::vector<std::string> LogLines() const { return log_->Lines(); }

 private:
  store::testing::TestDB db_;
  base::FakeClock clock_;
  crypto::Cipher cipher_;
  store::CertificateRepo certs_;
  store::ProjectRepo projects_;
  store::DNSCredentialRepo creds_;
  store::AgentRepo agents_;
  store::AuditRepo audit_;
  countingWaker waker_;
  std::shared_ptr<logging::LineBuffer> log_;
  std::unique_ptr<Server> server_;
  httpd::Router router_;
};

std::string CertificateJSON(const store::Certificate& c, bool created = false) {
  std::string out;
  appendCertificateDTO(out, c, created);
  return out;
}

TEST(APITimeTest, FractionOnlyWhenTheTimeHasOne) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.250Z", "2026-03-01T12:00:00.25Z"},
      {"2026-03-01T12:00:00.000000001Z", "2026-03-01T12:00:00.000000001Z"},
      {"2026-03-01T14:00:00.5+02:00", "2026-03-01T12:00:00.5Z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(apiTime(At(c.in)), c.want) << c.in;
  EXPECT_EQ(apiTime(base::Time{}), "");
  // Before 1677 a time is held as the earliest one, and given as its first whole second, never as a far future.
  const struct {
    std::string_view name;
    base::Time in;
    std::string_view want;
  } kEnds[] = {
      {"a year before any time", At("1165-03-01T00:00:00Z"), "1677-09-21T00:12:44Z"},
      {"the earliest time", base::Time::min(), "1677-09-21T00:12:44Z"},
      {"the latest time", base::Time::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : kEnds) EXPECT_EQ(apiTime(c.in), c.want) << c.name;
}

TEST(CertificateDTOTest, KeysInOrderWithTheirOmissions) {
  store::Certificate bare{.ID = "0123456789abcdef0123456789abcdef",
                          .CommonName = "a.example",
                          .Status = "pending",
                          .KeyType = "ec256",
                          .ChallengeType = "http-01",
                          .CADirURL = "https://ca.example/dir",
                          .AccountEmail = "ops@example",
                          .RenewBeforeDays = 30,
                          .CreatedAt = At("2026-03-01T12:00:00Z"),
                          .UpdatedAt = At("2026-03-02T12:00:00Z"),
                          .Source = "acme"};
  store::Certificate full = bare;
  full.SANs = {"b.example", "c.example"};
  full.DNSProvider = "hetzner";
  full.DNSCredentialID = "cred";
  full.ProjectID = "proj";
  full.DNSFromProject = true;
  full.HTTPWebroot = "/srv/www";
  full.HTTPAgentID = "agent";
  full.IsCA = true;
  full.Issuer = "Local Root";
  full.NotAfter = At("2026-06-01T00:00:00Z");
  full.LastError = "failed";
  full.LastRenewedAt = At("2026-03-01T00:00:00Z");
  // Never answered.
  full.HTTPIface = "127.0.0.1";
  full.HTTPPort = "8080";
  full.TLSIface = "::1";
  full.TLSPort = "8443";
  full.EABKID = "kid";
  full.EABHMAC = "hmac";
  full.LastErrorMsg = R"([{"k":"err.x"}])";
  full.RetryCount = 3;
  full.NextAttemptAt = At("2026-03-03T00:00:00Z");
  full.LocalCAID = "ca";
  full.ValidityDays = 90;
  full.Purpose = "server";

  const std::string head =
      R"({"id":"0123456789abcdef0123456789abcdef","common_name":"a.example",)";
  const std::string mid =
      R"("status":"pending","key_type":"ec256","challenge":"http-01","ca_dir_url":"https://ca.example/dir","account_email":"ops@example",)";
  const struct {
    std::string_view name;
    store::Certificate cert;
    bool created;
    std::string want;
  } kCases[] = {
      {"stored without names", bare, false,
       head + R"("sans":null,)" + mid +
           R"("renew_before_days":30,"source":"acme","created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-02T12:00:00Z"})"},
      {"created without names", bare, true,
       head + R"("sans":[],)" + mid +
           R"("renew_before_days":30,"source":"acme","created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-02T12:00:00Z"})"},
      {"every optional key", full, false,
       head + R"("sans":["b.example","c.example"],)" + mid +
           R"("dns_provider":"hetzner","dns_credential_id":"cred","project_id":"proj","dns_from_project":true,)"
           R"("http_webroot":"/srv/www","http_agent_id":"agent","renew_before_days":30,"source":"acme","is_ca":true,)"
           R"("issuer":"Local Root","not_after":"2026-06-01T00:00:00Z","last_error":"failed",)"
           R"("last_renewed_at":"2026-03-01T00:00:00Z","created_at":"2026-03-01T12:00:00Z","updated_at":"2026-03-02T12:00:00Z"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = CertificateJSON(c.cert, c.created);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(json::accept(got)) << got;
  }
}

TEST(CertificateDTOTest, BytesAFormMayHaveStoredStayValidJSON) {
  static constexpr char kStored[] = "bad\xff\xfe name\0nul\"q\\";
  static constexpr char kRead[] = "bad\xEF\xBF\xBD\xEF\xBF\xBD name\0nul\"q\\";
  store::Certificate c{.ID = "x", .CommonName = std::string(kStored, sizeof kStored - 1)};
  auto parsed = json::parse(CertificateJSON(c));
  EXPECT_EQ(parsed["common_name"], std::string(kRead, sizeof kRead - 1));
}

TEST(ProjectDTOTest, OmissionsAndTheDiscontinuedCA) {
  const struct {
    std::string_view name;
    store::Project project;
    std::int64_t count;
    std::string want;
  } kCases[] = {
      {"bare", {.ID = "p", .Name = "Web", .CreatedAt = At("2026-03-01T12:00:00Z")}, 0,
       R"({"id":"p","name":"Web","certificates":0,"created_at":"2026-03-01T12:00:00Z"})"},
      {"full",
       {.ID = "p", .Name = "Web", .DNSProvider = "hetzner", .DNSCredentialID = "c", .CA = "zerossl",
        .AccountEmail = "ops@example", .CreatedAt = At("2026-03-01T12:00:00.5Z")},
       7,
       R"({"id":"p","name":"Web","dns_provider":"hetzner","dns_credential_id":"c","ca":"zerossl","account_email":"ops@example","certificates":7,"created_at":"2026-03-01T12:00:00.5Z"})"},
      {"buypass", {.ID = "p", .Name = "W", .CA = "buypass", .CreatedAt = At("2026-03-01T12:00:00Z")}, 1,
       R"({"id":"p","name":"W","ca":"production","certificates":1,"created_at":"2026-03-01T12:00:00Z"})"},
      {"buypass staging", {.ID = "p", .Name = "W", .CA = "buypass-staging", .CreatedAt = At("2026-03-01T12:00:00Z")},
       1, R"({"id":"p","name":"W","ca":"staging","certificates":1,"created_at":"2026-03-01T12:00:00Z"})"},
  };
  for (const auto& c : kCases) {
    std::string got;
    appendProjectDTO(got, c.project, c.count);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CertificateRoutesTest, CreateAnswersThePendingCertificateAndWakesTheScheduler) {
  apiServer t;
  auto res = t.Do("POST", "/api/v1/certificates",
                  R"({"common_name":" a.example ","challenge":"HTTP","account_email":"ops@example","ca":"prod",
                      "eab_kid":"kid","eab_hmac":"secret","http_port":"8080"})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(res.Body.ends_with("}\n"));
  auto got = json::parse(res.Body);
  std::string id = got["id"];
  EXPECT_EQ(id.size(), 32u);
  // The clock's fraction in the answer; the store keeps whole seconds.
  EXPECT_EQ(res.Body,
            R"({"id":")" + id +
                R"(","common_name":"a.example","sans":[],"status":"pending","key_type":"ec256","challenge":"http-01",)"
                R"("ca_dir_url":"https://acme-v02.api.letsencrypt.org/directory","account_email":"ops@example",)"
                R"("renew_before_days":30,"source":"acme","created_at":"2026-03-01T12:00:00.25Z",)"
                R"("updated_at":"2026-03-01T12:00:00.25Z"})"
                "\n");
  EXPECT_EQ(t.Woken(), 1);
  auto stored = t.certs().Get(t.ctx(), id).value();
  EXPECT_EQ(stored.EABHMAC, "secret");
  EXPECT_EQ(stored.HTTPPort, "8080");
  EXPECT_NE(t.db().Scalar("SELECT eab_hmac FROM certificates"), "secret") << "sealed in the table";
  EXPECT_EQ(t.Do("GET", "/api/v1/certificates/" + id).Body.find(".25Z"), std::string::npos);
  EXPECT_TRUE(t.AuditActions().empty()) << "the certificate routes write no audit";
}

TEST(CertificateRoutesTest, CreateFollowsTheProjectsDNSSettings) {
  apiServer t;
  auto cred = t.AddCredential("zone", "hetzner", R"({"HETZNER_API_TOKEN":"t"})");
  auto project = t.AddProject({.Name = "Web", .DNSProvider = "hetzner", .DNSCredentialID = cred.ID});
  auto res = t.Do("POST", "/api/v1/certificates",
                  R"({"common_name":"a.example","challenge":"DNS","account_email":"ops@example","project_id":")" +
                      project.ID + R"(","dns_from_project":true})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  auto got = json::parse(res.Body);
  EXPECT_EQ(got["challenge"], "dns-01");
  EXPECT_EQ(got["dns_provider"], "hetzner");
  EXPECT_EQ(got["dns_credential_id"], cred.ID);
  EXPECT_EQ(got["project_id"], project.ID);
  EXPECT_EQ(got["dns_from_project"], true);
}

TEST(CertificateRoutesTest, CreateRefusalsLeaveNothingBehind) {
  apiServer t;
  auto bare = t.AddProject({.Name = "Bare"});
  const std::string ok_tail = R"("account_email":"ops@example","challenge":"http")";
  std::string padded = R"({"common_name":"a.example")";
  padded += std::string(kMaxJSONBody - padded.size() - 1, ' ') + "}";
  const struct {
    std::string_view name;
    std::string body;
    std::string want_prefix;
  } kCases[] = {
      {"not JSON", "{", "invalid JSON body: "},
      {"unknown key", R"({"common_name":"a.example","domain":"x"})", "invalid JSON body: json: unknown member \"domain\""},
      {"common name twice", R"({"common_name":"first.example","common_name":"second.example",)" + ok_tail + "}",
       "invalid JSON body: json: member \"common_name\" given twice"},
      {"a number beyond 64 bits", R"({"renew_before_days":123456789012345678901234567890})", "invalid JSON body: "},
      {"deep nesting", std::string(100000, '['), "invalid JSON body: "},
      {"invalid UTF-8", "{\"common_name\":\"\xc3\x28\"}", "invalid JSON body: "},
      {"a value ending after 1 MiB", padded.substr(0, padded.size() - 1) + " }", "invalid JSON body: "},
      {"exactly 1 MiB decodes", padded, "account_email is required"},
      {"project gone", R"({"common_name":"a.example","project_id":"nope",)" + ok_tail + "}",
       "the chosen project does not exist any more"},
      {"project without credential", R"({"common_name":"a.example","challenge":"dns","dns_provider":"hetzner",)"
                                     R"("account_email":"ops@example","dns_from_project":true,"project_id":")" +
                                         bare.ID + R"("})",
       ""},
      {"no common name", R"({"common_name":"  ",)" + ok_tail + "}", ""},
      {"renewal after the expiry", R"({"common_name":"a.example","renew_before_days":-5,)" + ok_tail + "}",
       "renew_before_days must be between 0 and 3650 days"},
      {"lead longer than any life", R"({"common_name":"a.example","renew_before_days":3651,)" + ok_tail + "}",
       "renew_before_days must be between 0 and 3650 days"},
      {"two names in one", R"({"common_name":"a.example","sans":["a.example.test,b.example.test"],)" + ok_tail + "}",
       "the name a.example.test,b.example.test contains a comma"},
      {"words for a name", R"({"common_name":"not a domain!",)" + ok_tail + "}",
       "not a domain! is not a host name: use only letters, digits, hyphens and dots"},
      {"underscore in a name", R"({"common_name":"a.example","sans":["_acme.a.example"],)" + ok_tail + "}",
       "_acme.a.example is not a host name"},
      {"label of 64", R"({"common_name":")" + std::string(64, 'a') + R"(.example",)" + ok_tail + "}",
       "is longer than 63 characters"},
      {"two wildcards", R"({"common_name":"*.*.example",)" + ok_tail + "}", "a wildcard is allowed only"},
      {"unknown challenge", R"({"common_name":"a.example","account_email":"ops@example","challenge":"smtp"})", ""},
      {"wrong key type", R"({"common_name":"a.example","key_type":"rsa1024",)" + ok_tail + "}", ""},
      {"NUL in the web root", R"({"common_name":"a.example","http_webroot":"/srv\u0000x",)" + ok_tail + "}", ""},
      {"web root not absolute", R"({"common_name":"a.example","http_webroot":"srv",)" + ok_tail + "}", ""},
      {"unknown DNS provider", R"({"common_name":"a.example","challenge":"dns","dns_provider":"nope",)"
                               R"("account_email":"ops@example"})",
       ""},
      {"TLS-ALPN on the interface's port", R"({"common_name":"a.example","challenge":"alpn","tls_port":"8443",)"
                                           R"("account_email":"ops@example"})",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = t.Do("POST", "/api/v1/certificates", c.body);
    EXPECT_EQ(res.Status, 400) << res.Body;
    auto got = json::parse(res.Body);
    ASSERT_TRUE(got["error"].is_string()) << res.Body;
    std::string text = got["error"];
    EXPECT_FALSE(text.empty());
    if (!c.want_prefix.empty()) {
      EXPECT_NE(text.find(c.want_prefix), std::string::npos) << text;
    }
    if (!c.want_prefix.starts_with("invalid JSON body: ")) {
      EXPECT_EQ(text.find("invalid JSON body"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(t.db().Scalar("SELECT COUNT(*) FROM certificates"), "0");
  EXPECT_EQ(t.Woken(), 0);
}

TEST(CertificateRoutesTest, ListFiltersByProjectAndStreamsEveryRecord) {
  apiServer t;
  EXPECT_EQ(t.Do("GET", "/api/v1/certificates").Body, "[]\n");
  auto p = t.AddProject({.Name = "Web"});
  t.AddCertificate({.CommonName = "b.example", .ProjectID = p.ID});
  t.AddCertificate({.CommonName = "a.example"});
  // A form may have stored bytes that are no UTF-8.
  t.AddCertificate({.CommonName = "c\xff.example"});
  auto names = [&](std::string target) {
    auto res = t.Do("GET", target);
    EXPECT_EQ(res.Status, 200) << res.Body;
    EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(res.Body.ends_with("]\n"));
    std::vector<std::string> out;
    for (const auto& c : json::parse(res.Body)) out.push_back(c["common_name"]);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("/api/v1/certificates"), (Names{"a.example", "b.example", "c\xEF\xBF\xBD.example"}));
  EXPECT_EQ(names("/api/v1/certificates?project=" + p.ID), Names{"b.example"});
  EXPECT_EQ(names("/api/v1/certificates?project="), (Names{"a.example", "c\xEF\xBF\xBD.example"}));
  EXPECT_EQ(names("/api/v1/certificates?project=other"), Names{});
}

TEST(CertificateRoutesTest, ListRunsOneStatementPerPageOfCertificates) {
  auto statements = [](int n) {
    apiServer t;
    for (int i = 0; i < n; i++) t.AddCertificate({.CommonName = "c" + std::to_string(i) + ".example"});
    std::vector<std::string> seen;
    t.db().db().TraceForTest([&](std::string_view sql) { seen.emplace_back(sql); });
    auto res = t.Do("GET", "/api/v1/certificates");
    t.db().db().TraceForTest(nullptr);
    EXPECT_EQ(json::parse(res.Body).size(), static_cast<std::size_t>(n));
    return seen;
  };
  // Pages of 128 rows: the 1000 take seven statements more than the 10,
  // all of them the same one, and none for a single certificate.
  auto few = statements(10);
  auto many = statements(1000);
  ASSERT_EQ(many.size(), few.size() + 7);
  EXPECT_EQ(std::vector(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(few.size())), few);
  for (std::size_t i = few.size(); i < many.size(); i++) EXPECT_EQ(many[i], many.back());
}

TEST(CertificateRoutesTest, ReadDeleteAndRenew) {
  apiServer t;
  auto acme = t.AddCertificate({.CommonName = "acme.example", .Status = "active", .NotAfter = At("2026-06-01T00:00:00Z"),
                                .LastError = "old"});
  auto imported = t.AddCertificate({.CommonName = "imp.example", .Status = "active", .Source = "imported"});
  auto ca = t.AddCertificate({.CommonName = "ca.example", .Status = "active", .Source = "internal", .IsCA = true});
  auto leaf = t.AddCertificate({.CommonName = "leaf.example", .Status = "active",
                                .NotAfter = At("2026-06-01T00:00:00Z"), .Source = "internal"});
  const struct {
    std::string_view name, method;
    std::string target;
    int status;
    std::string error;
  } kCases[] = {
      {"read unknown", "GET", "/api/v1/certificates/nope", 404, "certificate not found"},
      {"read an ID with a slash", "GET", "/api/v1/certificates/a%2Fb", 404, "certificate not found"},
      {"read a long ID", "GET", "/api/v1/certificates/" + std::string(10240, 'a'), 404, "certificate not found"},
      {"renew unknown", "POST", "/api/v1/certificates/nope/renew", 404, "certificate not found"},
      {"renew imported", "POST", "/api/v1/certificates/" + imported.ID + "/renew", 409,
       "this certificate is not renewed by Quorvane (imported, or a CA of the local CA)"},
      {"renew a CA of the local CA", "POST", "/api/v1/certificates/" + ca.ID + "/renew", 409,
       "this certificate is not renewed by Quorvane (imported, or a CA of the local CA)"},
      {"delete unknown", "DELETE", "/api/v1/certificates/nope", 404, "certificate not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = t.Do(std::string(c.method), c.target);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, (json{{"error", c.error}}.dump() + "\n"));
  }
  EXPECT_EQ(t.Woken(), 0);

  for (const auto* cert : {&acme, &leaf}) {
    SCOPED_TRACE(cert->CommonName);
    auto res = t.Do("POST", "/api/v1/certificates/" + cert->ID + "/renew", "ignored");
    ASSERT_EQ(res.Status, 202) << res.Body;
    auto got = json::parse(res.Body);
    EXPECT_EQ(got["status"], "pending");
    EXPECT_FALSE(got.contains("not_after"));
    EXPECT_FALSE(got.contains("last_error"));
  }
  EXPECT_EQ(t.Woken(), 2);

  auto read = t.Do("GET", "/api/v1/certificates/" + imported.ID);
  ASSERT_EQ(read.Status, 200);
  EXPECT_EQ(read.Body, CertificateJSON(t.certs().Get(t.ctx(), imported.ID).value()) + "\n");

  auto first = t.Do("DELETE", "/api/v1/certificates/" + imported.ID);
  EXPECT_EQ(first.Status, 204);
  EXPECT_EQ(first.Body, "");
  EXPECT_EQ(t.Do("DELETE", "/api/v1/certificates/" + imported.ID).Status, 404);
  EXPECT_EQ(t.Do("GET", "/api/v1/certificates/" + imported.ID).Status, 404);
}

// {"error":{"code","message"}} of a project route.
std::pair<std::string, std::string> CodeOf(const httpd::TestResult& res) {
  auto got = json::parse(res.Body);
  return {got["error"]["code"], got["error"]["message"]};
}

TEST(ProjectRoutesTest, BodyCheckInItsOrder) {
  apiServer t;
  auto cred = t.AddCredential("zone \"one\"", "Hetzner", "{}");
  const struct {
    std::string_view name;
    std::string body;
    int status;
    std::string code, message;
  } kCases[] = {
      {"unknown key", R"({"name":"a","colour":"red"})", 400, "invalid_json",
       "invalid JSON body: json: unknown member \"colour\""},
      {"not an object", "[]", 400, "invalid_json", "invalid JSON body: json: cannot decode array into an object"},
      {"name of blanks", R"({"name":"   ","ca":"nope"})", 400, "invalid_request", "name is required"},
      {"unknown CA", R"({"name":"a","ca":"buypass"})", 400, "invalid_request",
       "ca must be one of staging, production, zerossl, google"},
      {"no at sign", R"({"name":"a","account_email":"ops"})", 400, "invalid_request",
       "account_email is not an e-mail address"},
      {"credential without provider", R"({"name":"a","dns_credential_id":"c"})", 400, "invalid_request",
       "dns_credential_id needs dns_provider"},
      {"unknown credential", R"({"name":"a","dns_provider":"hetzner","dns_credential_id":"c\"x"})", 400,
       "invalid_request", R"(DNS credential "c\"x" does not exist)"},
      {"credential of another provider", R"({"name":"a","dns_provider":"Cloudflare","dns_credential_id":")" + cred.ID +
                                             R"("})",
       400, "invalid_request", R"(DNS credential "zone \"one\"" belongs to Hetzner, not cloudflare)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string_view method : {"POST", "PUT"}) {
      // The body check comes before the update's unknown project.
      auto res = t.Do(std::string(method), method == "POST" ? "/api/v1/projects" : "/api/v1/projects/missing", c.body);
      EXPECT_EQ(res.Status, c.status) << method;
      EXPECT_EQ(CodeOf(res), (std::pair(c.code, c.message))) << method;
    }
  }
  EXPECT_EQ(t.db().Scalar("SELECT COUNT(*) FROM projects"), "0");

  apiServer no_creds({.Credentials = false});
  auto res = no_creds.Do("POST", "/api/v1/projects", R"({"name":"a","dns_provider":"x","dns_credential_id":"c"})");
  EXPECT_EQ(CodeOf(res), (std::pair<std::string, std::string>("invalid_request",
                                                              "DNS credentials are not available on this server")));
}

TEST(ProjectRoutesTest, CreateReadUpdateDelete) {
  apiServer t;
  EXPECT_EQ(t.Do("GET", "/api/v1/projects").Body, "[]\n");
  auto cred = t.AddCredential("zone", "hetzner", "{}");
  auto created = t.Do("POST", "/api/v1/projects",
                      R"({"name":" web ","ca":" ZeroSSL ","dns_provider":"HETZNER","dns_credential_id":")" + cred.ID +
                          R"(","account_email":"ops@example"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  auto p = json::parse(created.Body);
  std::string id = p["id"];
  // The clock's fraction in the create answer, as for a certificate; the store keeps whole seconds.
  EXPECT_EQ(p["created_at"], "2026-03-01T12:00:00.25Z");
  EXPECT_EQ(json::parse(t.Do("GET", "/api/v1/projects/" + id).Body)["created_at"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(p["name"], "web");
  EXPECT_EQ(p["ca"], "zerossl");
  EXPECT_EQ(p["dns_provider"], "hetzner");
  EXPECT_EQ(p["certificates"], 0);
  EXPECT_EQ(t.Do("POST", "/api/v1/projects", R"({"name":"Alpha"})").Status, 201);

  auto follower = t.AddCertificate({.CommonName = "f.example", .ChallengeType = "dns-01", .DNSProvider = "hetzner",
                                    .DNSCredentialID = cred.ID, .ProjectID = id, .DNSFromProject = true});
  auto member = t.AddCertificate({.CommonName = "m.example", .DNSProvider = "hetzner", .DNSCredentialID = cred.ID,
                                  .ProjectID = id});

  auto listed = json::parse(t.Do("GET", "/api/v1/projects").Body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Alpha") << "by name ignoring case";
  EXPECT_EQ(listed[0]["certificates"], 0);
  EXPECT_EQ(listed[1]["certificates"], 2);
  EXPECT_EQ(json::parse(t.Do("GET", "/api/v1/projects/" + id).Body)["certificates"], 2);

  // A full replacement: what the body leaves out is cleared, also for the follower.
  auto updated = t.Do("PUT", "/api/v1/projects/" + id, R"({"name":"web2"})");
  ASSERT_EQ(updated.Status, 200) << updated.Body;
  auto u = json::parse(updated.Body);
  EXPECT_EQ(u["name"], "web2");
  for (std::string_view key : {"ca", "dns_provider", "dns_credential_id", "account_email"}) {
    EXPECT_FALSE(u.contains(key)) << key;
  }
  EXPECT_EQ(t.certs().Get(t.ctx(), follower.ID)->DNSProvider, "");
  EXPECT_EQ(t.certs().Get(t.ctx(), member.ID)->DNSProvider, "hetzner") << "only followers change";
  EXPECT_EQ(CodeOf(t.Do("PUT", "/api/v1/projects/missing", R"({"name":"x"})")),
            (std::pair<std::string, std::string>("not_found", "project not found")));
  EXPECT_EQ(CodeOf(t.Do("GET", "/api/v1/projects/missing")),
            (std::pair<std::string, std::string>("not_found", "project not found")));

  EXPECT_EQ(t.Do("DELETE", "/api/v1/projects/" + id).Status, 204);
  EXPECT_EQ(CodeOf(t.Do("DELETE", "/api/v1/projects/" + id)),
            (std::pair<std::string, std::string>("not_found", "project not found")));
  auto released = t.certs().Get(t.ctx(), member.ID).value();
  EXPECT_EQ(released.ProjectID, "");
  EXPECT_EQ(released.DNSProvider, "hetzner") << "released certificates keep their DNS settings";

  EXPECT_EQ(t.AuditActions(), (std::vector<std::string>{"project_delete web2 " + id, "project_update web2 " + id,
                                                        "project_create Alpha ", "project_create web "}));
}

// Each route writes its rows and its audit entry together: the audit
// entry, written last, failing leaves the store as it was.
TEST(ProjectRoutesTest, AFailingAuditEntryLeavesNothingStored) {
  apiServer t;
  auto stored = t.AddProject({.Name = "web"});
  auto member = t.AddCertificate({.CommonName = "m.example", .ProjectID = stored.ID});
  const struct {
    std::string_view action;
    std::string method, target, body, message;
  } kCases[] = {
      {"project_create", "POST", "/api/v1/projects", R"({"name":"other"})", "could not create the project"},
      {"project_update", "PUT", "/api/v1/projects/" + stored.ID, R"({"name":"renamed"})", "could not save the project"},
      {"project_delete", "DELETE", "/api/v1/projects/" + stored.ID, "", "could not delete the project"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    t.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                    std::string(c.action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto res = t.Do(c.method, c.target, c.body);
    t.db().MustExec("DROP TRIGGER refuse_audit");
    EXPECT_EQ(res.Status, 500) << res.Body;
    EXPECT_EQ(CodeOf(res), (std::pair<std::string, std::string>("internal", c.message)));
    auto projects = t.projects().List(t.ctx()).value();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].Name, "web");
    EXPECT_EQ(t.certs().Get(t.ctx(), member.ID)->ProjectID, stored.ID);
    EXPECT_TRUE(t.AuditActions().empty());
  }
}

TEST(ProjectRoutesTest, AnAssignmentWritesItsAuditEntryWithTheRow) {
  apiServer t;
  auto project = t.AddProject({.Name = "web"});
  auto cert = t.AddCertificate({});
  t.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto res = t.Do("PUT", "/api/v1/certificates/" + cert.ID + "/project", R"({"project_id":")" + project.ID + R"("})");
  EXPECT_EQ(res.Status, 500) << res.Body;
  EXPECT_EQ(CodeOf(res), (std::pair<std::string, std::string>("internal", "could not save the certificate")));
  EXPECT_EQ(t.certs().Get(t.ctx(), cert.ID)->ProjectID, "");
}

TEST(ProjectRoutesTest, WithoutAProjectStore) {
  apiServer t({.Projects = false});
  auto cert = t.AddCertificate({});
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/projects"},
           {"POST", "/api/v1/projects"},
           {"GET", "/api/v1/projects/x"},
           {"PUT", "/api/v1/projects/x"},
           {"DELETE", "/api/v1/projects/x"},
           {"PUT", "/api/v1/certificates/" + cert.ID + "/project"}}) {
    auto res = t.Do(method, target, R"({"name":"a"})");
    EXPECT_EQ(res.Status, 503) << method << " " << target;
    EXPECT_EQ(CodeOf(res), (std::pair<std::string, std::string>("unavailable", std::string(kProjectsUnavailable))));
  }
}

TEST(ProjectRoutesTest, AssignACertificate) {
  apiServer t;
  auto cred = t.AddCredential("zone", "hetzner", "{}");
  auto with_dns = t.AddProject({.Name = "Dns", .DNSProvider = "hetzner", .DNSCredentialID = cred.ID});
  auto bare = t.AddProject({.Name = "Bare \"b\""});
  auto dns_cert = t.AddCertificate({.CommonName = "d.example", .ChallengeType = "dns-01", .DNSProvider = "other",
                                    .DNSCredentialID = ""});
  auto http_cert = t.AddCertificate({.CommonName = "h.example", .ChallengeType = "http-01"});
  auto path = [](const store::Certificate& c) { return "/api/v1/certificates/" + c.ID + "/project"; };
  const struct {
    std::string_view name;
    std::string target, body;
    int status;
    std::string code, message;
  } kCases[] = {
      {"unknown key", path(dns_cert), R"({"project":"x"})", 400, "invalid_json",
       "invalid JSON body: json: unknown member \"project\""},
      {"unknown certificate", "/api/v1/certificates/nope/project", R"({"project_id":""})", 404, "not_found",
       "certificate not found"},
      {"unknown project", path(dns_cert), R"({"project_id":" p\"1 "})", 400, "invalid_request",
       R"(project "p\"1" does not exist)"},
      {"follow without project", path(dns_cert), R"({"project_id":"","dns_from_project":true})", 400,
       "invalid_request", "dns_from_project needs project_id"},
      {"follow for http-01", path(http_cert), R"({"project_id":")" + with_dns.ID + R"(","dns_from_project":true})",
       400, "invalid_request", "dns_from_project applies to dns-01 certificates only"},
      {"follow a project without credential", path(dns_cert),
       R"({"project_id":")" + bare.ID + R"(","dns_from_project":true})", 400, "invalid_request",
       R"(project "Bare \"b\"" has no DNS credential)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = t.Do("PUT", c.target, c.body);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(CodeOf(res), (std::pair(c.code, c.message)));
  }
  EXPECT_TRUE(t.AuditActions().empty());

  auto joined = t.Do("PUT", path(http_cert), R"({"project_id":")" + with_dns.ID + R"(","dns_from_project":false})");
  ASSERT_EQ(joined.Status, 200) << joined.Body;
  EXPECT_EQ(json::parse(joined.Body)["project_id"], with_dns.ID);

  auto follows = t.Do("PUT", path(dns_cert), R"({"project_id":")" + with_dns.ID + R"(","dns_from_project":true})");
  ASSERT_EQ(follows.Status, 200) << follows.Body;
  auto f = json::parse(follows.Body);
  EXPECT_EQ(f["dns_provider"], "hetzner");
  EXPECT_EQ(f["dns_credential_id"], cred.ID);
  EXPECT_EQ(f["dns_from_project"], true);

  auto left = t.Do("PUT", path(dns_cert), R"({"project_id":"","dns_from_project":false})");
  ASSERT_EQ(left.Status, 200) << left.Body;
  auto l = json::parse(left.Body);
  EXPECT_FALSE(l.contains("project_id"));
  EXPECT_FALSE(l.contains("dns_from_project"));
  EXPECT_EQ(l["dns_provider"], "hetzner") << "leaving keeps the DNS settings";
  EXPECT_EQ(t.AuditActions().size(), 3u);
  EXPECT_EQ(t.AuditActions().front(), "certificate_update d.example " + dns_cert.ID);
}

}  // namespace
}  // namespace quorvane::web
