// The agent API over real TLS on loopback: the web server with the main
// listener on HTTPS (a certificate of the test CA, client certificates of
// the agent CA asked for), the agent port as the server program starts it,
// and a plain-HTTP listener for the rows of a proxy in front. Agents are
// the agent test client and curl, with requests made by openssl. One case
// has pebble issue a certificate whose HTTP-01 challenge an agent answers
// through nginx's web root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "../renew/issuance_testing.h"
#include "agent_client.h"
#include "agent_port.h"
#include "agentca/ca.h"
#include "agentchallenge/broker.h"
#include "agentca/server.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "curl_client.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "selfupdate/updates_testing.h"
#include "serve.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentAnswer;
using testsupport::AgentClient;
using testsupport::AgentClientOptions;

constexpr std::string_view kEnrollToken = "tls-enrol-token";

std::string ErrorBody(std::string_view text) { return nlohmann::json{{"error", text}}.dump() + "\n"; }

// Records go nowhere: the tests read answers and the store.
class NoWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};
std::shared_ptr<const logging::Logger> QuietLogger() { return logging::New("error", "text", std::make_shared<NoWriter>()); }

void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class AgentTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("curl") || !peers::HaveProgram("openssl")) GTEST_SKIP() << "curl and openssl are needed";
    std::filesystem::create_directories(dir_.Path() / "pki");
    auto pki = httpd::TestPKI::Make(dir_.Path() / "pki");
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    auto ca = agentca::LoadOrCreate(dir_.Path() / "agent-ca", base::RealClock::Get());
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<agentca::CA>(std::move(*ca));
    WriteText(dir_.Path() / "agent-ca.pem", ca_->CertPEM());

    t_ = std::make_unique<testing::TestServer>(testing::TestServerOptions{.CertificateStores = true,
                                                                          .Adjust = [&](ServerOptions& o) {
      o.enrollToken = base::Secret(std::string(kEnrollToken));
      o.agentCA = ca_.get();
      o.challenges = &broker_;
      o.DataDir = (dir_.Path() / "data").string();
    }});
    servercmd::registerRoutes(t_->server(), router_);

    auto web_cert = httpd::Certificate::LoadFiles(pki_.ServerCertA, pki_.ServerKeyA);
    ASSERT_TRUE(web_cert) << web_cert.error().Message();
    std::shared_ptr<const httpd::Certificate> cert = *web_cert;
    httpd::TLSOptions tls{.GetCertificate = [cert] { return cert; }, .ClientCAPEM = ca_->CertPEM()};
    auto main = httpd::Server::Listen(
        {.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .TLS = tls, .Runtime = &runtime_});
    ASSERT_TRUE(main) << main.error().Message();
    main_ = std::move(*main);
    auto plain = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime_});
    ASSERT_TRUE(plain) << plain.error().Message();
    plain_ = std::move(*plain);
    auto port = servercmd::startAgentPort("127.0.0.1:0", *ca_, router_, QuietLogger(), &runtime_);
    ASSERT_TRUE(port) << port.error().Message();
    port_ = std::move(*port);
  }

  void TearDown() override {
    port_.server.reset();
    main_.reset();
    plain_.reset();
  }

  std::string MainURL() const { return fmt::format("https://localhost:{}", main_->Port()); }
  // The port's certificate names "localhost" among the machine's own names.
  std::string PortURL() const { return fmt::format("https://localhost:{}", port_.server->Port()); }
  std::string PlainURL() const { return fmt::format("http://127.0.0.1:{}", plain_->Port()); }

  // An agent on the main listener (or the agent port), in a folder of its own.
  std::unique_ptr<AgentClient> Agent(bool on_port = false) {
    auto dir = dir_.Path() / fmt::format("agent{}", agents_++);
    std::filesystem::create_directories(dir);
    return std::make_unique<AgentClient>(AgentClientOptions{
        .BaseURL = on_port ? PortURL() : MainURL(),
        .TrustFile = on_port ? dir_.Path() / "agent-ca.pem" : pki_.CACert,
        .Dir = dir,
        // Uploads of 4 MiB through sanitizers on a busy machine.
        .Timeout = 60s});
  }
  std::unique_ptr<AgentClient> Enrolled(bool on_port = false, std::string hostname = "web1") {
    auto a = Agent(on_port);
    auto got = a->Enroll(kEnrollToken, {{"hostname", hostname}, {"capabilities", nlohmann::json::array({"remove"})}, {"csr", a->NewCSR()}});
    EXPECT_EQ(got.Status, 201) << got.Body;
    return a;
  }

  // curl -i against the main listener; the status, the head and the body.
  struct Answer {
    int Status = 0;
    std::string Head, Body;
    int Exit = 0;
    bool Has(std::string_view field) const { return Head.find(field) != std::string::npos; }
  };
  Answer CurlAt(std::string url, std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", "--cacert", pki_.CACert.string()});
    args.push_back(std::move(url));
    auto r = Curl(std::move(args));
    Answer a;
    a.Exit = r.ExitCode;
    auto end = r.Output.find("\r\n\r\n");
    a.Head = r.Output.substr(0, end);
    if (end != std::string::npos) a.Body = r.Output.substr(end + 4);
    if (a.Head.starts_with("HTTP/") && a.Head.size() > 12) a.Status = std::atoi(a.Head.substr(9, 3).c_str());
    return a;
  }

  // A leaf for cn signed through an intermediate CA of the agent CA, the
  // chain file holding the leaf and then the intermediate.
  std::pair<std::filesystem::path, std::filesystem::path> ChainedCertificate(std::string_view cn) {
    auto d = dir_.Path() / "chain";
    std::filesystem::create_directories(d);
    auto ca_key = dir_.Path() / "agent-ca" / "ca-key.pem";
    auto ca_cert = dir_.Path() / "agent-ca.pem";
    WriteText(d / "ext.cnf",
              "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n");
    auto run = [](std::vector<std::string> args) {
      auto r = peers::RunTool(args);
      EXPECT_TRUE(r) << r.error().Message();
    };
    auto p = [&](std::string_view name) { return (d / name).string(); };
    run({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
         p("int.key"), "-subj", "/CN=Intermediate", "-out", p("int.csr")});
    run({"openssl", "x509", "-req", "-in", p("int.csr"), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
         "-CAcreateserial", "-days", "30", "-extfile", p("ext.cnf"), "-extensions", "ca", "-out", p("int.pem")});
    run({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
         p("leaf.key"), "-subj", "/CN=" + std::string(cn), "-out", p("leaf.csr")});
    run({"openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", p("int.pem"), "-CAkey", p("int.key"),
         "-CAcreateserial", "-days", "30", "-extfile", p("ext.cnf"), "-extensions", "leaf", "-out", p("leaf.pem")});
    std::ifstream leaf(p("leaf.pem")), inter(p("int.pem"));
    std::string chain = std::string(std::istreambuf_iterator<char>(leaf), {}) +
                        std::string(std::istreambuf_iterator<char>(inter), {});
    WriteText(d / "chain.pem", chain);
    return {d / "chain.pem", d / "leaf.key"};
  }

  std::vector<store::AuditEntry> Audit() { return t_->audit().List(ctx_, 100).value(); }

  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_ = base::TempDir::Make("agent-tls-test").value();
  httpd::TestPKI pki_;
  std::unique_ptr<agentca::CA> ca_;
  agentchallenge::Broker broker_{120s};
  std::unique_ptr<testing::TestServer> t_;
  httpd::Router router_;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 2, .Workers = 16}};
  std::unique_ptr<httpd::Server> main_, plain_;
  servercmd::agentPort port_;
  int agents_ = 0;
};

