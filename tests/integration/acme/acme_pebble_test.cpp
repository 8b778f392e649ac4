// Certificates ordered from pebble on loopback, through every solver.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "acme/acme.h"
#include "acme/dns_lookup.h"
#include "acme/http_challenge_server.h"
#include "acme/transport.h"
#include "agentchallenge/broker.h"
#include "base/file.h"
#include "deploy/file_deployer.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"
#include "peers/http_client.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "webroot/webroot.h"

namespace quorvane::acme {
namespace {

using i18n::testing::KeyOf;

using namespace std::chrono_literals;

// Sets and clears TXT records through challtestsrv's management API.
class challTestProvider final : public DNSProvider {
 public:
  challTestProvider(peers::ChallTestSrv& dns, bool place, PropagationTiming timing, std::vector<std::string>& presented)
      : dns_(dns), place_(place), timing_(timing), presented_(presented) {}
  Result<void> Present(const base::Context&, const DNSChallenge& ch) override {
    presented_.push_back(ch.FQDN);
    return place_ ? dns_.SetTXT(ch.FQDN, ch.Value) : Ok();
  }
  Result<void> CleanUp(const base::Context&, const DNSChallenge& ch) override { return dns_.ClearTXT(ch.FQDN); }
  PropagationTiming Timing() const override { return timing_; }

 private:
  peers::ChallTestSrv& dns_;
  bool place_;
  PropagationTiming timing_;
  std::vector<std::string>& presented_;  // outlives the provider
};

class PebbleTest : public ::testing::Test {
 protected:
  void StartPebble(peers::PebbleOptions options = {}) {
    if (!peers::HaveProgram("pebble")) GTEST_SKIP() << "pebble is not installed (scripts/setup.sh installs it)";
    auto dns = peers::ChallTestSrv::Start();
    ASSERT_TRUE(dns) << dns.error().Message();
    dns_ = std::move(*dns);
    options.DNSServer = dns_->DNSAddr();
    // Fresh challenges on every order, so each order really is validated.
    options.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    auto pebble = peers::Pebble::Start(options);
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
    options_.CAFile = pebble_->TLSCAFile();
    options_.DefaultResolvers = {dns_->DNSAddr()};
  }

  Request Base(std::vector<std::string> domains, std::string_view challenge = kHTTP01) {
    Request r;
    r.CADirURL = pebble_->DirectoryURL();
    r.Email = "ops@example.test";
    r.Domains = std::move(domains);
    r.KeyType = "ec256";
    r.ChallengeType = std::string(challenge);
    return r;
  }

