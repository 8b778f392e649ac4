// Certificates issued by pebble through the HTTP API integrations: each
// row's provider talks to its loopback fake, whose store mirrors every TXT
// change into bind9 through the rfc2136 integration; pebble and the
// propagation check ask bind9. Later providers add their rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "acme/acme.h"
#include "acme/dns_lookup.h"
#include "acme/providers/fakes_testing.h"
#include "acme/providers/providers.h"
#include "peers/bind9.h"
#include "peers/pebble.h"

namespace quorvane::acme {
namespace {

namespace fake = providers::fake;

class HTTPProvidersIssuanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("pebble") || !peers::HaveProgram("named")) return;
    auto bind = peers::Bind9::Start({.Zone = "example.test"});
    if (!bind) {
      start_error_ = new std::string(bind.error().Message());
      return;
    }
    bind_ = bind->release();
    peers::PebbleOptions o;
    o.DNSServer = bind_->Addr();
    o.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    auto pebble = peers::Pebble::Start(o);
    if (!pebble) {
      start_error_ = new std::string(pebble.error().Message());
      return;
    }
    pebble_ = pebble->release();
  }
  static void TearDownTestSuite() {
    delete pebble_;
    delete bind_;
    delete start_error_;
    pebble_ = nullptr;
    bind_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    if (start_error_ != nullptr) FAIL() << *start_error_;
    if (pebble_ == nullptr) GTEST_SKIP() << "pebble or bind9 is not installed (scripts/setup.sh installs them)";
    DNSProviderRegistry plain;
    providers::RegisterBuiltins(plain);
    auto mirror = plain.New("rfc2136",
                            {{"DNSUPDATE_NAMESERVER", bind_->Addr()},
                             {"DNSUPDATE_TSIG_KEY", bind_->TSIGName()},
                             {"DNSUPDATE_TSIG_SECRET", bind_->TSIGSecret()},
                             {"DNSUPDATE_ZONES", "example.test"}},
                            nullptr);
    ASSERT_TRUE(mirror) << mirror.error().Message();
    mirror_ = std::move(*mirror);
  }

  // Starts the fake of code with its store mirrored into bind9.
  std::unique_ptr<fake::Server> StartFake(std::string_view code) {
    auto f = fake::Server::Start(code, base::RealClock::Get());
    if (!f) return nullptr;
    f->Data().OnTXTChange([this](const fake::TXTChange& c) {
      std::lock_guard lock(mu_);
      DNSChallenge ch{.Domain = c.Name, .Token = "", .KeyAuth = "", .FQDN = c.Name + ".", .Value = c.Value,
                      .DNS = nullptr};
      auto r = c.Added ? mirror_->Present(base::Context::Background(), ch)
                       : mirror_->CleanUp(base::Context::Background(), ch);
      if (!r) mirror_errors_.push_back(r.error().Message());
    });
    return f;
  }

  std::vector<std::string> TXT(const std::string& name) {
    DNSLookup lookup({bind_->Addr()});
    auto v = lookup.TXTAt(base::Context::Background(), bind_->Addr(), name);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : std::vector<std::string>{};
  }

  static inline peers::Bind9* bind_ = nullptr;
  static inline peers::Pebble* pebble_ = nullptr;
  static inline std::string* start_error_ = nullptr;

  std::mutex mu_;
  std::unique_ptr<DNSProvider> mirror_;
  std::vector<std::string> mirror_errors_;
};