TEST_F(AgentTLSTest, CertificateRowsOnBothListeners) {
  for (bool on_port : {false, true}) {
    SCOPED_TRACE(on_port ? "agent port" : "main listener");
    auto a = Enrolled(on_port, "web1");
    auto b = Enrolled(on_port, "web2");
    ASSERT_FALSE(a->ID().empty());

    // Its own certificate: in, whatever the secret.
    a->UseSecret("not-the-secret");
    auto ok = a->Heartbeat({{"hostname", "web1"}});
    EXPECT_EQ(ok.Status, 200) << ok.Body;
    EXPECT_EQ(ok.Body, "{\"status\":\"ok\"}\n");

    // Another agent's certificate on this agent's path.
    auto other = Agent(on_port);
    other->UseID(a->ID());
    other->UseCertificateFiles(b->CertFile(), b->KeyFile());
    auto mismatch = other->Heartbeat({});
    EXPECT_EQ(mismatch.Status, 403);
    EXPECT_EQ(mismatch.Body, ErrorBody("client certificate does not match agent id"));

    // No certificate over direct TLS: the secret does not count on routes 3 to 11.
    auto bare = Enrolled(on_port, "web3");
    bare->UseCertificate(false);
    auto need = bare->Heartbeat({});
    EXPECT_EQ(need.Status, 401);
    EXPECT_EQ(need.Body, ErrorBody("agent client certificate required"));
    EXPECT_EQ(need.Get("www-authenticate"), "");
    // Route 12 takes the secret, but not while the certificate is valid.
    auto early = bare->RenewCertificate();
    EXPECT_EQ(early.Status, 403);
    auto not_after = t_->agents().Get(ctx_, bare->ID()).value()->CertNotAfter;
    EXPECT_EQ(early.Body,
              ErrorBody("the agent certificate is still valid until " + base::FormatRFC3339(not_after) + "; renew with it"));

    // Renewal with the certificate: decided by it, audited as such.
    a->UseSecret("");
    auto renewed = a->RenewCertificate();
    ASSERT_EQ(renewed.Status, 200) << renewed.Body;
    EXPECT_EQ(renewed.JSON.value("id", ""), a->ID());
    EXPECT_EQ(renewed.JSON.value("ca_cert_pem", ""), ca_->CertPEM());
    EXPECT_FALSE(renewed.JSON.contains("secret"));
    EXPECT_EQ(a->Heartbeat({}).Status, 200) << "the renewed certificate works";
    auto audit = Audit();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.front().Action, "agent_certificate_renew");
    EXPECT_EQ(audit.front().Detail, a->ID() + " (authenticated by certificate)");
  }
}

