// The agent API without a network: the transport rule, the enrolment token
// and the secret, enrolment, renewal by secret, heartbeats, inventories and
// the removal report, over a real database with a real agent CA; then the
// command and removal forms with sessions and CSRF. Client certificates
// need a real TLS connection: tests/integration/web covers them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentca/ca.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "discover/report.h"
#include "httpd/exchange_testing.h"
#include "i18n/message.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agentapi/agent_api_internal.h"
#include "web/agents/bulksetup_internal.h"
#include "web/core/core.h"
#include "web/testing.h"
#include "web/views/found.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using Strings = std::vector<std::string>;

constexpr std::string_view kEnrollToken = "enrol-token-0123456789";

TEST(AgentSecretTest, SecretsAreBase64URLAndHashedAsText) {
  auto a = newAgentSecret().value();
  auto b = newAgentSecret().value();
  EXPECT_NE(a.Secret, b.Secret);
  ASSERT_EQ(a.Secret.size(), 43u);
  EXPECT_TRUE(std::all_of(a.Secret.begin(), a.Secret.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
  EXPECT_EQ(a.Hash, hashAgentSecret(a.Secret));
  // SHA-256 of the text "abc", not of decoded bytes.
  EXPECT_EQ(hashAgentSecret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AgentSecretTest, BearerTokenTakesOnlyTheExactScheme) {
  const struct {
    std::string_view name, header;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "token", .header = "Bearer abc", .want = "abc"},
      {.name = "not trimmed", .header = "Bearer  abc ", .want = " abc "},
      {.name = "nothing after the blank", .header = "Bearer ", .want = std::nullopt},
      {.name = "lower-case scheme", .header = "bearer abc", .want = std::nullopt},
      {.name = "no blank", .header = "Bearer", .want = std::nullopt},
      {.name = "other scheme", .header = "Basic abc", .want = std::nullopt},
      {.name = "none", .header = "", .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestExchange ex({});
    if (!c.header.empty()) ex.Req().MutableHeader().Set("Authorization", c.header);
    EXPECT_EQ(bearerToken(ex.Req()), c.want);
  }
}

TEST(AgentReportTest, ValidIPsKeepsAddressesInCanonicalForm) {
  const struct {
    std::string_view name;
    Strings in;
    std::size_t max;
    Strings want;
  } kCases[] = {
      {.name = "trimmed v4 and shortest lower-case v6",
       .in = {" 10.0.0.1 ", "2001:DB8:0:0:0:0:0:1", "fe80::1"},
       .max = 16,
       .want = {"10.0.0.1", "2001:db8::1", "fe80::1"}},
      {.name = "mapped v4 is dotted", .in = {"::ffff:192.0.2.7"}, .max = 16, .want = {"192.0.2.7"}},
      {.name = "no prefix, zone, name or leading zero",
       .in = {"10.0.0.0/8", "fe80::1%eth0", "host.example", "010.0.0.1", "", "1.2.3"},
       .max = 16,
       .want = {}},
      {.name = "order and duplicates kept", .in = {"10.0.0.2", "10.0.0.1", "10.0.0.2"}, .max = 16,
       .want = {"10.0.0.2", "10.0.0.1", "10.0.0.2"}},
      {.name = "skipped ones do not count", .in = {"x", "10.0.0.1", "y", "10.0.0.2", "10.0.0.3"}, .max = 2,
       .want = {"10.0.0.1", "10.0.0.2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validIPs(c.in, c.max), c.want);
  }
  Strings twenty;
  for (int i = 0; i < 20; i++) twenty.push_back(fmt::format("10.0.0.{}", i));
  EXPECT_EQ(validIPs(twenty, kMaxHeartbeatAddresses), Strings(twenty.begin(), twenty.begin() + 16));
}

TEST(AgentReportTest, ApplicationNameIsTrimmedCutAndValid) {
  const struct {
    std::string_view name;
    std::string in, want;
  } kCases[] = {
      {.name = "trimmed first", .in = "  Exchange \t", .want = "Exchange"},
      {.name = "cut at 64 bytes", .in = "  " + std::string(100, 'a'), .want = std::string(64, 'a')},
      {.name = "a character cut at byte 64 goes", .in = std::string(63, 'a') + "\xc3\xa4", .want = std::string(63, 'a')},
      {.name = "invalid bytes dropped", .in = "a\xff" "b\xc3", .want = "ab"},
      {.name = "valid multi-byte kept", .in = "Pr\xc3\xbc" "fung", .want = "Pr\xc3\xbc" "fung"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applicationName(c.in), c.want);
  }
}

TEST(AgentReportTest, HeartbeatChangedIgnoresAddressOfPeerAndTime) {
  store::Agent base{.Hostname = "h", .Status = "online", .Capabilities = {"a", "b"}, .Version = "1",
                    .Platform = "linux-amd64", .Addresses = {"10.0.0.1"}, .Application = "x", .OSName = "Debian"};
  const struct {
    std::string_view name;
    void (*change)(store::Agent&);
    bool want;
  } kCases[] = {
      {"nothing", [](store::Agent&) {}, false},
      {"remote address", [](store::Agent& a) { a.RemoteAddr = "192.0.2.1"; }, false},
      {"last seen", [](store::Agent& a) { a.LastSeenAt = base::FromUnix(5); }, false},
      {"status", [](store::Agent& a) { a.Status = "offline"; }, true},
      {"host name", [](store::Agent& a) { a.Hostname = "H"; }, true},
      {"version", [](store::Agent& a) { a.Version = "2"; }, true},
      {"application", [](store::Agent& a) { a.Application = ""; }, true},
      {"os", [](store::Agent& a) { a.OSName = "Ubuntu"; }, true},
      {"platform", [](store::Agent& a) { a.Platform = "linux-arm64"; }, true},
      {"addresses", [](store::Agent& a) { a.Addresses.push_back("10.0.0.2"); }, true},
      {"capabilities", [](store::Agent& a) { a.Capabilities = {"a"}; }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::Agent after = base;
    c.change(after);
    EXPECT_EQ(heartbeatChanged(base, after), c.want);
  }
}

TEST(AgentReportTest, CertNotAfterNeedsACertificateBlock) {
  EXPECT_EQ(certNotAfter("nothing here").error().Message(), "no certificate in PEM");
  EXPECT_FALSE(certNotAfter("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

// A test server with agents: an agent CA, the enrolment token, and a
// subscriber of the live events.
class AgentAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
    ca_ = std::make_unique<agentca::CA>(agentca::LoadOrCreate(dir_.Path() / "agent-ca", base::RealClock::Get()).value());
    Start();
  }

  void Start(std::string token = std::string(kEnrollToken), bool with_ca = true) {
    t_.reset();
    t_ = std::make_unique<TestServer>(TestServerOptions{.CertificateStores = certificate_stores_, .Adjust = [&](ServerOptions& o) {
      o.enrollToken = base::Secret(token);
      if (with_ca) o.agentCA = ca_.get();
    }});
  }

  // One call as an agent behind a proxy that terminated HTTPS.
  httpd::TestResult Call(std::string_view method, std::string_view path, std::string body = "",
                         std::string_view bearer = "", bool tls = false) {
    httpd::TestRequest req{.Method = std::string(method), .Target = std::string(path), .Body = std::move(body),
                           .TLS = tls};
    if (!tls) req.Header.Set("X-Forwarded-Proto", "https");
    if (!bearer.empty()) req.Header.Set("Authorization", "Bearer " + std::string(bearer));
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }

  struct Enrolled {
    std::string ID, Secret;
  };
  Enrolled Enroll(nlohmann::json body = {{"hostname", "web1"}}) {
    auto got = Call("POST", "/api/v1/agents/enroll", body.dump(), kEnrollToken);
    EXPECT_EQ(got.Status, 201) << got.Body;
    auto doc = nlohmann::json::parse(got.Body, nullptr, false);
    if (!doc.is_object()) return {};
    return {doc.value("id", ""), doc.value("secret", "")};
  }

  store::Agent Agent(std::string_view id) {
    auto got = t_->agents().Get(ctx_, id).value();
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(store::Agent{});
  }

  std::string CSR(const std::string& newkey = "ec:P-256") {
    std::vector<std::string> args = {"openssl", "req", "-new", "-nodes", "-keyout", (dir_.Path() / "k.pem").string(),
                                     "-subj", "/CN=agent"};
    if (newkey.starts_with("ec:")) {
      args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + newkey.substr(3)});
    } else {
      args.insert(args.end(), {"-newkey", newkey});
    }
    return peers::RunTool(args).value_or("");
  }

  std::vector<store::AuditEntry> Audit() { return t_->audit().List(ctx_, 100).value(); }

  base::Context ctx_ = base::Context::Background();
  // Tasks, history, credentials and projects beside the agents.
  bool certificate_stores_ = false;
  base::TempDir dir_ = base::TempDir::Make("agent-api-test").value();
  std::unique_ptr<agentca::CA> ca_;
  std::unique_ptr<TestServer> t_;
};

// A body and the refusal it gets.
struct BodyCase {
  std::string_view name;
  std::string body;
  int status;
  std::string_view error;
};

std::string Error(std::string_view text) { return nlohmann::ordered_json{{"error", text}}.dump() + "\n"; }

TEST_F(AgentAPITest, TransportRuleComesBeforeEveryGuard) {
  const struct {
    std::string_view name;
    std::vector<std::string> proto;
    bool passes;
  } kCases[] = {
      {.name = "https in another case", .proto = {"HTTPS"}, .passes = true},
      {.name = "first value counts", .proto = {"https", "http"}, .passes = true},
      {.name = "http", .proto = {"http"}, .passes = false},
      {.name = "a list in one value", .proto = {"https, http"}, .passes = false},
      {.name = "a later value does not count", .proto = {"http", "https"}, .passes = false},
      {.name = "no header", .proto = {}, .passes = false},
  };
  for (const auto& route : RouteTable::kAgent) {
    SCOPED_TRACE(route.Pattern);
    std::string pattern(route.Pattern);
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = pattern.substr(pattern.find(' ') + 1);
    for (std::string_view wild : {"{id}", "{token}", "{taskID}", "{jobID}"}) {
      for (auto at = path.find(wild); at != std::string::npos; at = path.find(wild)) path.replace(at, wild.size(), "x1");
    }
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      httpd::TestRequest req{.Method = method, .Target = path, .Body = "{}"};
      for (const auto& v : c.proto) req.Header.Add("X-Forwarded-Proto", v);
      auto got = httpd::ServeForTest(t_->Handler(), std::move(req));
      EXPECT_EQ(got.Header.Get("X-Test-Pattern"), route.Pattern);
      if (c.passes) {
        EXPECT_NE(got.Status, 403) << got.Body;
      } else {
        EXPECT_EQ(got.Status, 403);
        EXPECT_EQ(got.Body, Error(kErrNeedHTTPS));
        EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");
      }
    }
  }
  // A heartbeat with GET is the API's 404, not a 405.
  auto wrong = Call("GET", "/api/v1/agents/x1/heartbeat");
  EXPECT_EQ(wrong.Status, 404);
  EXPECT_EQ(wrong.Body, R"({"error":{"code":"not_found","message":"no such API endpoint: GET /api/v1/agents/x1/heartbeat"}})"
                        "\n");
}

TEST_F(AgentAPITest, EnrolmentTokenRows) {
  const struct {
    std::string_view name, header;
    int status;
    std::string_view body_error;
  } kCases[] = {
      {.name = "none", .header = "", .status = 401, .body_error = "invalid or missing enrollment token"},
      {.name = "other length", .header = "Bearer enrol-token", .status = 401,
       .body_error = "invalid or missing enrollment token"},
      {.name = "same length, wrong", .header = "Bearer enrol-token-0123456788", .status = 401,
       .body_error = "invalid or missing enrollment token"},
      {.name = "lower-case scheme", .header = "bearer enrol-token-0123456789", .status = 401,
       .body_error = "invalid or missing enrollment token"},
      {.name = "right", .header = "Bearer enrol-token-0123456789", .status = 201, .body_error = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req{.Method = "POST", .Target = "/api/v1/agents/enroll", .Body = R"({"hostname":"h"})"};
    req.Header.Set("X-Forwarded-Proto", "https");
    if (!c.header.empty()) req.Header.Set("Authorization", c.header);
    auto got = httpd::ServeForTest(t_->Handler(), std::move(req));
    EXPECT_EQ(got.Status, c.status) << got.Body;
    if (!c.body_error.empty()) {
      EXPECT_EQ(got.Body, Error(c.body_error));
      EXPECT_EQ(got.Header.Get("WWW-Authenticate"), "Bearer");
    }
  }
  Start("");
  auto off = Call("POST", "/api/v1/agents/enroll", R"({"hostname":"h"})", kEnrollToken);
  EXPECT_EQ(off.Status, 503);
  EXPECT_EQ(off.Body, Error("agent API is disabled: no enroll_token configured"));
}

TEST_F(AgentAPITest, SecretDecidesWithoutDirectTLS) {
  auto a = Enroll();
  auto b = Enroll({{"hostname", "web2"}});
  ASSERT_TRUE(t_->agents().SetCertExpiry(ctx_, a.ID, base::RealClock::Get().Now() + 24h).has_value());
  store::Agent no_hash{.Hostname = "nohash"};
  ASSERT_TRUE(t_->agents().Create(ctx_, no_hash).has_value());
  const struct {
    std::string_view name;
    std::string id, bearer;
    bool tls;
    int status;
    std::string_view error;
  } kCases[] = {
      {.name = "own secret behind a proxy", .id = a.ID, .bearer = a.Secret, .status = 200},
      {.name = "another agent's secret", .id = a.ID, .bearer = b.Secret, .status = 401,
       .error = kErrAgentAuthRequired},
      {.name = "unknown agent", .id = "no-such-agent", .bearer = a.Secret, .status = 401,
       .error = kErrAgentAuthRequired},
      {.name = "agent without hash", .id = no_hash.ID, .bearer = hashAgentSecret(""), .status = 401,
       .error = kErrAgentAuthRequired},
      {.name = "no token", .id = a.ID, .bearer = "", .status = 401, .error = kErrAgentAuthRequired},
      {.name = "secret with a byte more", .id = a.ID, .bearer = a.Secret + "x", .status = 401,
       .error = kErrAgentAuthRequired},
      {.name = "direct TLS without certificate", .id = a.ID, .bearer = a.Secret, .tls = true, .status = 401,
       .error = "agent client certificate required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Call("POST", "/api/v1/agents/" + c.id + "/heartbeat", "{}", c.bearer, c.tls);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(got.Body, Error(c.error));
    }
    EXPECT_EQ(got.Header.Get("WWW-Authenticate"), c.error == kErrAgentAuthRequired ? "Bearer" : "");
  }
}

TEST_F(AgentAPITest, RenewalBySecretOverDirectTLSWaitsForTheExpiry) {
  auto a = Enroll();
  std::string csr = CSR();
  std::string body = nlohmann::json{{"csr", csr}}.dump();
  const base::Time ahead = base::FromUnix(base::ToUnix(base::RealClock::Get().Now()) + 86400);
  const struct {
    std::string_view name;
    base::Time not_after;
    bool tls;
    int status;
    std::string error;
  } kCases[] = {
      {.name = "still valid", .not_after = ahead, .tls = true, .status = 403,
       .error = "the agent certificate is still valid until " + base::FormatRFC3339(ahead) + "; renew with it"},
      {.name = "expired", .not_after = base::FromUnix(1000), .tls = true, .status = 200},
      {.name = "never issued", .not_after = base::Time{}, .tls = true, .status = 200},
      {.name = "behind a proxy while valid", .not_after = ahead, .tls = false, .status = 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(t_->agents().SetCertExpiry(ctx_, a.ID, c.not_after).has_value());
    auto got = Call("POST", "/api/v1/agents/" + a.ID + "/certificate", body, a.Secret, c.tls);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(got.Body, Error(c.error));
      EXPECT_TRUE(c.error.ends_with("Z; renew with it"));
      continue;
    }
    auto doc = nlohmann::ordered_json::parse(got.Body);
    Strings keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"id", "client_cert_pem", "ca_cert_pem"}));
    EXPECT_EQ(doc["ca_cert_pem"], ca_->CertPEM());
    EXPECT_EQ(got.Body.find("secret"), std::string::npos);
    EXPECT_GT(Agent(a.ID).CertNotAfter, base::RealClock::Get().Now() + 24h * 364);
  }
  // Every successful renewal is audited as one by secret, with the host name as target.
  auto audit = Audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.front().Action, "agent_certificate_renew");
  EXPECT_EQ(audit.front().Actor, "system");
  EXPECT_EQ(audit.front().Target, "web1");
  EXPECT_EQ(audit.front().Detail, a.ID + " (authenticated by secret)");
}

TEST_F(AgentAPITest, RenewalRefusals) {
  auto a = Enroll({{"name", "Named"}, {"hostname", "h"}});
  const BodyCase kCases[] = {
      {.name = "no csr", .body = "{}", .status = 400, .error = "a certificate signing request is required"},
      {.name = "empty csr", .body = R"({"csr":""})", .status = 400, .error = "a certificate signing request is required"},
      {.name = "unknown key", .body = R"({"csr":"x","x":1})", .status = 400,
       .error = "a certificate signing request is required"},
      {.name = "no PEM", .body = R"({"csr":"not a request"})", .status = 400,
       .error = "invalid certificate signing request"},
      {.name = "truncated JSON", .body = R"({"csr":)", .status = 400,
       .error = "a certificate signing request is required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Call("POST", "/api/v1/agents/" + a.ID + "/certificate", c.body, a.Secret);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Body, Error(c.error));
  }
  EXPECT_TRUE(base::IsZero(Agent(a.ID).CertNotAfter)) << "a refused renewal records nothing";
  EXPECT_TRUE(Audit().empty());

  Start(std::string(kEnrollToken), /*with_ca=*/false);
  auto b = Enroll();
  auto no_ca = Call("POST", "/api/v1/agents/" + b.ID + "/certificate", R"({"csr":"x"})", b.Secret);
  EXPECT_EQ(no_ca.Status, 503);
  EXPECT_EQ(no_ca.Body, Error("certificate renewal needs mTLS: the server has no agent CA"));
}

TEST_F(AgentAPITest, EnrolmentAnswersAndRecords) {
  // Without a request: id and secret only.
  auto plain = Call("POST", "/api/v1/agents/enroll",
                    R"({"name":"","hostname":"web1","capabilities":["nginx","remove"],"application":"  )" +
                        std::string(100, 'a') + R"(","csr":null} trailing bytes)",
                    kEnrollToken);
  ASSERT_EQ(plain.Status, 201) << plain.Body;
  auto doc = nlohmann::ordered_json::parse(plain.Body);
  Strings keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"id", "secret"}));
  store::Agent a = Agent(doc["id"].get<std::string>());
  EXPECT_EQ(a.Status, "online");
  EXPECT_EQ(a.Capabilities, (Strings{"nginx", "remove"}));
  EXPECT_EQ(a.Application, std::string(64, 'a'));
  EXPECT_EQ(a.SecretHash, hashAgentSecret(doc["secret"].get<std::string>()));
  EXPECT_TRUE(base::IsZero(a.CertNotAfter));

  // With a request: the certificate and the CA, and the expiry recorded.
  auto with = Call("POST", "/api/v1/agents/enroll", nlohmann::json{{"name", "only a name"}, {"csr", CSR()}}.dump(),
                   kEnrollToken);
  ASSERT_EQ(with.Status, 201) << with.Body;
  doc = nlohmann::ordered_json::parse(with.Body);
  keys.clear();
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"id", "client_cert_pem", "ca_cert_pem", "secret"}));
  store::Agent b = Agent(doc["id"].get<std::string>());
  EXPECT_EQ(b.Number, a.Number + 1);
  EXPECT_EQ(b.CertNotAfter, certNotAfter(doc["client_cert_pem"].get<std::string>()).value());
  EXPECT_TRUE(Audit().empty()) << "enrolment writes no audit entry";
}

