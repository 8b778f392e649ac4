// The enrolment facts against real peers: web certificates from a test
// root that only this process trusts (SSL_CERT_FILE), names resolved by
// bind9, a name server that never answers, and the setup download and
// one-time link routes driven by curl with each role's session.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agentca/ca.h"
#include "agentsetup/trailer.h"
#include "base/file.h"
#include "base/process.h"
#include "curl_client.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "peers/bind9.h"
#include "peers/peer.h"
#include "peers/silent_dns.h"
#include "web/agents/agentpages_testing.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;
using testing::TestServerOptions;

Result<void> OpenSSL(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto got = base::RunCommand(base::Context::Background(), base::Command{.Args = args, .Env = std::nullopt, .Dir = dir});
  if (!got) return std::move(got).error();
  if (got->ExitCode != 0) return Error("openssl " + args[1] + ": " + got->Output);
  return Ok();
}

// A CA and a server certificate signed by it for the given subjectAltName.
Result<void> MakeLeaf(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& san) {
  QV_RETURN_IF_ERROR(OpenSSL(dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / (name + ".ext"),
                                           "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n",
                                           base::FileMode::OwnerOnly));
  return OpenSSL(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                       "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out", name + ".pem"});
}
Result<void> MakeCA(const fs::path& dir, const std::string& name) {
  return OpenSSL(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       name + ".key", "-out", name + ".pem", "-days", "30", "-subj", "/CN=" + name,
                       "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"});
}

class EnrolFactsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("openssl") || !peers::HaveProgram("curl")) {
      skip_ = "openssl and curl are needed";
      return;
    }
    dir_ = new base::TempDir(base::TempDir::Make("enrol-facts").value());
    const fs::path d = dir_->Path();
    auto made = [&]() -> Result<void> {
      QV_RETURN_IF_ERROR(MakeCA(d, "root"));
      QV_RETURN_IF_ERROR(MakeCA(d, "foreign"));
      // The name that resolves elsewhere comes first, so it is passed over.
      QV_RETURN_IF_ERROR(MakeLeaf(d, "root", "named", "DNS:away.example.test,DNS:web.example.test"));
      QV_RETURN_IF_ERROR(MakeLeaf(d, "root", "self", "DNS:away.example.test,DNS:self.example.test"));
      QV_RETURN_IF_ERROR(MakeLeaf(d, "root", "wildcard", "DNS:*.example.test"));
      QV_RETURN_IF_ERROR(MakeLeaf(d, "root", "ip", "IP:127.0.0.1"));
      return MakeLeaf(d, "foreign", "stranger", "DNS:web.example.test");
    }();
    if (!made) {
      broken_ = made.error().Message();
      return;
    }
    std::string many;
    for (int i = 0; i < 999; i++) many += "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n";
    many += base::ReadFile(d / "named.pem").value();
    (void)base::WriteFileAtomic(d / "many.pem", many, base::FileMode::OwnerOnly);
    (void)base::WriteFileAtomic(d / "garbage.pem", "not a certificate at all\n", base::FileMode::OwnerOnly);
    // Before any server thread runs: the test root is this process's only trust.
    ::setenv("SSL_CERT_FILE", (d / "root.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", d.c_str(), 1);

    // A name for one of this host's own (non-loopback) IPv4 addresses, when it has one.
    std::string records = "away    IN A    192.0.2.1\n"
                          "web     IN A    127.0.0.1\n";
    for (const auto& a : hostIdentity().Addresses) {
      if (a.find(':') != std::string::npos) continue;
      own_address_ = a;
      records += "self    IN A    " + a + "\n";
      break;
    }
    auto b = peers::Bind9::Start({.Zone = "example.test", .ExtraRecords = records});
    if (!b) {
      broken_ = b.error().Message();
      return;
    }
    bind_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete bind_;
    delete dir_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    resolver_ = netscan::NewDNSResolver({bind_->Addr()});
  }

  struct serverSetup {
    bool Secure = true;
    std::string Cert = "named.pem";
    std::string HTTPAddr = ":8443";
    std::string AgentAddr = ":8444";
    const netscan::Resolver* Resolver = nullptr;
    agentca::CA* CA = nullptr;
  };
  std::unique_ptr<TestServer> Server(const serverSetup& s) {
    return std::make_unique<TestServer>(TestServerOptions{
        .Secure = s.Secure, .HTTPAddr = s.HTTPAddr, .Adjust = [&, this](ServerOptions& o) {
          o.tlsCertFile = s.Cert.empty() ? "" : (dir_->Path() / s.Cert).string();
          o.agentListenAddr = s.AgentAddr;
          o.resolver = s.Resolver != nullptr ? s.Resolver : resolver_.get();
          o.enrollToken = base::Secret(std::string("tok"));
          o.DataDir = dir_->Path().string();
          o.agentCA = s.CA;
        }});
  }
  static views::EnrollInfo Info(TestServer& t, std::string host, std::string_view role = "admin", bool tls = true) {
    httpd::TestRequest req{.Target = "/agents", .TLS = tls};
    req.Header.Set("Host", host);
    req.Header.Set("Accept-Language", "en");
    httpd::TestExchange ex(std::move(req));
    views::EnrollInfo info;
    ex.Serve([&](httpd::Request& r, httpd::Response&) { info = t.server().agentPages().enrollInfo(r, CurrentUser{.Username = "ada", .Role = std::string(role), .CSRF = ""}); });
    return info;
  }

  static inline base::TempDir* dir_ = nullptr;
  static inline peers::Bind9* bind_ = nullptr;
  static inline std::string skip_;
  static inline std::string broken_;
  static inline std::string own_address_;
  std::unique_ptr<netscan::Resolver> resolver_;
};

