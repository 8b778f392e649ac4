// The DNS-01 checks over a real migrated database, the real provider
// catalogue and the real provider integrations (built, never contacted);
// the provider check and the environment are injected where the skipped
// check and the environment fallback are the point.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "i18n/message.h"
#include "web/certs/certificates_test_internal.h"

namespace quorvane::web {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::CheckServer;
using testing::CheckServerParts;
using testing::Outcome;
using Strings = std::vector<std::string>;


const std::vector<dns::Field> kAB = {{.EnvVar = "A", .Required = true}, {.EnvVar = "B", .Required = true}};

TEST(CheckProviderTest, SkippedCheckAndEnvironment) {
  const providerCheck passes = [](std::string_view, const dnsSecrets&) -> Result<void> { return Ok(); };
  const providerCheck skipped = [](std::string_view, const dnsSecrets&) -> Result<void> {
    return Error(acme::ErrCheckSkipped);
  };
  const providerCheck refuses = [](std::string_view, const dnsSecrets&) -> Result<void> {
    return Error("provider: token malformed");
  };
  using Env = std::map<std::string, std::string>;
  const struct {
    std::string_view name;
    providerCheck check;
    dnsSecrets secrets;
    Env env;
    std::vector<dns::Field> required = kAB;
    std::string want;  // "ok" or the English text
  } kCases[] = {
      {.name = "second name present", .check = skipped, .secrets = {{"B", "b"}}, .want = "ok"},
      {.name = "first name blank only", .check = skipped, .secrets = {{"A", " \t"}}, .want = "missing A or B"},
      {.name = "first name in the environment", .check = skipped, .secrets = {{"A", " "}}, .env = {{"A", "x"}},
       .want = "ok"},
      {.name = "second name in the environment", .check = skipped, .env = {{"B", "x"}}, .want = "ok"},
      {.name = "empty environment value", .check = skipped, .env = {{"A", ""}}, .want = "missing A or B"},
      {.name = "provider check passes but nothing given", .check = passes, .want = "missing A or B"},
      {.name = "provider check error comes first", .check = refuses, .secrets = {{"A", "a"}},
       .want = "provider: token malformed"},
      {.name = "no required names", .check = skipped, .required = {}, .want = "ok"},
      {.name = "three names",
       .check = skipped,
       .required = {{.EnvVar = "A", .Required = true}, {.EnvVar = "B", .Required = true},
                    {.EnvVar = "C", .Required = true}},
       .want = "missing A or B or C"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    acme::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = checkProvider("test", c.secrets, c.required, c.check, env);
    EXPECT_EQ(got ? "ok" : got.error().Message(), c.want);
    if (!got && c.want.starts_with("missing")) {
      EXPECT_EQ(KeyOf(got.error()), "err.dns.missing");
    }
  }
}

TEST(CheckProviderTest, RealIntegrationErrorsPassUnchanged) {
  const acme::EnvLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto hetzner = dns::Get("hetzner").value();
  auto got = checkProvider("hetzner", {{"HETZNER_API_TOKEN", "t"}, {"LD_PRELOAD", "/tmp/x.so"}},
                           hetzner.CredentialFields(), {}, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "variable \"LD_PRELOAD\" is no setting of this provider");
  EXPECT_TRUE(checkProvider("hetzner", {{"HETZNER_API_TOKEN", "t"}}, hetzner.CredentialFields(), {}, none));
  // The environment reaches the real integration too.
  const acme::EnvLookup token = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HETZNER_API_TOKEN") return "from-env";
    return std::nullopt;
  };
  EXPECT_TRUE(checkProvider("hetzner", {}, hetzner.CredentialFields(), {}, token));
}

TEST(ValidateCredentialSecretsTest, CredentialForms) {
  const acme::EnvLookup none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const struct {
    std::string_view name, code;
    dnsSecrets secrets;
    std::string want;
  } kCases[] = {
      {.name = "unknown provider", .code = "no-such-provider", .secrets = {{"X", ""}}, .want = "ok"},
      {.name = "code in capitals is unknown", .code = "HETZNER", .want = "ok"},
      {.name = "complete", .code = "hetzner", .secrets = {{"HETZNER_API_TOKEN", "t"}}, .want = "ok"},
      {.name = "token missing", .code = "hetzner", .secrets = {{"HETZNER_API_TOKEN", "  "}},
       .want = "err.dns.add_missing"},
      {.name = "no required names, integration still asked", .code = "rfc2136",
       .secrets = {{"DNSUPDATE_NAMESERVER", "127.0.0.1"}, {"DNSUPDATE_TSIG_KEY", "k"}},
       .want = "err.dns.add_missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = validateCredentialSecrets(c.code, c.secrets, {}, none);
    EXPECT_EQ(Outcome(got), c.want);
    if (!got) {
      EXPECT_EQ(ArgsOf(got.error()).front(), dns::Get(c.code)->Name);
      EXPECT_TRUE(got.error().Message().ends_with(". Add the missing entries, one KEY=value per line"))
          << got.error().Message();
    }
  }
}

TEST(ValidateDNS01Test, ProviderLinkAndCredential) {
  if (std::getenv("HETZNER_API_TOKEN") != nullptr) GTEST_SKIP() << "the environment supplies the provider";
  const std::string token = R"({"HETZNER_API_TOKEN":"t"})";
  const struct {
    std::string_view name;
    std::function<void(CheckServer&, store::Certificate&)> setup;
    std::string want;
    Strings args;
    std::string linked;  // name of the credential linked afterwards
    CheckServerParts parts = {};
  } kCases[] = {
      {.name = "http-01 without provider",
       .setup = [](CheckServer&, store::Certificate& c) { c = {.ChallengeType = "http-01"}; },
       .want = "ok"},
      {.name = "dns-01 without provider",
       .setup = [](CheckServer&, store::Certificate& c) { c.DNSProvider = ""; },
       .want = "err.cert.dns01_provider"},
      {.name = "code differing only in case",
       .setup = [](CheckServer&, store::Certificate& c) { c.DNSProvider = "Hetzner"; },
       .want = "err.dns.unknown_provider",
       .args = {"Hetzner"}},
      {.name = "provider without required names links nothing",
       .setup =
           [](CheckServer& t, store::Certificate& c) {
             c.DNSProvider = "exec";
             t.AddCredential("one", "exec", "{}");
             t.AddCredential("two", "exec", "{}");
           },
       .want = "ok"},
      {.name = "one candidate in capitals is linked",
       .setup = [&](CheckServer& t, store::Certificate&) {
         t.AddCredential("zone", "HETZNER", token);
         t.AddCredential("other", "cloudflare", "{}");
       },
       .want = "ok",
       .linked = "zone"},
      {.name = "two candidates in name order",
       .setup = [&](CheckServer& t, store::Certificate&) {
         t.AddCredential("zeta", "hetzner", token);
         t.AddCredential("alpha", "Hetzner", token);
       },
       .want = "err.cred.several",
       .args = {"Hetzner", "alpha, zeta"}},
      {.name = "a chosen credential is not replaced",
       .setup = [&](CheckServer& t, store::Certificate& c) {
         c.DNSCredentialID = t.AddCredential("chosen", "hetzner", token).ID;
         t.AddCredential("another", "hetzner", token);
       },
       .want = "ok",
       .linked = "chosen"},
      {.name = "deleted credential",
       .setup = [](CheckServer&, store::Certificate& c) { c.DNSCredentialID = "deleted-before-the-save"; },
       .want = "err.cred.gone"},
      {.name = "linked credential lacks the token",
       .setup = [](CheckServer& t, store::Certificate&) {
         t.AddCredential("zone", "hetzner", R"({"HETZNER_API_TOKEN":"  ","HETZNER_TTL":"60"})");
       },
       .want = "err.dns.credential_unusable",
       .linked = "zone"},
      {.name = "no credential and nothing in the environment",
       .setup = [](CheckServer&, store::Certificate&) {},
       .want = "err.dns.no_credential"},
      {.name = "undecryptable credential",
       .setup = [](CheckServer& t, store::Certificate&) {
         t.AddCredential("sealed-elsewhere", "hetzner", "0123456789abcdefghijklmnopqrstuvwxyz", /*raw=*/true);
       },
       .want = "err.cred.decrypt",
       .linked = "sealed-elsewhere"},
      {.name = "credential that is no object of strings",
       .setup = [](CheckServer& t, store::Certificate&) {
         t.AddCredential("odd", "hetzner", R"({"HETZNER_API_TOKEN":5})");
       },
       .want = "err.cred.decode",
       .linked = "odd"},
      {.name = "without cipher the credential reads as empty",
       .setup = [&](CheckServer& t, store::Certificate&) { t.AddCredential("zone", "hetzner", token); },
       .want = "err.dns.credential_unusable",
       .linked = "zone",
       .parts = {.Cipher = false}},
      {.name = "without credential repository the environment decides",
       .setup = [&](CheckServer& t, store::Certificate&) { t.AddCredential("zone", "hetzner", token); },
       .want = "err.dns.no_credential",
       .parts = {.Credentials = false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckServer t(c.parts);
    store::Certificate cert{.CommonName = "a.example", .ChallengeType = "dns-01", .DNSProvider = "hetzner"};
    c.setup(t, cert);
    auto got = t.credentials().validateDNS01(t.ctx(), cert);
    EXPECT_EQ(Outcome(got), c.want) << (got ? "" : got.error().Message());
    if (!got && !c.args.empty()) {
      EXPECT_EQ(ArgsOf(got.error()), c.args);
    }
    std::string linked;
    auto stored = t.creds().List(t.db().ctx());
    ASSERT_TRUE(stored);
    for (const auto& cred : *stored) {
      if (cred.ID == cert.DNSCredentialID) linked = cred.Name;
    }
    EXPECT_EQ(linked, c.linked);
  }
}

TEST(ValidateDNS01Test, MessagesNameTheProvider) {
  if (std::getenv("HETZNER_API_TOKEN") != nullptr) GTEST_SKIP() << "the environment supplies the provider";
  CheckServer t;
  store::Certificate cert{.ChallengeType = "dns-01", .DNSProvider = "hetzner"};
  auto got = t.credentials().validateDNS01(t.ctx(), cert);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Hetzner: missing HETZNER_API_TOKEN. To fix it, add a DNS credential for hetzner under DNS credentials, "
            "or set the variables in the server's environment");

  t.AddCredential("zone", "hetzner", R"({"HETZNER_API_TOKEN":""})");
  got = t.credentials().validateDNS01(t.ctx(), cert);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the DNS credential for Hetzner is not usable: missing HETZNER_API_TOKEN. Edit the credential and add "
            "the missing entries");
}

TEST(CredentialSecretsTest, ReadsBackTheMap) {
  CheckServer t;
  auto cred = t.AddCredential("zone", "hetzner", R"({"HETZNER_API_TOKEN":"t","HETZNER_TTL":"60"})");
  auto got = t.credentials().credentialSecrets(t.ctx(), cred.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (dnsSecrets{{"HETZNER_API_TOKEN", "t"}, {"HETZNER_TTL", "60"}}));
  EXPECT_TRUE(t.credentials().credentialSecrets(t.ctx(), "")->empty());

  auto bad = t.AddCredential("broken", "hetzner", "[\"HETZNER_API_TOKEN\", \"s3cret-value\"]");
  auto refused = t.credentials().credentialSecrets(t.ctx(), bad.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "err.cred.decode");
  EXPECT_EQ(refused.error().Message().find("s3cret-value"), std::string::npos) << "values never show";

  t.db().MustExec("DROP TABLE dns_credentials");
  EXPECT_EQ(Outcome(t.credentials().credentialSecrets(t.ctx(), cred.ID)), "err.cred.read");
}

TEST(CredentialKeysTest, NamesNeverValues) {
  const struct {
    std::string_view name, provider, secrets;
    Strings stored, missing;
  } kCases[] = {
      {.name = "complete, names sorted", .provider = "hetzner",
       .secrets = R"({"HETZNER_TTL":"60","HETZNER_API_TOKEN":"t"})",
       .stored = {"HETZNER_API_TOKEN", "HETZNER_TTL"}},
      {.name = "blank token is missing", .provider = "hetzner",
       .secrets = R"({"HETZNER_API_TOKEN":" ","HETZNER_TTL":"60"})",
       .stored = {"HETZNER_API_TOKEN", "HETZNER_TTL"}, .missing = {"HETZNER_API_TOKEN"}},
      {.name = "absent token is missing", .provider = "hetzner", .secrets = R"({"HETZNER_TTL":"60"})",
       .stored = {"HETZNER_TTL"}, .missing = {"HETZNER_API_TOKEN"}},
      {.name = "refused although nothing is missing", .provider = "hetzner",
       .secrets = R"({"HETZNER_API_TOKEN":"t","LD_PRELOAD":"x"})", .stored = {"HETZNER_API_TOKEN", "LD_PRELOAD"}},
      {.name = "unknown provider", .provider = "no-such-provider", .secrets = R"({"B":"1","A":"2"})",
       .stored = {"A", "B"}},
  };
  if (std::getenv("HETZNER_API_TOKEN") != nullptr) GTEST_SKIP() << "the environment supplies the provider";
  CheckServer t;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::DNSCredential cred{.Name = "c", .Provider = std::string(c.provider),
                              .SecretsEnc = t.cipher().Encrypt(c.secrets).value()};
    credentialKeyList got = t.credentials().credentialKeys(cred);
    EXPECT_EQ(got.Stored, c.stored);
    EXPECT_EQ(got.Missing, c.missing);
  }
  EXPECT_TRUE(t.LogLines().empty());
}

TEST(CredentialKeysTest, UnreadableCredentialsListNothing) {
  CheckServer t;
  const struct {
    std::string_view name;
    std::string sealed, log;
  } kCases[] = {
      {.name = "undecryptable", .sealed = std::string(40, 'x'), .log = "decrypt credential for listing"},
      {.name = "too short", .sealed = "x", .log = "decrypt credential for listing"},
      {.name = "not JSON", .sealed = t.cipher().Encrypt("HETZNER_API_TOKEN=t").value(),
       .log = "decode credential for listing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::DNSCredential cred{.Name = std::string(c.name), .Provider = "hetzner", .SecretsEnc = c.sealed};
    credentialKeyList got = t.credentials().credentialKeys(cred);
    EXPECT_TRUE(got.Stored.empty());
    EXPECT_TRUE(got.Missing.empty());
    auto lines = t.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.log), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(std::string(c.name)), std::string::npos) << "names the credential: " << lines.back();
  }

  CheckServer no_cipher({.Cipher = false});
  store::DNSCredential cred{.Name = "c", .Provider = "hetzner",
                            .SecretsEnc = t.cipher().Encrypt(R"({"A":"1"})").value()};
  credentialKeyList got = no_cipher.credentials().credentialKeys(cred);
  EXPECT_TRUE(got.Stored.empty());
  EXPECT_TRUE(no_cipher.LogLines().empty());
}

}  // namespace
}  // namespace quorvane::web