TEST_F(AgentTLSTest, CertificatesTheAgentCADoesNotVouchForAlone) {
  auto a = Enrolled();
  // Through an intermediate the client sends: the agent CA allows none
  // below it (path length 0), so the handshake fails already.
  auto [chain, key] = ChainedCertificate(a->ID());
  auto chained = Agent();
  chained->UseID(a->ID());
  chained->UseCertificateFiles(chain, key);
  EXPECT_EQ(chained->Heartbeat({}).Status, 0);

  // A listener whose TLS layer admits more than the agent CA: the handler's
  // own check against the agent CA alone refuses what it let in.
  auto web_cert = httpd::Certificate::LoadFiles(pki_.ServerCertA, pki_.ServerKeyA).value();
  std::ifstream test_ca(pki_.CACert);
  std::string wide_pem = ca_->CertPEM() + std::string(std::istreambuf_iterator<char>(test_ca), {});
  auto wide = httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                     .Handler = router_.AsHandler(),
                                     .TLS = httpd::TLSOptions{.GetCertificate = [web_cert] { return web_cert; },
                                                              .ClientCAPEM = wide_pem},
                                     .Runtime = &runtime_});
  ASSERT_TRUE(wide) << wide.error().Message();
  auto admitted = std::make_unique<AgentClient>(AgentClientOptions{
      .BaseURL = fmt::format("https://localhost:{}", (*wide)->Port()), .TrustFile = pki_.CACert, .Dir = dir_.Path()});
  admitted->UseID(a->ID());
  admitted->UseCertificateFiles(pki_.ClientCert, pki_.ClientKey);
  auto got = admitted->Heartbeat({});
  EXPECT_EQ(got.Status, 401) << got.Body;
  EXPECT_EQ(got.Body, ErrorBody("invalid agent client certificate"));

  // The agent port's own certificate, held out as a client certificate.
  agentca::ServerCert issuer(*ca_, {"localhost"});
  auto port_cert = issuer.GetCertificate();
  ASSERT_TRUE(port_cert) << port_cert.error().Message();
  auto leaf = ossl::ParseCertDER((*port_cert)->Certificate.front()).value();
  WriteText(dir_.Path() / "port.pem", ossl::EncodePEM("CERTIFICATE", ossl::CertDER(*leaf)));
  {
    ossl::BIOPtr bio(BIO_new_file((dir_.Path() / "port.key").c_str(), "w"));
    ASSERT_TRUE(bio);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), (*port_cert)->PrivateKey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr),
              1);
  }
  auto as_port = Agent();
  as_port->UseID(a->ID());
  as_port->UseCertificateFiles(dir_.Path() / "port.pem", dir_.Path() / "port.key");
  auto refused = as_port->Heartbeat({});
  EXPECT_TRUE(refused.Status == 0 || refused.Status == 401) << refused.Status << " " << refused.Body;
  EXPECT_NE(refused.Status, 200);

  // A client certificate of a foreign CA and an expired one of the agent CA: no handshake.
  auto foreign = Agent();
  foreign->UseID(a->ID());
  foreign->UseCertificateFiles(pki_.ForeignClientCert, pki_.ForeignClientKey);
  EXPECT_EQ(foreign->Heartbeat({}).Status, 0);

  base::FakeClock past(base::RealClock::Get().Now() - 24h * 400);
  auto old_ca = agentca::LoadOrCreate(dir_.Path() / "agent-ca", past).value();
  auto expired = Agent();
  std::string expired_pem = old_ca.SignCSR(expired->NewCSR(), a->ID()).value();
  WriteText(expired->CertFile(), expired_pem);
  expired->UseID(a->ID());
  EXPECT_EQ(expired->Heartbeat({}).Status, 0);
}