TEST_F(EnrolFactsTest, ServerAddressForAgents) {
  const struct {
    std::string_view name;
    serverSetup setup;
    std::string host;
    std::string url;
    bool via_web = false, agent_port = false;
    std::string transport = "";
  } kCases[] = {
      {.name = "the name the browser used", .setup = {}, .host = "web.example.test:8443",
       .url = "https://web.example.test:8443", .via_web = true},
      {.name = "by address: the certificate's name that points here", .setup = {}, .host = "127.0.0.1:8443",
       .url = "https://web.example.test:8443", .via_web = true},
      {.name = "web port 443 is left out", .setup = {.HTTPAddr = "0.0.0.0:443"}, .host = "127.0.0.1",
       .url = "https://web.example.test", .via_web = true},
      {.name = "the browser's name is taken without a lookup", .setup = {}, .host = "away.example.test:8443",
       .url = "https://away.example.test:8443", .via_web = true},
      {.name = "1,000 blocks before the leaf", .setup = {.Cert = "many.pem"}, .host = "127.0.0.1:8443",
       .url = "https://web.example.test:8443", .via_web = true},
      {.name = "wildcard names only", .setup = {.Cert = "wildcard.pem"}, .host = "127.0.0.1:8443",
       .url = "https://127.0.0.1:8444", .agent_port = true},
      {.name = "an address only", .setup = {.Cert = "ip.pem"}, .host = "127.0.0.1:8443",
       .url = "https://127.0.0.1:8444", .agent_port = true},
      {.name = "not from a trusted root", .setup = {.Cert = "stranger.pem"}, .host = "web.example.test:8443",
       .url = "https://web.example.test:8444", .agent_port = true},
      {.name = "garbage file", .setup = {.Cert = "garbage.pem"}, .host = "127.0.0.1:8443",
       .url = "https://127.0.0.1:8444", .agent_port = true},
      {.name = "missing file", .setup = {.Cert = "absent.pem"}, .host = "127.0.0.1:8443",
       .url = "https://127.0.0.1:8444", .agent_port = true},
      {.name = "agent port on its own address", .setup = {.Cert = "ip.pem", .AgentAddr = "10.0.0.5:8444"},
       .host = "127.0.0.1:8443", .url = "https://10.0.0.5:8444", .agent_port = true},
      {.name = "IPv6 request host", .setup = {.Cert = "ip.pem", .AgentAddr = "[::]:8444"}, .host = "[::1]:8443",
       .url = "https://[::1]:8444", .agent_port = true},
      {.name = "IPv6 host without a port", .setup = {.Cert = "ip.pem"}, .host = "[fd00::5]",
       .url = "https://[fd00::5]:8444", .agent_port = true},
      {.name = "agent port address that does not split", .setup = {.Cert = "ip.pem", .AgentAddr = "8444"},
       .host = "127.0.0.1:8443", .url = "https://127.0.0.1:8443"},
      {.name = "no HTTPS, no agent port", .setup = {.Secure = false, .Cert = "", .AgentAddr = ""},
       .host = "10.0.0.7:8080", .url = "https://10.0.0.7:8080", .transport = "refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = Server(c.setup);
    views::EnrollInfo info = Info(*t, c.host);
    EXPECT_EQ(info.ServerURL, c.url);
    EXPECT_EQ(info.ViaWeb, c.via_web);
    EXPECT_EQ(info.AgentPort, c.agent_port);
    EXPECT_EQ(info.Transport, c.transport);
  }
  // A name that resolves to one of this host's interface addresses counts
  // as pointing here whatever address the page was opened under.
  if (!own_address_.empty()) {
    auto t = Server({.Cert = "self.pem"});
    auto info = Info(*t, "127.0.0.2:8443");
    EXPECT_EQ(info.ServerURL, "https://self.example.test:8443") << own_address_;
    EXPECT_TRUE(info.ViaWeb);
  }
  // Over plain HTTP without HTTPS configured, the scheme is http.
  auto plain = Server({.Secure = false, .Cert = "", .AgentAddr = ""});
  EXPECT_EQ(Info(*plain, "10.0.0.7:8080", "admin", false).ServerURL, "http://10.0.0.7:8080");
}

TEST_F(EnrolFactsTest, TokenAndDownloadsForAdministratorsOnly) {
  auto t = Server({});
  const struct {
    std::string_view role;
    bool admin;
  } kCases[] = {{.role = "admin", .admin = true}, {.role = "operator", .admin = false}, {.role = "viewer", .admin = false},
                {.role = "Admin", .admin = false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.role);
    auto info = Info(*t, "web.example.test:8443", c.role);
    EXPECT_EQ(info.Token, c.admin ? "tok" : "");
    EXPECT_EQ(info.Downloads.size(), c.admin ? 7u : 0u);
    EXPECT_EQ(info.ServerURL, "https://web.example.test:8443");
  }
  // Self-update off and no programs: every row off, the folder named.
  auto info = Info(*t, "web.example.test:8443");
  for (const auto& d : info.Downloads) EXPECT_FALSE(d.OK) << d.Platform;
  EXPECT_EQ(info.MissingDir, (dir_->Path() / "agent-bin").string());
  EXPECT_EQ(info.Downloads[2].Label, "Windows x86 (32-bit)");
}

TEST_F(EnrolFactsTest, HostsThatCannotBreakTheConfiguration) {
  auto t = Server({.Secure = false, .Cert = "", .AgentAddr = ""});
  const std::string kHosts[] = {"", std::string(10 * 1024, 'h'), "a\"b:1", "back\\slash", "[::1",
                                "bad\xff\xfe utf8", "x\": y"};
  for (const auto& host : kHosts) {
    SCOPED_TRACE(host.substr(0, 40));
    auto info = Info(*t, host);
    YAML::Node doc = YAML::Load(info.YAML());
    EXPECT_EQ(doc["agent"].size(), 2u);
    EXPECT_EQ(doc["agent"]["enroll_token"].as<std::string>(), "tok");
    const std::string url = doc["agent"]["server_url"].as<std::string>();
    if (host.find('\xff') == std::string::npos) {
      EXPECT_EQ(url, "https://" + host);
    } else {
      EXPECT_EQ(url, "https://bad\uFFFD\uFFFD utf8");
    }
  }
}

TEST_F(EnrolFactsTest, ANameServerThatNeverAnswersEndsInTheFallback) {
  auto silent = peers::SilentDNS::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  auto resolver = netscan::NewDNSResolver({(*silent)->Addr()});
  auto t = Server({.Resolver = resolver.get()});
  auto info = Info(*t, "127.0.0.1:8443");
  EXPECT_EQ(info.ServerURL, "https://127.0.0.1:8444");
  EXPECT_TRUE((*silent)->WaitForQuery(std::chrono::milliseconds(0)));
}

TEST_F(EnrolFactsTest, CurlDownloadsAndLinks) {
  const fs::path bin = dir_->Path() / "agent-bin" / "linux-amd64" / "quorvane-agent";
  ASSERT_TRUE(base::MkdirOwnerOnly(bin.parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(bin, "agent program", base::FileMode::OwnerOnly));
  base::FakeClock clock(std::chrono::system_clock::now());
  auto ca = agentca::LoadOrCreate(dir_->Path() / "agent-ca", clock);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto t = Server({.Cert = "ip.pem", .AgentAddr = ":8444", .CA = &*ca});
  // The fingerprint is there for every signed-in user; the token only for administrators.
  auto seen = Info(*t, "127.0.0.1:8443", "viewer");
  EXPECT_EQ(seen.Fingerprint, ca->Fingerprint());
  EXPECT_TRUE(seen.Fingerprint.starts_with("sha256:"));
  EXPECT_EQ(seen.Token, "");
  ASSERT_TRUE(base::MkdirOwnerOnly(dir_->Path() / "pki"));
  auto pki = httpd::TestPKI::Make(dir_->Path() / "pki");
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = httpd::Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  httpd::Runtime runtime{httpd::RuntimeOptions{.IOThreads = 2, .Workers = 4}};
  auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t->Handler(),
                                  .TLS = httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }},
                                  .Runtime = &runtime});
  ASSERT_TRUE(l) << l.error().Message();
  const std::string base = fmt::format("https://127.0.0.1:{}", (*l)->Port());
  const fs::path out = dir_->Path() / "download";
  auto get = [&](const std::string& path, const std::string& cookie) {
    std::vector<std::string> args = {"--cacert", pki->CACert.string(), "-o", out.string(), "-w", "%{http_code}"};
    if (!cookie.empty()) args.insert(args.end(), {"-H", "Cookie: " + cookie});
    args.push_back(base + path);
    auto r = Curl(args);
    return r.Output;
  };
  for (std::string_view role : {"operator", "viewer"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(get("/agents/setup/linux-amd64", t->CookieName() + "=" + t->Session("ada", role).Token), "403");
  }
  EXPECT_EQ(get("/agents/setup/linux-amd64", t->CookieName() + "=" + t->Session("ada", "admin").Token), "200");
  auto pkg = base::ReadFile(out).value();
  auto config = agentsetup::Extract(pkg).value().value();
  YAML::Node doc = YAML::Load(config);
  EXPECT_EQ(doc["agent"]["server_url"].as<std::string>(), "https://127.0.0.1:8444");
  EXPECT_EQ(doc["agent"]["server_ca_fingerprint"].as<std::string>(), ca->Fingerprint());
  EXPECT_EQ(doc["agent"]["enroll_token"].as<std::string>(), "tok");

  auto token = testing::NewSetupLink(t->server(), pkg, "quorvane-agent-setup-linux-amd64");
  ASSERT_TRUE(token);
  std::filesystem::remove(out);
  EXPECT_EQ(get("/api/v1/agent-setup/" + *token, ""), "200");
  EXPECT_EQ(base::ReadFile(out).value(), pkg);
  EXPECT_EQ(get("/api/v1/agent-setup/" + *token, ""), "404");
}

}  // namespace
}  // namespace quorvane::web
