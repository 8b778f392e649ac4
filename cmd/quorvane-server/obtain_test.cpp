#include "obtain.h"

#include <gtest/gtest.h>

#include "acme/acme.h"
#include "acme/fake_ca_testing.h"
#include "httpd/response.h"
#include "cmd_test_support.h"

namespace quorvane::servercmd {
namespace {

using testing::Captured;
using testing::CommandTest;

constexpr std::string_view kObtainUsage =
    "quorvane-server obtain - issue or renew a certificate directly via ACME\n"
    "\n"
    "Usage:\n"
    "  quorvane-server obtain -domain example.com -email admin@example.com -out ./certs/example.com [flags]\n"
    "\n"
    "DNS-01 credentials are passed to the ACME client through provider-specific environment\n"
    "variables, for example HETZNER_API_TOKEN or CLOUDFLARE_DNS_API_TOKEN. Set them before\n"
    "running this command.\n"
    "\n"
    "Where this machine's own resolver answers authoritatively for the zone with other\n"
    "contents than the public internet (split-horizon DNS), pass public resolvers with\n"
    "-dns-resolver: otherwise the propagation check never sees the challenge record.\n"
    "  quorvane-server obtain -domain example.com -email admin@example.com -out ./certs/example.com -challenge "
    "dns-01 -dns-provider hetzner -dns-resolver cloudflare\n"
    "\n"
    "Flags:\n"
    "  -ca string\n"
    "    \tACME directory: \"staging\", \"production\" or a custom directory URL (default \"staging\")\n"
    "  -challenge string\n"
    "    \tchallenge type: http-01, dns-01 or tls-alpn-01 (default \"http-01\")\n"
    "  -dns-provider string\n"
    "    \tDNS provider code for dns-01, such as hetzner or cloudflare; its credentials are read from environment "
    "variables\n"
    "  -dns-resolver value\n"
    "    \trecursive nameserver for dns-01 zone lookup and propagation checks (repeatable or comma-separated); a "
    "preset code, an address or host:port. Empty uses the system resolvers\n"
    "  -domain value\n"
    "    \tdomain name to include (repeatable or comma-separated); the first is the common name\n"
    "  -eab-hmac string\n"
    "    \tExternal Account Binding HMAC key (if required by the CA)\n"
    "  -eab-kid string\n"
    "    \tExternal Account Binding key identifier (if required by the CA)\n"
    "  -email string\n"
    "    \tACME account contact email (required)\n"
    "  -http-iface string\n"
    "    \tbind interface for the HTTP-01 challenge server (empty = all)\n"
    "  -http-port string\n"
    "    \tbind port for the HTTP-01 challenge server (default \"80\")\n"
    "  -http-webroot string\n"
    "    \tsolve HTTP-01 through this web server document root instead of the integrated challenge server\n"
    "  -key string\n"
    "    \tcertificate key type: ec256, ec384, rsa2048 or rsa4096 (default \"ec256\")\n"
    "  -out string\n"
    "    \toutput directory for the certificate files (required)\n"
    "  -timeout duration\n"
    "    \toverall timeout for the issuance (default 5m0s)\n"
    "  -tls-iface string\n"
    "    \tbind interface for the TLS-ALPN-01 listener (empty = all)\n"
    "  -tls-port string\n"
    "    \tbind port for the TLS-ALPN-01 listener (default \"443\")\n";

class ObtainTest : public CommandTest {
 protected:
  Result<void> Run(std::vector<std::string> args) { return runObtain(proc_, args); }
};

TEST_F(ObtainTest, HelpIsNoError) {
  for (std::string word : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    Captured err;
    proc_.Err = err.File();
    ASSERT_TRUE(Run({word}));
    EXPECT_EQ(err.Text(), kObtainUsage);
  }
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(ObtainTest, ChecksComeInTheirOrder) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string error;
    bool usage = false;  // the parser printed its message and the usage
  } kCases[] = {
      {.name = "nothing", .args = {}, .error = "at least one -domain is required"},
      {.name = "only commas", .args = {"-domain", ",, ,", "-email", "a@b.test", "-out", "o"},
       .error = "at least one -domain is required"},
      {.name = "no e-mail", .args = {"-domain", "a.test"}, .error = "-email is required"},
      {.name = "no output before the challenge",
       .args = {"-domain", "a.test", "-email", "a@b.test", "-challenge", "smtp"},
       .error = "-out output directory is required"},
      {.name = "unknown challenge",
       .args = {"-domain", "a.test", "-email", "a@b.test", "-out", "o", "-challenge", "smtp"},
       .error = "unknown challenge type \"smtp\" (use http-01, dns-01 or tls-alpn-01)"},
      {.name = "dns without provider",
       .args = {"-domain", "a.test", "-email", "a@b.test", "-out", "o", "-challenge", "DNS"},
       .error = "dns-01 requires -dns-provider"},
      {.name = "timeout without unit",
       .args = {"-timeout", "5"},
       .error = "invalid value \"5\" for flag -timeout: missing unit in duration \"5\"",
       .usage = true},
      {.name = "unknown flag", .args = {"-domains", "a.test"}, .error = "flag provided but not defined: -domains",
       .usage = true},
      {.name = "flag without value", .args = {"-domain"}, .error = "flag needs an argument: -domain", .usage = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Captured err;
    proc_.Err = err.File();
    auto r = Run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(err.Text(), c.usage ? c.error + "\n" + std::string(kObtainUsage) : "");
  }
  EXPECT_EQ(out_.Text(), "") << "nothing is requested";
  EXPECT_FALSE(std::filesystem::exists(Dir() / "o"));
}

// The issuance's error names the step once, whichever step of it failed.
TEST_F(ObtainTest, IssuanceErrorNamesItsStepOnce) {
  auto ca = acme::FakeCA::Start();
  ASSERT_TRUE(ca) << ca.error().Message();
  ca.value()->SetHook([](const acme::FakeCA::Seen& s, httpd::Response& resp) {
    if (s.Path != "/new-order") return false;
    resp.Header().Set("Content-Type", "application/problem+json");
    resp.WriteHeader(400);
    resp.Write(R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"a.example.test is forbidden"})");
    return true;
  });
  const struct {
    std::string_view name;
    std::string dir, want;
  } kCases[] = {
      {.name = "order refused",
       .dir = ca.value()->DirectoryURL(),
       .want = "obtain certificate: new order: urn:ietf:params:acme:error:rejectedIdentifier (status 400): "
               "a.example.test is forbidden"},
      {.name = "directory unreachable",
       .dir = "http://127.0.0.1:1/dir",
       .want = "obtain certificate: create acme client: get directory: "},
  };
  std::filesystem::create_directories(Dir() / "webroot");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"-domain", "a.example.test", "-email", "admin@example.test", "-out", (Dir() / "out").string(),
                  "-ca", c.dir, "-http-webroot", (Dir() / "webroot").string()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

TEST(ObtainFlagsTest, DomainsKeepTheirOrder) {
  Captured err;
  cli::FlagSet fs("obtain", err.File());
  auto o = defineObtainFlags(fs);
  std::vector<std::string> args{"-domain", "a.test, b.test,", "--domain=c.test", "-eab-hmac", "c2VjcmV0",
                                "-dns-resolver", "cloudflare,127.0.0.1:53", "ignored", "-email", "x"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_EQ(o->domains, (stringList{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(o->dnsResolvers, (stringList{"cloudflare", "127.0.0.1:53"}));
  EXPECT_EQ(o->eabHMAC.View(), "c2VjcmV0");
  EXPECT_EQ(o->email, "") << "parsing stopped at the first word that is no flag";
  EXPECT_EQ(o->timeout, std::chrono::minutes(5));
  EXPECT_EQ(o->ca, "staging");
  EXPECT_EQ(o->httpPort, "80");
  EXPECT_EQ(o->tlsPort, "443");
  EXPECT_EQ(o->keyType, "ec256");
  EXPECT_EQ(o->challenge, "http-01");
  // The key never shows, not even in the usage of a set that holds it.
  fs.PrintDefaults();
  EXPECT_EQ(err.Text().find("c2VjcmV0"), std::string::npos);
}

TEST(ObtainFlagsTest, ChallengeNames) {
  const struct {
    std::string_view given, want;
  } kCases[] = {
      {"http-01", "http-01"}, {"HTTP", "http-01"}, {" http ", "http-01"},   {"dns-01", "dns-01"},
      {"DNS", "dns-01"},      {"tls-alpn-01", "tls-alpn-01"},               {"TLS-ALPN", "tls-alpn-01"},
      {"alpn", "tls-alpn-01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    auto got = parseChallenge(c.given);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  auto bad = parseChallenge(" Smtp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown challenge type \" Smtp\" (use http-01, dns-01 or tls-alpn-01)");
}

TEST(ObtainFlagsTest, CertificateAuthorities) {
  const struct {
    std::string_view given, dir, name;
  } kCases[] = {
      {"", acme::kLetsEncryptStaging, "Let's Encrypt staging"},
      {"staging", acme::kLetsEncryptStaging, "Let's Encrypt staging"},
      {" Stage ", acme::kLetsEncryptStaging, "Let's Encrypt staging"},
      {"test", acme::kLetsEncryptStaging, "Let's Encrypt staging"},
      {"Prod", acme::kLetsEncryptProduction, "Let's Encrypt production"},
      {"production", acme::kLetsEncryptProduction, "Let's Encrypt production"},
      {"LIVE", acme::kLetsEncryptProduction, "Let's Encrypt production"},
      {" https://ca.example/dir ", " https://ca.example/dir ", " https://ca.example/dir "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(resolveCADir(c.given), c.dir);
    EXPECT_EQ(describeCA(c.given), c.name);
  }
}

}  // namespace
}  // namespace quorvane::servercmd