TEST_F(AgentTLSTest, DeletedAgentByCertificateAndBySecret) {
  auto a = Enrolled();
  ASSERT_TRUE(t_->agents().Delete(ctx_, a->ID()).value());
  auto by_cert = a->Heartbeat({});
  EXPECT_EQ(by_cert.Status, 404);
  EXPECT_EQ(by_cert.Body, ErrorBody("unknown agent"));
  // Unknown before its body is judged.
  auto bad_body = a->Call("POST", "heartbeat", "[]");
  EXPECT_EQ(bad_body.Status, 404);
  EXPECT_EQ(bad_body.Body, ErrorBody("unknown agent"));
  EXPECT_EQ(a->Removed({{"ok", true}}).Status, 404);
  EXPECT_EQ(a->RenewCertificate().Body, ErrorBody("agent not found"));

  // Behind a proxy, by secret: unknown to the guard already.
  auto proxied = std::make_unique<AgentClient>(AgentClientOptions{
      .BaseURL = PlainURL(), .Dir = dir_.Path(), .ExtraHeader = {"X-Forwarded-Proto: https"}});
  proxied->UseID(a->ID());
  proxied->UseSecret(a->Secret());
  proxied->UseCertificate(false);
  auto by_secret = proxied->Heartbeat({});
  EXPECT_EQ(by_secret.Status, 401);
  EXPECT_EQ(by_secret.Body, ErrorBody("agent authentication required"));
  EXPECT_EQ(by_secret.Get("www-authenticate"), "Bearer");
}

TEST_F(AgentTLSTest, ExactAnswersThroughCurl) {
  auto a = Enrolled();
  std::string hb = fmt::format("/api/v1/agents/{}/heartbeat", a->ID());
  const struct {
    std::string_view name;
    std::string url;
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string field;  // a header line the answer must hold
  } kCases[] = {
      {.name = "plain HTTP without a proxy", .url = PlainURL() + hb, .args = {"-X", "POST", "-d", "{}"},
       .status = 403, .body = ErrorBody("agents need HTTPS: configure server.tls_cert and server.tls_key (or put a "
                                        "reverse proxy with HTTPS in front)"),
       .field = "Content-Type: application/json"},
      {.name = "proxy said http", .url = PlainURL() + hb,
       .args = {"-X", "POST", "-d", "{}", "-H", "X-Forwarded-Proto: http"}, .status = 403,
       .body = ErrorBody("agents need HTTPS: configure server.tls_cert and server.tls_key (or put a reverse proxy "
                         "with HTTPS in front)")},
      {.name = "proxy said HTTPS, secret", .url = PlainURL() + hb,
       .args = {"-X", "POST", "-d", "{}", "-H", "X-Forwarded-Proto: HTTPS", "-H", "Authorization: Bearer " + a->Secret()},
       .status = 200, .body = "{\"status\":\"ok\"}\n"},
      {.name = "proxy said HTTPS, lower-case bearer", .url = PlainURL() + hb,
       .args = {"-X", "POST", "-d", "{}", "-H", "X-Forwarded-Proto: https", "-H",
                "Authorization: bearer " + a->Secret()},
       .status = 401, .body = ErrorBody("agent authentication required"), .field = "WWW-Authenticate: Bearer"},
      {.name = "certificate on the main listener", .url = MainURL() + hb,
       .args = {"-X", "POST", "-d", "{\"hostname\":\"web1\"}", "--cert", a->CertFile().string(), "--key",
                a->KeyFile().string()},
       .status = 200, .body = "{\"status\":\"ok\"}\n"},
      {.name = "no enrolment token", .url = MainURL() + "/api/v1/agents/enroll", .args = {"-X", "POST", "-d", "{}"},
       .status = 401, .body = ErrorBody("invalid or missing enrollment token"), .field = "WWW-Authenticate: Bearer"},
      {.name = "heartbeat with GET", .url = MainURL() + hb, .args = {}, .status = 404,
       .body = "{\"error\":{\"code\":\"not_found\",\"message\":\"no such API endpoint: GET " + hb + "\"}}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CurlAt(c.url, c.args);
    EXPECT_EQ(got.Exit, 0) << got.Head;
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, c.body);
    if (!c.field.empty()) {
      EXPECT_TRUE(got.Has(c.field)) << got.Head;
    }
  }
}

