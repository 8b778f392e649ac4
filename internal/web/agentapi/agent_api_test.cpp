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
#include "web/core/core.h"
#include "web/agent_server_testing.h"
#include "web/testing.h"
#include "web/views/found.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using Strings = std::vector<std::string>;

using testing::AgentAPITest;
using testing::kEnrollToken;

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


// A body and the refusal it gets.
struct BodyCase {
  std::string_view name;
  std::string body;
  int status;
  std::string_view error;
};

std::string ErrorAnswer(std::string_view text) { return nlohmann::ordered_json{{"error", text}}.dump() + "\n"; }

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
        EXPECT_EQ(got.Body, ErrorAnswer(kErrNeedHTTPS));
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
      EXPECT_EQ(got.Body, ErrorAnswer(c.body_error));
      EXPECT_EQ(got.Header.Get("WWW-Authenticate"), "Bearer");
    }
  }
  Start("");
  auto off = Call("POST", "/api/v1/agents/enroll", R"({"hostname":"h"})", kEnrollToken);
  EXPECT_EQ(off.Status, 503);
  EXPECT_EQ(off.Body, ErrorAnswer("agent API is disabled: no enroll_token configured"));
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
      EXPECT_EQ(got.Body, ErrorAnswer(c.error));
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
      EXPECT_EQ(got.Body, ErrorAnswer(c.error));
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
    EXPECT_EQ(got.Body, ErrorAnswer(c.error));
  }
  EXPECT_TRUE(base::IsZero(Agent(a.ID).CertNotAfter)) << "a refused renewal records nothing";
  EXPECT_TRUE(Audit().empty());

  Start(std::string(kEnrollToken), /*with_ca=*/false);
  auto b = Enroll();
  auto no_ca = Call("POST", "/api/v1/agents/" + b.ID + "/certificate", R"({"csr":"x"})", b.Secret);
  EXPECT_EQ(no_ca.Status, 503);
  EXPECT_EQ(no_ca.Body, ErrorAnswer("certificate renewal needs mTLS: the server has no agent CA"));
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
    EXPECT_EQ(got.Body, ErrorAnswer(c.error));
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
    EXPECT_EQ(bad.Body, ErrorAnswer(kErrInvalidBody));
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
    EXPECT_EQ(got.Body, ErrorAnswer(kErrAgentAuthRequired));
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
      {"a bad application past those kept",
       [&] {
         nlohmann::json more = report;
         more["apps"].push_back({{"kind", "nginx"}, {"tls", "yes"}});
         return more.dump();
       }()},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto bad = Call("POST", path, c.body, a.Secret);
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(bad.Body, ErrorAnswer("invalid scan result"));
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
  EXPECT_EQ(got.Body, ErrorAnswer(kErrAgentsUnavailable));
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
       .status = 409, .answer = ErrorAnswer("no removal was requested")},
      {.name = "success without request, not local", .pending = false, .body = R"({"ok":true})", .status = 409,
       .answer = ErrorAnswer("no removal was requested")},
      {.name = "failed with errors", .pending = true, .body = R"({"ok":false,"errors":["disk full","busy"]})",
       .status = 200, .answer = "{\"status\":\"kept\"}\n", .action = "agent_remove_failed",
       .detail = "Agent 001 (web1): disk full; busy", .stored = "disk full; busy"},
      {.name = "failed without details", .pending = true, .body = R"({"ok":false,"errors":[]})", .status = 200,
       .answer = "{\"status\":\"kept\"}\n", .action = "agent_remove_failed",
       .detail = "Agent 001 (web1): the agent reported a failure without details",
       .stored = i18n::TextOf("msg.agent.remove_no_details").Encode()},
      {.name = "undecodable", .pending = true, .body = R"({"ok":"yes"})", .status = 400,
       .answer = ErrorAnswer(kErrInvalidBody)},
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

// A removal report is stored with its audit entry or not at all: the audit
// entry, written last, failing leaves the agent as it was.
TEST_F(AgentAPITest, ARemovalReportIsStoredWithItsAuditEntryOrNotAtAll) {
  for (std::string_view body : {R"({"ok":true})", R"({"ok":false,"errors":["busy"]})"}) {
    SCOPED_TRACE(body);
    Start();
    auto a = Enroll({{"hostname", "web1"}, {"capabilities", nlohmann::json::array({"remove"})}});
    ASSERT_TRUE(t_->agents().RequestRemove(ctx_, a.ID).value());
    ASSERT_TRUE(t_->db().Exec(ctx_, "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    auto got = Call("POST", "/api/v1/agents/" + a.ID + "/removed", std::string(body), a.Secret);
    EXPECT_EQ(got.Status, 500);
    auto after = t_->agents().Get(ctx_, a.ID).value();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->RemovePending());
    EXPECT_EQ(after->RemoveError, "");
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

}  // namespace
}  // namespace quorvane::web