TEST_F(AgentAPITest, EnrolmentRefusalsLeaveNoAgentAndGiveTheNumberBack) {
  auto first = Enroll();
  std::string cert_block = "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n-----END CERTIFICATE-----\n";
  std::string csr = CSR();
  // A request whose signature no longer matches: one byte of the body changed.
  auto block = ossl::FirstPEMBlock(csr).value();
  std::string der(block.Bytes.View());
  der[der.size() - 3] ^= 0x01;
  std::string broken = ossl::EncodePEM("CERTIFICATE REQUEST", der);
  const BodyCase kCases[] = {
      {.name = "unknown key", .body = R"({"hostname":"h","version":"1"})", .status = 400, .error = kErrInvalidBody},
      {.name = "wrong type", .body = R"({"hostname":5})", .status = 400, .error = kErrInvalidBody},
      {.name = "capabilities not strings", .body = R"({"hostname":"h","capabilities":[1]})", .status = 400,
       .error = kErrInvalidBody},
      {.name = "not an object", .body = R"(["h"])", .status = 400, .error = kErrInvalidBody},
      {.name = "truncated", .body = R"({"hostname":"h")", .status = 400, .error = kErrInvalidBody},
      {.name = "invalid UTF-8", .body = "{\"hostname\":\"h\xff\"}", .status = 400, .error = kErrInvalidBody},
      {.name = "deep nesting", .body = "{\"hostname\":" + std::string(100000, '['), .status = 400,
       .error = kErrInvalidBody},
      {.name = "past 1 MiB", .body = R"({"hostname":")" + std::string(kMaxJSONBody, 'h') + R"("})", .status = 400,
       .error = kErrInvalidBody},
      {.name = "null name and host", .body = R"({"name":null,"hostname":null})", .status = 400,
       .error = "hostname is required"},
      {.name = "empty name and host", .body = R"({"name":"","hostname":""})", .status = 400,
       .error = "hostname is required"},
      {.name = "PEM of another type", .body = nlohmann::json{{"hostname", "gone"}, {"csr", cert_block}}.dump(),
       .status = 400, .error = "invalid certificate signing request"},
      {.name = "signature does not verify", .body = nlohmann::json{{"hostname", "gone"}, {"csr", broken}}.dump(),
       .status = 400, .error = "invalid certificate signing request"},
      {.name = "no PEM at all", .body = R"({"hostname":"gone","csr":"hello"})", .status = 400,
       .error = "invalid certificate signing request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Call("POST", "/api/v1/agents/enroll", c.body, kEnrollToken);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, Error(c.error));
  }
  auto all = t_->agents().List(ctx_).value();
  ASSERT_EQ(all.size(), 1u) << "no refused enrolment leaves an agent";
  auto next = Enroll({{"hostname", "next"}});
  EXPECT_EQ(Agent(next.ID).Number, Agent(first.ID).Number + 1) << "numbers of refused requests are handed out again";
}

// An open event stream of a signed-in viewer: what the browsers get.
struct EventSubscriber {
  explicit EventSubscriber(TestServer& t) : ex(Request(t)) {
    ex.Serve(t.Handler());
    EXPECT_TRUE(t.server().WaitEventClientsForTest(1, 5s));
  }
  static httpd::TestRequest Request(TestServer& t) {
    httpd::TestRequest req{.Target = "/events"};
    req.Header.Set("Cookie", t.CookieName() + "=" + t.Session("viewer", "viewer").Token);
    return req;
  }
  // The "agents" events since the last call.
  int Agents() {
    std::string body = ex.Body();
    int n = 0;
    for (auto at = body.find("event: agents\n", seen); at != std::string::npos; at = body.find("event: agents\n", at + 1)) n++;
    seen = body.size();
    return n;
  }
  httpd::TestExchange ex;
  std::size_t seen = 0;
};

TEST_F(AgentAPITest, HeartbeatRecordsCutsAndHandsOutCommands) {
  // Scan requests and inventories are compared by their stored seconds.
  base::FakeClock clock(base::FromUnix(base::ToUnix(base::RealClock::Get().Now())));
  t_->agents().WithClock(clock);
  auto a = Enroll({{"hostname", "web1"}, {"capabilities", nlohmann::json::array({"remove"})}});
  EventSubscriber events(*t_);
  std::string path = "/api/v1/agents/" + a.ID + "/heartbeat";
  auto beat = [&](const nlohmann::json& body) { return Call("POST", path, body.dump(), a.Secret); };

  std::string full_body = nlohmann::json{{"hostname", "web1.example"},
                                         {"capabilities", nlohmann::json::array({"nginx", "remove"})},
                                         {"version", std::string(70, 'v')},
                                         {"platform", std::string(40, 'p')},
                                         {"addresses", nlohmann::json::array({"10.0.0.1", "10.0.0.0/8", "::ffff:10.0.0.2"})},
                                         {"application", "  App  "},
                                         {"os", "  Debian 12  "},
                                         {"unknown", {{"nested", true}}}}
                              .dump();
  auto got = Call("POST", path, full_body, a.Secret);
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Body, "{\"status\":\"ok\"}\n");
  store::Agent s = Agent(a.ID);
  EXPECT_EQ(s.Hostname, "web1.example");
  EXPECT_EQ(s.Version, std::string(64, 'v'));
  EXPECT_EQ(s.Platform, std::string(32, 'p'));
  EXPECT_EQ(s.Addresses, (Strings{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.Application, "App");
  EXPECT_EQ(s.OSName, "Debian 12");
  EXPECT_EQ(s.RemoteAddr, "192.0.2.10");
  EXPECT_EQ(events.Agents(), 1);

  // The same again changes nothing the pages show: no event.
  ASSERT_EQ(Call("POST", path, full_body, a.Secret).Status, 200);
  EXPECT_EQ(events.Agents(), 0);

  // Only host name and capabilities: the rest stays; null counts as missing.
  ASSERT_EQ(beat({{"hostname", "web1.example"}, {"capabilities", nlohmann::json::array({"nginx", "remove"})}, {"version", nullptr}}).Status,
            200);
  s = Agent(a.ID);
  EXPECT_EQ(s.Version, std::string(64, 'v'));
  EXPECT_EQ(s.Platform, std::string(32, 'p'));
  EXPECT_EQ(s.Addresses, (Strings{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.Application, "App");
  EXPECT_EQ(s.OSName, "Debian 12");
  // An empty list clears the capabilities.
  ASSERT_EQ(beat({{"capabilities", nlohmann::json::array()}}).Status, 200);
  EXPECT_TRUE(Agent(a.ID).Capabilities.empty());
  EXPECT_EQ(events.Agents(), 1);

  // Restart and update pending: the update alone, the restart gone.
  ASSERT_TRUE(t_->agents().RequestRestart(ctx_, a.ID).value());
  ASSERT_TRUE(t_->agents().RequestUpdate(ctx_, a.ID).value());
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\",\"update\":true}\n");
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(events.Agents(), 1) << "a handed-out command publishes";

  // A scan until an inventory arrives after the request.
  ASSERT_EQ(Call("POST", "/api/v1/agents/" + a.ID + "/inventory", R"({"apps":[]})", a.Secret).Status, 200);
  clock.Advance(1s);
  ASSERT_TRUE(t_->agents().RequestScan(ctx_, a.ID).value());
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\",\"scan\":true}\n");
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\",\"scan\":true}\n");
  clock.Advance(1s);
  ASSERT_EQ(Call("POST", "/api/v1/agents/" + a.ID + "/inventory", R"({"apps":[]})", a.Secret).Status, 200);
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\"}\n");

  // A removal holds back everything else.
  ASSERT_TRUE(t_->agents().RequestRestart(ctx_, a.ID).value());
  ASSERT_TRUE(t_->agents().RequestScan(ctx_, a.ID).value());
  ASSERT_TRUE(t_->agents().RequestRemove(ctx_, a.ID).value());
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\",\"remove\":true}\n");
  EXPECT_EQ(beat(nlohmann::json::object()).Body, "{\"status\":\"ok\",\"remove\":true}\n");

  const struct {
    std::string_view name, body;
  } kBad[] = {
      {"wrong type", R"({"hostname":["x"]})"}, {"truncated", R"({"hostname":"x)"}, {"array", "[]"},
      {"deep", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto bad = Call("POST", path, std::string(c.body), a.Secret);
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(bad.Body, Error(kErrInvalidBody));
  }
  // A body of null is an empty report, as a missing member is.
  EXPECT_EQ(Call("POST", path, "null", a.Secret).Body, "{\"status\":\"ok\",\"remove\":true}\n");
  // Invalid UTF-8 in a lenient body is read, not refused.
  EXPECT_EQ(Call("POST", path, "{\"os\":\"Win\xff\"}", a.Secret).Status, 200);
}