TEST_F(AgentTLSTest, FiftyConcurrentEnrolmentsGetDistinctNumbers) {
  constexpr int kAgents = 50;
  std::vector<std::unique_ptr<AgentClient>> agents;
  for (int i = 0; i < kAgents; i++) agents.push_back(Agent(i % 2 == 1));
  std::vector<std::string> csrs;
  for (auto& a : agents) csrs.push_back(a->NewCSR());
  std::vector<int> status(kAgents);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; i++) {
    threads.emplace_back([&, i] {
      status[i] = agents[i]->Enroll(kEnrollToken, {{"hostname", "same-host"}, {"csr", csrs[i]}}).Status;
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> numbers;
  for (int i = 0; i < kAgents; i++) {
    EXPECT_EQ(status[i], 201) << i;
    auto got = t_->agents().Get(ctx_, agents[i]->ID()).value();
    ASSERT_TRUE(got.has_value());
    numbers.insert(got->Number);
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kAgents));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kAgents);
}

TEST_F(AgentTLSTest, InventoryLimitIsExactAndClosesTheConnection) {
  auto a = Enrolled();
  // A report padded with a member the server drops, exactly at the limit.
  std::string head = R"({"platform":"linux-amd64","apps":[],"pad":")";
  std::string tail = "\"}";
  std::string at_limit = head + std::string(4194304 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), 4194304u);
  auto stored = a->Inventory(at_limit);
  EXPECT_EQ(stored.Status, 200) << stored.Body;
  EXPECT_NE(t_->agents().Inventory(ctx_, a->ID()).value(), "");

  std::string over = head + std::string(4194305 - head.size() - tail.size(), 'x') + tail;
  auto refused = a->Inventory(over);
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(refused.Body, ErrorBody("invalid scan result"));
  EXPECT_EQ(base::ToLowerASCII(refused.Get("connection")), "close");
}

TEST_F(AgentTLSTest, OverlappingHeartbeatsHandACommandOutOnce) {
  auto a = Enrolled();
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(t_->agents().RequestRestart(ctx_, a->ID()).value());
    std::atomic<int> restarts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&] {
        auto got = a->Heartbeat({});
        EXPECT_EQ(got.Status, 200);
        if (got.JSON.value("restart", false)) restarts++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(restarts.load(), 1);
  }
}

TEST_F(AgentTLSTest, BadInputGetsACleanRefusal) {
  auto a = Enrolled();
  const struct {
    std::string_view name;
    std::string path;
    std::string body;
  } kCases[] = {
      {.name = "id of 10 KB", .path = "/api/v1/agents/" + std::string(10240, 'a') + "/heartbeat", .body = "{}"},
      {.name = "id ..", .path = "/api/v1/agents/../heartbeat", .body = "{}"},
      {.name = "id with %2F", .path = "/api/v1/agents/a%2Fb/heartbeat", .body = "{}"},
      {.name = "id with NUL", .path = "/api/v1/agents/" + a->ID() + "%00/heartbeat", .body = "{}"},
      {.name = "truncated JSON", .path = "/api/v1/agents/" + a->ID() + "/heartbeat", .body = R"({"hostname":)"},
      {.name = "deep arrays", .path = "/api/v1/agents/" + a->ID() + "/inventory", .body = std::string(100000, '[')},
      {.name = "invalid UTF-8", .path = "/api/v1/agents/" + a->ID() + "/removed", .body = "{\"errors\":[\"\xff\"]}"},
      {.name = "no request PEM", .path = "/api/v1/agents/" + a->ID() + "/certificate",
       .body = R"({"csr":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = a->Raw("POST", c.path, c.body, {"Content-Type: application/json"});
    EXPECT_GE(got.Status, 400) << got.Body;
    EXPECT_LT(got.Status, 500) << got.Body;
  }
  // The agent still works after all of it.
  EXPECT_EQ(a->Heartbeat({}).Status, 200);
}

TEST_F(AgentTLSTest, BodyTrickledByteByByte) {
  auto a = Enrolled();
  std::string body = R"({"hostname":"trickle"})";
  std::string head = fmt::format(
      "POST /api/v1/agents/{}/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n"
      "Authorization: Bearer {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      a->ID(), a->Secret(), body.size());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(plain_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  for (char c : body) {
    ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(5ms);
  }
  std::string answer;
  char buf[4096];
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"status\":\"ok\"}\n")) << answer;
  EXPECT_EQ(t_->agents().Get(ctx_, a->ID()).value()->Hostname, "trickle");
}