  // The chain verifies against pebble's issuing root and names every domain.
  void ExpectValid(const Certificate& cert, const std::vector<std::string>& domains) {
    auto root = peers::Fetch({.URL = "https://127.0.0.1:" + std::to_string(pebble_->ManagementPort()) + "/roots/0",
                              .CAFile = pebble_->TLSCAFile()});
    ASSERT_TRUE(root) << root.error().Message();
    auto dir = base::TempDir::Make("acme-verify");
    ASSERT_TRUE(dir);
    auto blocks = ossl::DecodePEMBlocks(cert.CertificatePEM);
    ASSERT_GE(blocks.size(), 2u);
    auto path = [&](const char* name) { return (dir->Path() / name).string(); };
    ASSERT_TRUE(base::WriteFileAtomic(path("root.pem"), root->Body, base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(path("chain.pem"), cert.IssuerPEM, base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(path("leaf.pem"), ossl::EncodePEM("CERTIFICATE", blocks[0].Bytes.View()),
                                      base::FileMode::Public));
    auto verify = peers::RunTool({"openssl", "verify", "-CAfile", path("root.pem"), "-untrusted", path("chain.pem"),
                                  path("leaf.pem")});
    ASSERT_TRUE(verify) << verify.error().Message();
    auto leaf = ossl::ParseCertDER(blocks[0].Bytes.View());
    ASSERT_TRUE(leaf);
    for (const auto& d : domains) {
      std::string name = d.starts_with("*.") ? "x" + d.substr(1) : d;
      EXPECT_EQ(X509_check_host(leaf->get(), name.c_str(), 0, 0, nullptr), 1) << d;
    }
    EXPECT_EQ(cert.Domain, domains.front());
    EXPECT_TRUE(cert.CertURL.starts_with("https://127.0.0.1:" + std::to_string(pebble_->ACMEPort()))) << cert.CertURL;
  }

  // A web server for a web root, on pebble's HTTP-01 port.
  void StartNginx() {
    if (!peers::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    auto dir = base::TempDir::Make("acme-nginx-cert");
    ASSERT_TRUE(dir);
    std::string d = dir->Path().string();
    ASSERT_TRUE(peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", d + "/key.pem", "-out",
                                d + "/cert.pem"}));
    auto nginx = peers::Nginx::Start({.CertFile = d + "/cert.pem", .KeyFile = d + "/key.pem"});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
  }

  std::unique_ptr<peers::ChallTestSrv> dns_;
  std::unique_ptr<peers::Pebble> pebble_;
  std::unique_ptr<peers::Nginx> nginx_;
  Options options_;
};

TEST_F(PebbleTest, SharedListenerAnswersHTTP01) {
  StartPebble();
  if (IsSkipped()) return;
  HTTPChallengeServer shared("127.0.0.1", std::to_string(pebble_->HTTP01Port()));
  Request r = Base({"shared.example.test", "www.shared.example.test"});
  r.HTTPProvider = &shared;
  auto cert = Obtain(base::Context::Background(), r, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  ExpectValid(*cert, r.Domains);
  EXPECT_FALSE(peers::WaitTCP(pebble_->HTTP01Port(), 0ms)) << "the listener closes after the order";
}

TEST_F(PebbleTest, OwnListenerAnswersHTTP01) {
  StartPebble();
  if (IsSkipped()) return;
  Request r = Base({"own.example.test"});
  r.HTTPIface = "127.0.0.1";
  r.HTTPPort = std::to_string(pebble_->HTTP01Port());
  auto cert = Obtain(base::Context::Background(), r, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  ExpectValid(*cert, r.Domains);
}

TEST_F(PebbleTest, WebRootServedByNginx) {
  StartNginx();
  if (IsSkipped()) return;
  StartPebble({.HTTP01Port = nginx_->HTTPPort()});
  if (IsSkipped()) return;
  webroot::Provider files(nginx_->WebRoot().string());
  Request r = Base({"webroot.example.test"});
  r.HTTPProvider = &files;
  auto cert = Obtain(base::Context::Background(), r, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  ExpectValid(*cert, r.Domains);
  EXPECT_TRUE(std::filesystem::is_empty(nginx_->ChallengeDir())) << "challenge files are removed";
}

TEST_F(PebbleTest, AgentThroughTheBrokerAnswersHTTP01) {
  StartNginx();
  if (IsSkipped()) return;
  StartPebble({.HTTP01Port = nginx_->HTTPPort()});
  if (IsSkipped()) return;
  agentchallenge::Broker broker(120s);
  auto [agent_ctx, stop_agent] = base::WithCancel(base::Context::Background());
  std::atomic<int> reports{0};
  // The agent: long polls, writes or removes the file, reports.
  std::thread agent([&, ctx = agent_ctx] {
    while (!ctx.Done()) {
      auto [poll, end_poll] = base::WithTimeout(ctx, 1s);
      for (const auto& job : broker.Next(poll, "agent-1")) {
        auto done = job.Action == agentchallenge::kPresent ? webroot::Write(job.Webroot, job.Token, job.KeyAuth)
                                                            : webroot::Remove(job.Webroot, job.Token);
        broker.Complete("agent-1", job.ID, done ? "" : done.error().Message());
        reports++;
      }
      end_poll();
    }
  });
  auto solver = broker.Provider("agent-1", nginx_->WebRoot().string());
  Request r = Base({"agent.example.test", "www.agent.example.test"});
  r.HTTPProvider = &solver;
  auto cert = Obtain(base::Context::Background(), r, options_);
  stop_agent();
  agent.join();
  ASSERT_TRUE(cert) << cert.error().Message();
  ExpectValid(*cert, r.Domains);
  EXPECT_EQ(reports, 4) << "two presents and two clean-ups";
  EXPECT_TRUE(std::filesystem::is_empty(nginx_->ChallengeDir()));
}

TEST_F(PebbleTest, TLSALPN01OnItsOwnListener) {
  StartPebble();
  if (IsSkipped()) return;
  Request r = Base({"alpn.example.test", "www.alpn.example.test"}, kTLSALPN01);
  r.KeyType = "rsa2048";
  r.TLSIface = "127.0.0.1";
  r.TLSPort = std::to_string(pebble_->TLSALPN01Port());
  auto cert = Obtain(base::Context::Background(), r, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  ExpectValid(*cert, r.Domains);
  EXPECT_TRUE(cert->PrivateKeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----"));
}

TEST_F(PebbleTest, ExternalAccountBindingAndTheStoredAccount) {
  StartPebble({.ExternalAccountBinding = true});
  if (IsSkipped()) return;
  HTTPChallengeServer shared("127.0.0.1", std::to_string(pebble_->HTTP01Port()));

  Request unbound = Base({"eab.example.test"});
  unbound.HTTPProvider = &shared;
  auto refused = Obtain(base::Context::Background(), unbound, options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "err.acme.register");

  Request bound = Base({"eab.example.test"});
  bound.HTTPProvider = &shared;
  bound.EABKID = pebble_->EABKeyID();
  bound.EABHMAC = base::Secret(pebble_->EABHMACKey());
  auto first = Obtain(base::Context::Background(), bound, options_);
  ASSERT_TRUE(first) << first.error().Message();
  ExpectValid(*first, bound.Domains);

  Request wrong_mac = Base({"eab.example.test"});
  wrong_mac.HTTPProvider = &shared;
  wrong_mac.EABKID = pebble_->EABKeyID();
  wrong_mac.EABHMAC = base::Secret(std::string("c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXh4eHg"));
  auto bad = Obtain(base::Context::Background(), wrong_mac, options_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.acme.register");
  EXPECT_NE(bad.error().Message().find("urn:ietf:params:acme:error:unauthorized"), std::string::npos)
      << bad.error().Message();

  // With the stored key the account is found again: no binding needed, so
  // no new account was registered.
  Request again = Base({"eab2.example.test"});
  again.HTTPProvider = &shared;
  again.AccountKeyPEM = first->AccountKeyPEM.Clone();
  auto second = Obtain(base::Context::Background(), again, options_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->AccountKeyPEM, first->AccountKeyPEM);
}

// The real transport, counting pebble's badNonce answers.
class nonceCounter final : public Transport {
 public:
  explicit nonceCounter(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Result<HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                          std::string_view body, std::string_view content_type) override {
    auto r = inner_->Do(ctx, method, url, body, content_type);
    if (r && r->Status == 400 && r->Body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) rejected++;
    return r;
  }
  std::atomic<int> rejected{0};

 private:
  std::unique_ptr<Transport> inner_;
};

// Pebble rejects nonces at random. The client retries a badNonce answer ten
// times, so a run fails only on eleven rejections in a row: at 20 % that is
// one request in 5e7, where 40 % made it one run in a thousand. The orders go
// on until pebble has rejected at least one nonce, which a few orders do.
TEST_F(PebbleTest, BadNoncesAreRetried) {
  StartPebble({.NonceRejectPercent = 20});
  if (IsSkipped()) return;
  auto inner = NewHTTPTransport({.CAFile = pebble_->TLSCAFile()});
  ASSERT_TRUE(inner);
  auto counter = std::make_shared<nonceCounter>(std::move(*inner));
  options_.TransportForTest = counter;
  HTTPChallengeServer shared("127.0.0.1", std::to_string(pebble_->HTTP01Port()));
  for (int i = 0; i < 3 || (counter->rejected == 0 && i < 10); i++) {
    SCOPED_TRACE(i);
    Request r = Base({"nonce" + std::to_string(i) + ".example.test"});
    r.HTTPProvider = &shared;
    auto cert = Obtain(base::Context::Background(), r, options_);
    ASSERT_TRUE(cert) << cert.error().Message();
  }
  EXPECT_GT(counter->rejected, 0) << "pebble rejected some nonces and the client sent again";
}

class PebbleDNSTest : public PebbleTest {
 protected:
  // An order through a provider that lives in this test's registry.
  Result<Certificate> OrderDNS(std::vector<std::string> domains, bool place, PropagationTiming timing,
                               std::vector<std::string>* presented = nullptr) {
    std::vector<std::string> seen;
    DNSProviderRegistry registry;
    registry.Register({.Code = "challtest", .Variables = {"CHALLTEST_PROPAGATION_TIMEOUT"},
                       .New = [&](const DNSSettings&) -> Result<std::unique_ptr<DNSProvider>> {
                         return std::unique_ptr<DNSProvider>(
                             std::make_unique<challTestProvider>(*dns_, place, timing, seen));
                       }});
    options_.DNSProviders = &registry;
    Request r = Base(std::move(domains), kDNS01);
    r.DNSProvider = "challtest";
    r.Resolvers = {dns_->DNSAddr()};
    auto got = Obtain(base::Context::Background(), r, options_);
    if (presented != nullptr) *presented = seen;
    return got;
  }
};

TEST_F(PebbleDNSTest, WildcardAndBaseThroughAProvider) {
  StartPebble();
  if (IsSkipped()) return;
  std::vector<std::string> presented;
  auto cert = OrderDNS({"dns.example.test", "*.dns.example.test"}, true, {.Timeout = 10s, .Interval = 100ms},
                       &presented);
  ASSERT_TRUE(cert) << cert.error().Message();
  ExpectValid(*cert, {"dns.example.test", "*.dns.example.test"});
  EXPECT_EQ(presented, (std::vector<std::string>{"_acme-challenge.dns.example.test.", "_acme-challenge.dns.example.test."}));
  DNSLookup lookup({dns_->DNSAddr()});
  auto left = lookup.TXTAt(base::Context::Background(), dns_->DNSAddr(), "_acme-challenge.dns.example.test.");
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty()) << "the records are removed";
}

TEST_F(PebbleDNSTest, DelegatedChallengeNameIsFollowed) {
  StartPebble();
  if (IsSkipped()) return;
  ASSERT_TRUE(dns_->AddCNAME("_acme-challenge.cn.example.test.", "_acme-challenge.delegated.example.net."));
  std::vector<std::string> presented;
  auto cert = OrderDNS({"cn.example.test"}, true, {.Timeout = 10s, .Interval = 100ms}, &presented);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(presented, std::vector<std::string>{"_acme-challenge.delegated.example.net."});
}

TEST_F(PebbleDNSTest, RecordThatNeverAppearsFailsAfterThePropagationTimeout) {
  StartPebble();
  if (IsSkipped()) return;
  auto got = OrderDNS({"slow.example.test"}, false, {.Timeout = 1s, .Interval = 100ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain");
  EXPECT_NE(got.error().Message().find("dns-01 record _acme-challenge.slow.example.test. not visible at " +
                                       dns_->DNSAddr() + " after 1s"),
            std::string::npos)
      << got.error().Message();
}

template <class T>
std::optional<Error> Failure(const quorvane::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A failure is read in the language of its reader: every step this program
// names is the catalogue's, in German too, and what curl, the CA or the
// operating system said stays last, in its own words, once.
TEST_F(PebbleTest, FailureChainsReadInEnglishAndGerman) {
  StartPebble();
  if (IsSkipped()) return;
  auto dir = base::TempDir::Make("step-texts");
  ASSERT_TRUE(dir);
  const auto plain = dir->Path() / "plain";
  ASSERT_TRUE(base::WriteFileAtomic(plain, "not a folder", base::FileMode::Public));

  const struct {
    std::string_view name;
    std::function<std::optional<Error>()> fail;
    std::vector<std::string> en, de;  // each in the rendering, in this order
    std::string detail;               // the peer's own words, exactly once in both
  } kCases[] = {
      {.name = "directory unreachable",
       .fail =
           [&] {
             Request r = Base({"a.example.test"});
             r.CADirURL = "http://127.0.0.1:1/dir";
             return Failure(Obtain(base::Context::Background(), r, options_));
           },
       .en = {"create acme client: get directory: GET http://127.0.0.1:1/dir: "},
       .de = {"ACME-Client erstellen: Verzeichnis der CA abrufen: GET http://127.0.0.1:1/dir: "},
       .detail = "Couldn't connect to server"},
      {.name = "pebble refuses the order",
       .fail =
           [&] {
             Request r = Base({"bad_name.example.test"});
             return Failure(Obtain(base::Context::Background(), r, options_));
           },
       .en = {"obtain certificate: new order: urn:ietf:params:acme:error:"},
       .de = {"Zertifikat beziehen: Auftrag anlegen: urn:ietf:params:acme:error:"},
       .detail = "urn:ietf:params:acme:error:"},
      {.name = "output folder below a plain file",
       .fail =
           [&] {
             deploy::Bundle b{.Domain = "a.example.test", .CertificatePEM = "", .PrivateKeyPEM = {}, .IssuerPEM = ""};
             return Failure(deploy::FileDeployer().Deploy(base::Context::Background(), b,
                                                          deploy::Options{{"path", (plain / "sub" / "out").string()}}));
           },
       .en = {"create output dir: mkdir " + (plain / "sub").string() + ": not a directory"},
       .de = {"Ausgabeverzeichnis anlegen: Ordner " + (plain / "sub").string() + " anlegen: not a directory"},
       .detail = "not a directory"},
  };
  auto count = [](std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) n++;
    return n;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> failed = c.fail();
    ASSERT_TRUE(failed.has_value());
    const Error& err = *failed;
    const std::string stored = i18n::ErrorText(err).Encode();
    for (const auto& [lang, want] : {std::pair{"en", c.en}, std::pair{"de", c.de}}) {
      SCOPED_TRACE(lang);
      const std::string shown = i18n::ErrorIn(lang, err);
      std::size_t at = 0;
      for (const auto& part : want) {
        at = shown.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n  in: " << shown;
      }
      EXPECT_EQ(count(shown, c.detail), 1u) << shown;
      // A history row shows the stored form: the same words.
      EXPECT_EQ(i18n::Localize(lang, stored, err.Message()), shown);
    }
    EXPECT_EQ(i18n::ErrorIn("en", err), err.Message());
  }
}

}  // namespace
}  // namespace quorvane::acme