TEST_F(AgentAPITest, EndpointsOfADeletedAgent) {
  auto a = Enroll();
  ASSERT_TRUE(t_->agents().Delete(ctx_, a.ID).value());
  // By secret the agent is unknown to the guard already.
  for (std::string_view route : {"heartbeat", "inventory", "removed", "certificate"}) {
    SCOPED_TRACE(route);
    auto got = Call("POST", fmt::format("/api/v1/agents/{}/{}", a.ID, route), "{}", a.Secret);
    EXPECT_EQ(got.Status, 401);
    EXPECT_EQ(got.Body, Error(kErrAgentAuthRequired));
  }
}

TEST_F(AgentAPITest, InventoryKeepsTwoThousandAppsAndItsOwnKeys) {
  auto a = Enroll();
  std::string path = "/api/v1/agents/" + a.ID + "/inventory";
  nlohmann::json apps = nlohmann::json::array();
  for (int i = 0; i < 2500; i++) apps.push_back({{"kind", "nginx"}, {"name", fmt::format("site{}", i)}, {"tls", true}});
  nlohmann::json report{{"scanned_at", "2026-03-01T12:00:00Z"}, {"duration_ms", 12}, {"platform", "linux-amd64"},
                        {"apps", apps}, {"errors", nlohmann::json::array({"one"})}, {"extra", "dropped"}};
  auto got = Call("POST", path, report.dump() + " trailing", a.Secret);
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Body, "{\"status\":\"ok\"}\n");
  auto stored = discover::DecodeReport(t_->agents().Inventory(ctx_, a.ID).value()).value();
  EXPECT_EQ(stored.Apps.size(), 2000u);
  EXPECT_EQ(stored.Apps.back().Name, "site1999");
  EXPECT_EQ(stored.Errors, (Strings{"one"}));
  EXPECT_EQ(t_->agents().Inventory(ctx_, a.ID).value().find("extra"), std::string::npos);

  const struct {
    std::string_view name;
    std::string body;
  } kBad[] = {
      {"wrong type", R"({"apps":{}})"},
      {"bad time", R"({"scanned_at":"yesterday"})"},
      {"truncated", R"({"apps":[)"},
      {"not an object", "[]"},
      {"deep", R"({"apps":)" + std::string(100000, '[')},
      {"past 4 MiB", R"({"platform":")" + std::string(kMaxInventoryUpload, 'p') + R"("})"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto bad = Call("POST", path, c.body, a.Secret);
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(bad.Body, Error("invalid scan result"));
  }
  EXPECT_EQ(discover::DecodeReport(t_->agents().Inventory(ctx_, a.ID).value()).value().Apps.size(), 2000u)
      << "a refused upload keeps the stored report";
}