TEST_F(AgentTLSTest, CommandFormsOverHTTPWithSessions) {
  auto a = Enrolled();
  auto viewer = t_->Session("vic", "viewer");
  auto op = t_->Session("olga", "operator");
  auto admin = t_->Session("ann", "admin");
  const struct {
    std::string_view name;
    const testing::TestSession* who;
    std::string path;
    bool csrf;
    int status;
  } kCases[] = {
      {.name = "scan by viewer", .who = &viewer, .path = "/scan", .csrf = true, .status = 403},
      {.name = "scan by operator", .who = &op, .path = "/scan", .csrf = true, .status = 303},
      {.name = "restart by operator", .who = &op, .path = "/restart", .csrf = true, .status = 403},
      {.name = "restart by admin without CSRF", .who = &admin, .path = "/restart", .csrf = false, .status = 403},
      {.name = "restart by admin", .who = &admin, .path = "/restart", .csrf = true, .status = 303},
      {.name = "uninstall by operator", .who = &op, .path = "/uninstall", .csrf = true, .status = 403},
      {.name = "uninstall by admin", .who = &admin, .path = "/uninstall", .csrf = true, .status = 303},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-X", "POST", "-H", "Cookie: " + t_->CookieName() + "=" + c.who->Token,
                                  "-H", "Accept-Language: en", "--data", c.csrf ? "csrf_token=" + c.who->CSRF : "x=1"};
    auto got = CurlAt(MainURL() + "/agents/" + a->ID() + c.path, args);
    EXPECT_EQ(got.Status, c.status) << got.Head << got.Body;
  }
  // What the forms left, the agent's next heartbeat hands out: the removal alone.
  auto beat = a->Heartbeat({});
  EXPECT_EQ(beat.Body, "{\"status\":\"ok\",\"remove\":true}\n");
  auto removed = a->Removed({{"ok", true}, {"removed", nlohmann::json::array({"binary", "service"})}});
  EXPECT_EQ(removed.Body, "{\"status\":\"removed\"}\n");
  EXPECT_FALSE(t_->agents().Get(ctx_, a->ID()).value().has_value());
}

// More long polls wait than the server has workers, and every one of them
// still gets its job: a waiting poll holds no worker.
TEST_F(AgentTLSTest, ChallengeLongPollsHoldNoWorker) {
  testing::UseChallenges(t_->server(), &broker_, 60s);
  constexpr int kPolls = 20;  // the runtime has 16 workers
  std::vector<std::unique_ptr<AgentClient>> agents;
  for (int i = 0; i < kPolls; i++) agents.push_back(Enrolled(false, fmt::format("web{}", i)));
  std::vector<std::future<AgentAnswer>> polls;
  for (auto& a : agents) {
    polls.push_back(std::async(std::launch::async, [&a] { return a->Call("GET", "challenges", ""); }));
  }
  auto waiting = [&] {
    int n = 0;
    for (auto& a : agents) n += broker_.WaitingPollsForTest(a->ID());
    return n;
  };
  ASSERT_TRUE(base::testing::Eventually([&] { return waiting() == kPolls; }, "every agent's poll waits"));
  // The handlers that registered them have all returned.
  EXPECT_TRUE(base::testing::Eventually([&] { return runtime_.Stats().BusyWorkers == 0; }, "no worker is busy"));

  auto [order, end_orders] = base::WithCancel(base::Context::Background());
  std::vector<std::future<quorvane::Result<void>>> presents;
  for (auto& a : agents) {
    presents.push_back(std::async(std::launch::async, [&, id = a->ID()] {
      auto p = broker_.Provider(id, "/srv/www");
      return p.Present(order, "example.test", "tok-" + id, "ka");
    }));
  }
  for (int i = 0; i < kPolls; i++) {
    SCOPED_TRACE(i);
    AgentAnswer got = polls[i].get();
    ASSERT_EQ(got.Status, 200) << got.Body;
    ASSERT_TRUE(got.JSON.is_array() && got.JSON.size() == 1) << got.Body;
    EXPECT_EQ(got.JSON[0]["token"], "tok-" + agents[i]->ID());
    auto reported = agents[i]->Call("POST", "challenges/" + got.JSON[0]["id"].get<std::string>() + "/result",
                                    R"({"error":""})");
    EXPECT_EQ(reported.Status, 200) << reported.Body;
  }
  for (auto& p : presents) EXPECT_TRUE(p.get());
  end_orders();
}