TEST_F(HTTPProvidersIssuanceTest, IssuesThroughEachProvidersFake) {
  const struct {
    std::string_view name, code, fake_code;
    // The credential for the row's fake, rooted at its address.
    std::function<fake::Credential(const fake::Server&)> credential;
    std::string_view error;  // empty: issues
    // The order's names (empty: www and the wildcard), the variable prefix
    // (empty: from the code) and what the service keeps at the names once
    // the order is done.
    std::vector<std::string> domains = {};
    std::string_view prefix = "";
    std::vector<std::string> left = {};
    // The fake is also served over HTTPS (material "tls_addr").
    bool https = false;
  } kRows[] = {
      {.name = "hetzner", .code = "hetzner", .fake_code = "hetzner",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("hetzner", f, f.Root()); }, .error = ""},
      {.name = "azure by client secret", .code = "azure", .fake_code = "azuredns",
       .credential = [](const fake::Server& f) {
         return fake::Credential{.Settings = {{"AZURE_CLIENT_ID", "client-1"}, {"AZURE_CLIENT_SECRET", "good-azuredns"},
                                              {"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_SUBSCRIPTION_ID", "sub-1"},
                                              {"AZURE_RESOURCE_GROUP", "rg-dns"}},
                                 .Bases = {{"azure", f.Root()}}};
       },
       .error = ""},
      {.name = "azure by metadata token", .code = "azure", .fake_code = "azuredns",
       .credential = [](const fake::Server& f) {
         return fake::Credential{.Settings = {{"AZURE_SUBSCRIPTION_ID", "sub-1"}, {"AZURE_RESOURCE_GROUP", "rg-dns"},
                                              {"AZURE_METADATA_ENDPOINT", f.Root()}},
                                 .Bases = {{"azure", f.Root()}}};
       },
       .error = ""},
      {.name = "retired code", .code = "dyn", .fake_code = "hetzner",
       .credential = [](const fake::Server&) {
         return fake::Credential{.Settings = {{"DYN_CUSTOMER_NAME", "c"}, {"DYN_USER_NAME", "u"},
                                              {"DYN_PASSWORD", "dyn-password"}},
                                 .Bases = {}};
       },
       .error = "the DNS provider \"dyn\" can no longer be used"},
      {.name = "duckdns, one value per name", .code = "duckdns", .fake_code = "duckdns",
       .credential = [](const fake::Server& f) {
         auto c = fake::GoodCredential("duckdns", f, f.Root());
         c.Settings["DUCKDNS_SEQUENCE_INTERVAL"] = "1";
         return c;
       },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "DUCKDNS"},
      {.name = "zonomi, query API with XML answers", .code = "zonomi", .fake_code = "zonomi",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("zonomi", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "ZONOMI"},
      {.name = "cloudns, query API with JSON answers", .code = "cloudns", .fake_code = "cloudns",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("cloudns", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "CLOUDNS"},
      {.name = "hurricane, a record made beforehand with its own key", .code = "hurricane", .fake_code = "hurricane",
       .credential = [](const fake::Server& f) {
         auto c = fake::GoodCredential("hurricane", f, f.Root());
         c.Settings["HURRICANE_SEQUENCE_INTERVAL"] = "1";
         return c;
       },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "HURRICANE", .left = {"-"}},
      // Two values at one name: plain records, a record set written whole,
      // and changes made through jobs.
      {.name = "dnsimple", .code = "dnsimple", .fake_code = "dnsimple",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("dnsimple", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "DNSIMPLE"},
      {.name = "gandiv5", .code = "gandiv5", .fake_code = "gandiv5",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("gandiv5", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "GANDIV5"},
      {.name = "variomedia", .code = "variomedia", .fake_code = "variomedia",
       .credential = [](const fake::Server& f) {
         auto cred = fake::GoodCredential("variomedia", f, f.Root());
         cred.Settings["VARIOMEDIA_SEQUENCE_INTERVAL"] = "1";
         return cred;
       },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "VARIOMEDIA"},
      // Signed requests.
      {.name = "tencentcloud", .code = "tencentcloud", .fake_code = "tencentcloud",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("tencentcloud", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "TENCENTCLOUD"},
      {.name = "alidns", .code = "alidns", .fake_code = "alidns",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("alidns", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "ALICLOUD"},
      {.name = "edgedns", .code = "edgedns", .fake_code = "edgedns",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("edgedns", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "AKAMAI"},
      {.name = "oraclecloud", .code = "oraclecloud", .fake_code = "oraclecloud",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("oraclecloud", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "OCI"},
      // Tokens from an identity service: Keystone v3 with record sets,
      // identity v2.0 with jobs, and an OAuth 2.0 token endpoint.
      {.name = "designate", .code = "designate", .fake_code = "designate",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("designate", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "DESIGNATE"},
      {.name = "rackspace", .code = "rackspace", .fake_code = "rackspace",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("rackspace", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "RACKSPACE"},
      {.name = "mythicbeasts", .code = "mythicbeasts", .fake_code = "mythicbeasts",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("mythicbeasts", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "MYTHICBEASTS"},
      // Plain records with a key header, a whole zone written back at once,
      // and keys in every request's body.
      {.name = "bunny", .code = "bunny", .fake_code = "bunny",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("bunny", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "BUNNY"},
      {.name = "sakuracloud", .code = "sakuracloud", .fake_code = "sakuracloud",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("sakuracloud", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "SAKURACLOUD"},
      {.name = "porkbun", .code = "porkbun", .fake_code = "porkbun",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("porkbun", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "PORKBUN"},
      // Registrar APIs: XML-RPC with the login in every call, and JSON
      // with the key in the body.
      {.name = "loopia, XML-RPC", .code = "loopia", .fake_code = "loopia",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("loopia", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "LOOPIA"},
      {.name = "hostingde, key in the body", .code = "hostingde", .fake_code = "hostingde",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("hostingde", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "HOSTINGDE"},
      {.name = "joker, DMAPI zone text", .code = "joker", .fake_code = "joker",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("joker", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "JOKER"},
      {.name = "allinkl, SOAP session with its flood delay", .code = "allinkl", .fake_code = "allinkl",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("allinkl", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "ALL_INKL"},
      // Self-hosted servers: an XML API, WAPI over HTTPS trusting the test
      // CA, and signed requests whose changes are applied asynchronously.
      {.name = "plesk", .code = "plesk", .fake_code = "plesk",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("plesk", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "PLESK"},
      {.name = "infoblox over HTTPS", .code = "infoblox", .fake_code = "infoblox",
       .credential = [](const fake::Server& f) {
         auto cred = fake::GoodCredential("infoblox", f, f.Root());
         std::string addr = f.Material("tls_addr");
         cred.Settings["INFOBLOX_HOST"] = addr.substr(0, addr.rfind(':'));
         cred.Settings["INFOBLOX_PORT"] = addr.substr(addr.rfind(':') + 1);
         cred.Settings["INFOBLOX_CA_CERTIFICATE"] = fake::TestCAFile();
         return cred;
       },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "INFOBLOX", .left = {}, .https = true},
      {.name = "vinyldns", .code = "vinyldns", .fake_code = "vinyldns",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("vinyldns", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "VINYLDNS"},
      // A name's whole record set written back, and a record set in a zone
      // of its own made for the name.
      {.name = "beget, the name's records written whole", .code = "beget", .fake_code = "beget",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("beget", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "BEGET"},
      {.name = "mittwald, TXT entries of the name's zone", .code = "mittwald", .fake_code = "mittwald",
       .credential = [](const fake::Server& f) {
         auto cred = fake::GoodCredential("mittwald", f, f.Root());
         cred.Settings["MITTWALD_SEQUENCE_INTERVAL"] = "1";
         return cred;
       },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "MITTWALD"},
      // Registrar APIs: zone versions over XML-RPC, JSON-RPC, and form
      // posts with JSON inside.
      {.name = "gandi", .code = "gandi", .fake_code = "gandi",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("gandi", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "GANDI"},
      {.name = "metaname", .code = "metaname", .fake_code = "metaname",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("metaname", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "METANAME"},
      {.name = "regru", .code = "regru", .fake_code = "regru",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("regru", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "REGRU"},
      // A client-credentials token with record sets rewritten whole, an XML
      // API whose changes are committed per zone, and BlueCat's v2 sessions
      // with a quick deployment after each change.
      {.name = "manageengine", .code = "manageengine", .fake_code = "manageengine",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("manageengine", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "MANAGEENGINE"},
      {.name = "nicru, XML with commits", .code = "nicru", .fake_code = "nicru",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("nicru", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "NICRU"},
      {.name = "bluecatv2", .code = "bluecatv2", .fake_code = "bluecatv2",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("bluecatv2", f, f.Root()); }, .error = "",
       .domains = {"example.test", "*.example.test"}, .prefix = "BLUECATV2"},
      // More signed requests: SigV4 over JSON, and record sets signed with
      // Huawei's SDK scheme.
      {.name = "lightsail", .code = "lightsail", .fake_code = "lightsail",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("lightsail", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "LIGHTSAIL"},
      {.name = "huaweicloud", .code = "huaweicloud", .fake_code = "huaweicloud",
       .credential = [](const fake::Server& f) { return fake::GoodCredential("huaweicloud", f, f.Root()); },
       .error = "", .domains = {"example.test", "*.example.test"}, .prefix = "HUAWEICLOUD"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto f = StartFake(row.fake_code);
    ASSERT_TRUE(f);
    std::unique_ptr<httpd::Server> tls;
    if (row.https) {
      auto served = fake::ServeTLS(*f);
      ASSERT_TRUE(served) << served.error().Message();
      tls = std::move(*served);
    }
    fake::Credential cred = row.credential(*f);
    std::string prefix = !row.prefix.empty()      ? std::string(row.prefix)
                         : row.code == "hetzner" ? "HETZNER"
                         : row.code == "azure"   ? "AZURE"
                                                 : "DYN";
    cred.Settings[prefix + "_POLLING_INTERVAL"] = "1";
    cred.Settings[prefix + "_PROPAGATION_TIMEOUT"] = "20";

    DNSProviderRegistry registry;
    providers::BuiltinOptions built;
    built.BaseURLForTest = cred.Bases;
    providers::RegisterBuiltins(registry, built);
    Options options;
    options.DNSProviders = &registry;
    options.CAFile = pebble_->TLSCAFile();
    options.DefaultResolvers = {bind_->Addr()};
    options.Env = [](std::string_view) { return std::optional<std::string>(); };

    Request req;
    req.CADirURL = pebble_->DirectoryURL();
    req.Email = "ops@example.test";
    req.Domains = row.domains.empty() ? std::vector<std::string>{"www.example.test", "*.example.test"} : row.domains;
    req.KeyType = "ec256";
    req.ChallengeType = std::string(kDNS01);
    req.DNSProvider = std::string(row.code);
    req.DNSEnv = cred.Settings;
    req.Resolvers = {bind_->Addr()};
    auto cert = Obtain(base::Context::Background(), req, options);
    if (!row.error.empty()) {
      ASSERT_FALSE(cert);
      EXPECT_NE(cert.error().Message().find(row.error), std::string::npos) << cert.error().Message();
      EXPECT_EQ(cert.error().Message().find("dyn-password"), std::string::npos) << cert.error().Message();
      EXPECT_EQ(f->Requests(), 0);
      continue;
    }
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_NE(cert->CertificatePEM.find("BEGIN CERTIFICATE"), std::string::npos);
    {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(mirror_errors_.empty()) << ::testing::PrintToString(mirror_errors_);
    }
    // The records are gone afterwards, at the provider and in DNS (but for
    // what a service cannot remove).
    auto only_left = [&](const std::vector<std::string>& values) {
      for (const auto& v : values) {
        if (std::find(row.left.begin(), row.left.end(), v) == row.left.end()) return false;
      }
      return true;
    };
    EXPECT_TRUE(only_left(f->Data().TXT("_acme-challenge.www.example.test")));
    EXPECT_TRUE(only_left(f->Data().TXT("_acme-challenge.example.test")));
    EXPECT_TRUE(only_left(TXT("_acme-challenge.www.example.test.")));
    EXPECT_TRUE(only_left(TXT("_acme-challenge.example.test.")));
    // What a service cannot remove stays in its fake, not in the DNS the
    // next rows share.
    for (const std::string name : {"_acme-challenge.www.example.test", "_acme-challenge.example.test"}) {
      for (const auto& v : row.left) {
        DNSChallenge ch{.Domain = name, .Token = "", .KeyAuth = "", .FQDN = name + ".", .Value = v, .DNS = nullptr};
        auto removed = mirror_->CleanUp(base::Context::Background(), ch);
        EXPECT_TRUE(removed) << removed.error().Message();
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::acme