TEST_F(AgentAPITest, WithoutAgentStore) {
  t_ = std::make_unique<TestServer>(TestServerOptions{.Adjust = [&](ServerOptions& o) {
    o.enrollToken = base::Secret(std::string(kEnrollToken));
    o.agentCA = ca_.get();
    o.agents = nullptr;
  }});
  auto got = Call("POST", "/api/v1/agents/enroll", R"({"hostname":"h"})", kEnrollToken);
  EXPECT_EQ(got.Status, 503);
  EXPECT_EQ(got.Body, Error(kErrAgentsUnavailable));
  auto renew = Call("POST", "/api/v1/agents/x/certificate", R"({"csr":"x"})", "secret");
  EXPECT_EQ(renew.Status, 401) << "without a store no secret matches";
}

TEST_F(AgentAPITest, RemovalReportMatrix) {
  const struct {
    std::string_view name;
    bool pending;
    std::string body;
    int status;
    std::string answer;
    bool gone;
    std::string action;
    std::string detail;   // of the audit entry, English
    std::string stored;   // RemoveError afterwards
  } kCases[] = {
      {.name = "requested and done", .pending = true,
       .body = R"({"ok":true,"removed":["a","b","c"],"errors":["x","y"]})", .status = 200,
       .answer = "{\"status\":\"removed\"}\n", .gone = true, .action = "agent_removed",
       .detail = "Agent 001 (web1): removed 3 items; not removed: x; y"},
      {.name = "local success without request", .pending = false, .body = R"({"ok":true,"local":true,"removed":[]})",
       .status = 200, .answer = "{\"status\":\"removed\"}\n", .gone = true, .action = "agent_removed",
       .detail = "Agent 001 (web1): uninstalled on the host, removed 0 items"},
      {.name = "local failure without request", .pending = false, .body = R"({"ok":false,"local":true})",
       .status = 409, .answer = Error("no removal was requested")},
      {.name = "success without request, not local", .pending = false, .body = R"({"ok":true})", .status = 409,
       .answer = Error("no removal was requested")},
      {.name = "failed with errors", .pending = true, .body = R"({"ok":false,"errors":["disk full","busy"]})",
       .status = 200, .answer = "{\"status\":\"kept\"}\n", .action = "agent_remove_failed",
       .detail = "Agent 001 (web1): disk full; busy", .stored = "disk full; busy"},
      {.name = "failed without details", .pending = true, .body = R"({"ok":false,"errors":[]})", .status = 200,
       .answer = "{\"status\":\"kept\"}\n", .action = "agent_remove_failed",
       .detail = "Agent 001 (web1): the agent reported a failure without details",
       .stored = i18n::TextOf("msg.agent.remove_no_details").Encode()},
      {.name = "undecodable", .pending = true, .body = R"({"ok":"yes"})", .status = 400,
       .answer = Error(kErrInvalidBody)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start();
    auto a = Enroll({{"hostname", "web1"}, {"capabilities", nlohmann::json::array({"remove"})}});
    if (c.pending) {
      ASSERT_TRUE(t_->agents().RequestRemove(ctx_, a.ID).value());
    }
    auto got = Call("POST", "/api/v1/agents/" + a.ID + "/removed", c.body, a.Secret);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, c.answer);
    auto after = t_->agents().Get(ctx_, a.ID).value();
    EXPECT_EQ(!after.has_value(), c.gone);
    auto audit = Audit();
    if (c.action.empty()) {
      EXPECT_TRUE(audit.empty());
      if (after) {
        EXPECT_EQ(after->RemovePending(), c.pending) << "a refused report changes nothing";
      }
      continue;
    }
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Actor, "system");
    EXPECT_EQ(audit[0].Action, c.action);
    EXPECT_EQ(audit[0].Target, a.ID);
    EXPECT_EQ(audit[0].Detail, c.detail);
    if (after) {
      EXPECT_FALSE(after->RemovePending());
      EXPECT_EQ(after->RemoveError, c.stored);
    }
  }
}