// The whole HTTP-01 round through an agent: pebble validates against nginx,
// whose web root only the agent writes into, while the agent long-polls;
// the next task poll hands out what pebble issued, and the agent's report
// reaches the task and the history.
TEST_F(AgentTLSTest, PebbleIssuesThroughAnAgentAnsweringInNginx) {
  for (const char* program : {"pebble", "pebble-challtestsrv", "nginx"}) {
    if (!peers::HaveProgram(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
  }
  auto nginx = peers::Nginx::Start({.CertFile = pki_.ServerCertA, .KeyFile = pki_.ServerKeyA});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto dns = peers::ChallTestSrv::Start();
  ASSERT_TRUE(dns) << dns.error().Message();
  auto pebble = peers::Pebble::Start(
      {.DNSServer = (*dns)->DNSAddr(), .HTTP01Port = (*nginx)->HTTPPort(), .Env = {{"PEBBLE_AUTHZREUSE", "0"}}});
  ASSERT_TRUE(pebble) << pebble.error().Message();

  auto a = Enrolled(false, "web1");
  // Short polls, so that the agent's loop ends soon after the order.
  testing::UseChallenges(t_->server(), &broker_, 2s);
  renewtest::Issuance iss(t_->db(), base::RealClock::Get());
  iss.Renewer().WithACMEOptions({.CAFile = (*pebble)->TLSCAFile()}).WithAgentChallenges(&broker_);
  store::Certificate c{.CommonName = "agent.example.test",
                       .ChallengeType = "http-01",
                       .CADirURL = (*pebble)->DirectoryURL(),
                       .AccountEmail = "ops@example.test",
                       .HTTPWebroot = (*nginx)->WebRoot().string(),
                       .HTTPAgentID = a->ID()};
  ASSERT_TRUE(iss.Certs().Create(ctx_, c));
  store::DeploymentTask task{
      .CertificateID = c.ID, .Type = "file", .Config = R"({"path":"/etc/ssl/agent"})", .AgentID = a->ID()};
  ASSERT_TRUE(t_->tasks().Create(ctx_, task));
  EXPECT_EQ(a->Call("GET", "tasks", "").Body, "[]\n") << "nothing is issued yet";

  // The agent: each present job's file goes under the job's web root, each
  // cleanup removes it, and every job is reported.
  std::vector<std::string> done;  // read after the loop has been joined
  std::jthread agent_loop([&](std::stop_token stop) {
    for (int polls = 0; !stop.stop_requested() && polls < 500; polls++) {
      AgentAnswer got = a->Call("GET", "challenges", "");
      if (got.Status != 200 || !got.JSON.is_array()) {
        ADD_FAILURE() << "challenge poll: " << got.Status << " " << got.Body;
        return;
      }
      for (const auto& job : got.JSON) {
        const std::string action = job.value("action", ""), token = job.value("token", "");
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        const auto file = std::filesystem::path(job.value("webroot", "")) / ".well-known" / "acme-challenge" / token;
        std::string error;
        if (action == "present") {
          if (auto w = base::WriteFileAtomic(file, job.value("key_auth", ""), base::FileMode::Public); !w) {
            error = w.error().Message();
          }
        } else if (std::error_code ec; !std::filesystem::remove(file, ec)) {
          error = "remove " + file.string() + ": " + ec.message();
        }
        done.push_back(action + " " + file.string());
        auto reported = a->Call("POST", "challenges/" + job.value("id", "") + "/result",
                                nlohmann::json{{"error", error}}.dump());
        EXPECT_EQ(reported.Status, 200) << reported.Body;
      }
    }
  });

  iss.RunOrWake();
  testing::UseRenewals(t_->server(), iss.Scheduler());
  auto outcome = iss.WaitOutcome(c.ID);
  ASSERT_TRUE(outcome) << "the order ends";
  const store::Certificate issued = iss.Settled(c.ID);
  ASSERT_EQ(outcome->Trigger, "issued") << issued.LastError;
  agent_loop.request_stop();
  agent_loop.join();
  ASSERT_EQ(done.size(), 2u) << base::Join(done, "; ");
  EXPECT_TRUE(done[0].starts_with("present " + (*nginx)->ChallengeDir().string() + "/")) << done[0];
  EXPECT_EQ(done[1], "cleanup" + done[0].substr(std::string_view("present").size()));
  EXPECT_TRUE(std::filesystem::is_empty((*nginx)->ChallengeDir()));

  // The renewal has ended, so the next poll hands out the new material.
  AgentAnswer tasks = a->Call("GET", "tasks", "");
  ASSERT_EQ(tasks.Status, 200) << tasks.Body;
  ASSERT_TRUE(tasks.JSON.is_array() && tasks.JSON.size() == 1) << tasks.Body;
  const nlohmann::json& handed = tasks.JSON[0];
  store::Material m = t_->certs().GetMaterial(ctx_, c.ID).value();
  EXPECT_EQ(handed.value("id", ""), task.ID);
  EXPECT_EQ(handed.value("domain", ""), "agent.example.test");
  EXPECT_EQ(handed.value("certificate_pem", ""), m.CertificatePEM);
  EXPECT_EQ(handed.value("chain_pem", ""), m.ChainPEM);
  const std::string key_pem = handed.value("private_key_pem", "");
  ossl::BIOPtr cert_bio(BIO_new_mem_buf(m.CertificatePEM.data(), static_cast<int>(m.CertificatePEM.size())));
  ossl::BIOPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  ossl::X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(leaf && key) << "a certificate and a key in PEM";
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1) << "the key is the certificate's";
  EXPECT_EQ(ossl::SubjectCommonName(*leaf), "agent.example.test");

  auto reported = a->Call("POST", "tasks/" + task.ID + "/result",
                          R"({"success":true,"message":"wrote /etc/ssl/agent","error":""})");
  EXPECT_EQ(reported.Status, 200) << reported.Body;
  auto stored = t_->tasks().Get(ctx_, task.ID).value().value();
  EXPECT_EQ(stored.LastDeployedNotAfter, issued.NotAfter);
  EXPECT_EQ(stored.LastDeployError, "");
  EXPECT_FALSE(base::IsZero(stored.LastDeployAt));
  const auto history = t_->history().ListByCertificate(ctx_, c.ID).value();
  std::vector<std::string> events;
  for (const auto& e : history) events.push_back(e.Event + ": " + e.Detail);
  EXPECT_NE(std::find(events.begin(), events.end(), "deployed: wrote /etc/ssl/agent"), events.end())
      << base::Join(events, "; ");
  EXPECT_NE(std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("issued"); }),
            events.end())
      << base::Join(events, "; ");
  EXPECT_EQ(a->Call("GET", "tasks", "").Body, "[]\n") << "delivered tasks are not handed out again";
  testing::UseRenewals(t_->server(), nullptr);
}