TEST_F(AgentAPITest, RemovalCutsMayEndInsideACharacter) {
  auto a = Enroll({{"hostname", "web1"}});
  ASSERT_TRUE(t_->agents().RequestRemove(ctx_, a.ID).value());
  // Both cuts, at 400 and at 500 bytes, fall inside a two-byte character.
  const std::string umlaut = "\xc3\xa4";
  Strings errors{std::string(399, 'a') + umlaut + std::string(98, 'b') + umlaut + "c"};
  auto got = Call("POST", "/api/v1/agents/" + a.ID + "/removed", nlohmann::json{{"ok", false}, {"errors", errors}}.dump(),
                  a.Secret);
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Body, "{\"status\":\"kept\"}\n");
  EXPECT_EQ(Agent(a.ID).RemoveError, errors[0].substr(0, 500));
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(base::ValidUTF8(audit[0].DetailMsg));

  // A success whose errors are cut at 400 bytes inside a character.
  auto b = Enroll({{"hostname", "web2"}});
  ASSERT_TRUE(t_->agents().RequestRemove(ctx_, b.ID).value());
  auto done = Call("POST", "/api/v1/agents/" + b.ID + "/removed",
                   nlohmann::json{{"ok", true}, {"errors", errors}}.dump(), b.Secret);
  EXPECT_EQ(done.Status, 200) << done.Body;
}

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
  EXPECT_EQ(unknown.Body, "404 page not found\n");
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
  EXPECT_EQ(missing.Body, "404 page not found\n");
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
    EXPECT_EQ(audit.front().Detail, "");
  }
  EXPECT_FALSE(t_->agents().Get(ctx_, a.ID).value().has_value());
}

TEST_F(AgentFormsTest, DeployRedirectsToThePicker) {
  store::Certificate cert{.CommonName = "www.example.com"};
  ASSERT_TRUE(t_->certs().Create(ctx_, cert).has_value());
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
      {"no cert", "/agents/ghost/deployments/new", &op, 400, "", "choose a domain\n"},
      {"unknown cert", "/agents/ghost/deployments/new?cert=nope", &op, 400, "", "choose a domain\n"},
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
  httpd::TestResult Setup(std::string body, const testing::TestSession* who = nullptr) {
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
    auto got = Setup(c.body, c.who);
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
  EXPECT_EQ(unknown.Body, "404 page not found\n");
}

TEST_F(BulkSetupTest, PositionsAreFilteredSilently) {
  // Not numbers, negative, past the end, repeated, or without a plan.
  auto got = Setup("scan=" + stamp_ + "&app=x&app=-1&app=99&app=1e9&app=4&app=4");
  EXPECT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), Back("domains=0&setup=done&tasks=0"));
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(BulkSetupTest, DeployOnlyNeedsNoTemplate) {
  auto got = Setup("scan=" + stamp_ + "&app=2");
  EXPECT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), Back("domains=0&setup=done&tasks=1"));
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].CertificateID, existing_.ID);
  EXPECT_EQ(tasks[0].Type, "nginx");
  EXPECT_EQ(nlohmann::json::parse(tasks[0].Config),
            (nlohmann::json{{"cert_path", "/etc/c/old.example.com.pem"}, {"key_path", "/etc/c/old.example.com.key"}}));

  // The same again: the target is covered, nothing new and nothing failed.
  auto again = Setup("scan=" + stamp_ + "&app=2");
  EXPECT_EQ(again.Header.Get("Location"), Back("domains=0&setup=done&tasks=0"));
  EXPECT_EQ(Tasks().size(), 1u);
}

TEST_F(BulkSetupTest, SharedNamesMakeOneCertificateFromTheTemplate) {
  const std::size_t certs = Certs().size();
  auto got = Setup("scan=" + stamp_ + "&app=0&app=1&app=3&app=2&template=" + tmpl_.ID);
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