// Concurrent downloads over real connections get the whole program, all
// from one copy held by the server.
TEST_F(AgentTLSTest, ProgramDownloadsShareOneCopy) {
  const std::string program = base::RandomBytes(3u << 20).value();
  const auto path = dir_.Path() / "data" / "agent-bin" / "linux-amd64" / "quorvane-agent";
  ASSERT_TRUE(base::MkdirOwnerOnly(path.parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(path, program, base::FileMode::OwnerOnly));
  const std::string sha = ossl::Hex(ossl::SHA256(program), ossl::HexCase::Lower);
  selfupdate::testing::OneProgramRelease release(sha);
  testing::UseUpdates(t_->server(), &release);

  std::vector<std::unique_ptr<AgentClient>> agents;
  for (int i = 0; i < 8; i++) agents.push_back(Enrolled(false, fmt::format("dl{}", i)));
  std::vector<std::future<AgentAnswer>> downloads;
  for (auto& a : agents) {
    downloads.push_back(
        std::async(std::launch::async, [&a] { return a->Call("GET", "program?platform=linux-amd64", ""); }));
  }
  for (auto& d : downloads) {
    AgentAnswer got = d.get();
    ASSERT_EQ(got.Status, 200) << got.Body.substr(0, 200);
    EXPECT_EQ(got.Body.size(), program.size());
    EXPECT_TRUE(got.Body == program);
    EXPECT_EQ(got.Get("x-quorvane-sha256"), sha);
    EXPECT_EQ(got.Get("content-length"), std::to_string(program.size()));
  }
  EXPECT_EQ(testing::HeldPrograms(t_->server()), 1u);
  testing::UseUpdates(t_->server(), nullptr);
}

}  // namespace
}  // namespace quorvane::web
