// Certificate requests: the JSON and form readings, the conversion and its
// order of refusals, challenge, name and CA helpers, and the HTTP-01 check
// on real folders.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "base/file.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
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


// Decodes body as a certificate request the way the API does.
Result<void> DecodeRequest(std::string_view body, certificateRequest& req) {
  Result<void> got = Error("not run");
  httpd::TestExchange ex({.Method = "POST", .Target = "/api/v1/certificates", .Body = std::string(body)});
  ex.Serve([&](httpd::Request& r, httpd::Response& w) {
    got = decodeJSON(w, r, req.jsonMembers());
    w.WriteHeader(204);
  });
  return got;
}

TEST(CertificateRequestTest, DecodesEveryKeyOfTheJSONForm) {
  certificateRequest req;
  ASSERT_TRUE(DecodeRequest(R"({"common_name":"a.example","sans":["b.example"],"wildcard":true,"key_type":"ec384",
    "challenge":"dns","ca":"prod","account_email":"ops@example","dns_provider":"hetzner","dns_credential_id":"c1",
    "http_iface":"127.0.0.1","http_port":"8080","http_webroot":"/srv","http_agent_id":"ag","tls_iface":"::1",
    "tls_port":"8443","renew_before_days":20,"eab_kid":"kid","eab_hmac":"hmac","project_id":"p1",
    "dns_from_project":true})",
                            req));
  EXPECT_EQ(req.CommonName, "a.example");
  EXPECT_EQ(req.SANs, Strings{"b.example"});
  EXPECT_TRUE(req.Wildcard);
  EXPECT_EQ(req.KeyType, "ec384");
  EXPECT_EQ(req.Challenge, "dns");
  EXPECT_EQ(req.CA, "prod");
  EXPECT_EQ(req.AccountEmail, "ops@example");
  EXPECT_EQ(req.DNSProvider, "hetzner");
  EXPECT_EQ(req.DNSCredentialID, "c1");
  EXPECT_EQ(req.HTTPIface, "127.0.0.1");
  EXPECT_EQ(req.HTTPPort, "8080");
  EXPECT_EQ(req.HTTPWebroot, "/srv");
  EXPECT_EQ(req.HTTPAgentID, "ag");
  EXPECT_EQ(req.TLSIface, "::1");
  EXPECT_EQ(req.TLSPort, "8443");
  EXPECT_EQ(req.RenewBeforeDays, 20);
  EXPECT_EQ(req.EABKID, "kid");
  EXPECT_EQ(req.EABHMAC.View(), "hmac");
  EXPECT_EQ(req.ProjectID, "p1");
  EXPECT_TRUE(req.DNSFromProject);
}

TEST(CertificateRequestTest, RefusesWrongTypesAndUnknownKeys) {
  const struct {
    std::string_view name, body, error_part;
  } kCases[] = {
      {.name = "fractional lead time", .body = R"({"renew_before_days":30.5})", .error_part = "renew_before_days"},
      {.name = "lead time as text", .body = R"({"renew_before_days":"30"})", .error_part = "renew_before_days"},
      {.name = "lead time beyond the integer", .body = R"({"renew_before_days":9223372036854775808})",
       .error_part = "renew_before_days"},
      {.name = "lead time far beyond", .body = R"({"renew_before_days":1e400})", .error_part = ""},
      {.name = "port as a number", .body = R"({"http_port":8080})", .error_part = "http_port"},
      {.name = "names as text", .body = R"({"sans":"a.example"})", .error_part = "sans"},
      {.name = "a name that is a number", .body = R"({"sans":["a.example",5]})", .error_part = "sans"},
      {.name = "flag as text", .body = R"({"wildcard":"true"})", .error_part = "wildcard"},
      {.name = "flag as a number", .body = R"({"dns_from_project":1})", .error_part = "dns_from_project"},
      {.name = "secret as a number", .body = R"({"eab_hmac":7})", .error_part = "eab_hmac"},
      {.name = "null text", .body = R"({"common_name":null})", .error_part = "common_name"},
      {.name = "unknown key", .body = R"({"common_name":"a","domain":"b"})", .error_part = "unknown member \"domain\""},
      {.name = "key in another case", .body = R"({"Common_Name":"a"})", .error_part = "unknown member"},
      {.name = "invalid UTF-8", .body = "{\"common_name\":\"\xc3\x28\"}", .error_part = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    certificateRequest req;
    auto got = DecodeRequest(c.body, req);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error_part), std::string::npos) << got.error().Message();
  }
}

TEST(CertificateRequestTest, NullNamesMeanNone) {
  certificateRequest req;
  req.SANs = {"left.example"};
  ASSERT_TRUE(DecodeRequest(R"({"sans":null})", req));
  EXPECT_TRUE(req.SANs.empty());
}

TEST(CertificateRequestTest, FormFillsTheFormFieldsOnly) {
  httpd::Values form;
  form.Set("common_name", "a.example");
  form.Set("sans", " b.example, ,c.example ,");
  form.Set("wildcard", "0");
  form.Set("key_type", "rsa2048");
  form.Set("ca", "zerossl");
  form.Set("account_email", "ops@example");
  form.Set("dns_provider", "hetzner");
  form.Set("dns_credential_id", "new");
  form.Set("eab_kid", "kid");
  form.Set("eab_hmac", "hmac");
  form.Set("challenge", "http-01-webroot");
  form.Set("http_webroot", "/srv");
  form.Set("http_port", "8080");
  form.Set("renew_before_days", "10");
  form.Set("project_id", "p1");
  certificateRequest req = formCertificateRequest(form);
  EXPECT_EQ(req.CommonName, "a.example");
  EXPECT_EQ(req.SANs, (Strings{"b.example", "c.example"}));
  EXPECT_TRUE(req.Wildcard) << "any value turns the box on";
  EXPECT_EQ(req.KeyType, "rsa2048");
  EXPECT_EQ(req.CA, "zerossl");
  EXPECT_EQ(req.AccountEmail, "ops@example");
  EXPECT_EQ(req.DNSProvider, "hetzner");
  EXPECT_EQ(req.DNSCredentialID, "new");
  EXPECT_EQ(req.EABKID, "kid");
  EXPECT_EQ(req.EABHMAC.View(), "hmac");
  // Left to setFormChallenge and formProject; the form has no listener or lead-time fields.
  EXPECT_EQ(req.Challenge, "");
  EXPECT_EQ(req.HTTPWebroot, "");
  EXPECT_EQ(req.HTTPPort, "");
  EXPECT_EQ(req.RenewBeforeDays, 0);
  EXPECT_EQ(req.ProjectID, "");
  EXPECT_FALSE(formCertificateRequest(httpd::Values{}).Wildcard);
}

TEST(ToCertificateTest, RefusesInTheOrderOfItsChecks) {
  // Every field wrong; each row mends one more field and meets the next check.
  certificateRequest req;
  req.CommonName = " \t ";
  req.AccountEmail = "  ";
  req.Challenge = "http-01-webroot";
  req.Wildcard = true;
  req.HTTPAgentID = " agent-1 ";
  req.HTTPWebroot = "";
  req.KeyType = "RSA3072";
  req.RenewBeforeDays = -5;
  req.SANs = {"a.example,b.example"};
  const struct {
    std::string_view name;
    std::function<void(certificateRequest&)> mend;
    std::string want;
    Strings args;
  } kRows[] = {
      {.name = "all wrong", .mend = [](certificateRequest&) {}, .want = "err.cert.common_name"},
      {.name = "common name", .mend = [](certificateRequest& r) { r.CommonName = " Shop.Example.COM "; },
       .want = "err.cert.account_email"},
      {.name = "account e-mail", .mend = [](certificateRequest& r) { r.AccountEmail = "ops@example.com"; },
       .want = "err.cert.challenge_unknown"},
      {.name = "challenge", .mend = [](certificateRequest& r) { r.Challenge = " HTTP "; },
       .want = "err.cert.wildcard_dns"},
      {.name = "wildcard", .mend = [](certificateRequest& r) { r.Wildcard = false; },
       .want = "err.cert.webroot_required"},
      {.name = "web root", .mend = [](certificateRequest& r) { r.HTTPWebroot = std::string("/srv/\0www", 9); },
       .want = "err.cert.webroot_char"},
      {.name = "web root character", .mend = [](certificateRequest& r) { r.HTTPWebroot = " /srv/www "; },
       .want = "err.cert.key_type", .args = {"RSA3072"}},
      {.name = "key type", .mend = [](certificateRequest& r) { r.KeyType = "RSA2048"; },
       .want = "err.cert.renew_before_days", .args = {"3650"}},
      {.name = "lead time", .mend = [](certificateRequest& r) { r.RenewBeforeDays = 10; },
       .want = "err.cert.name_comma", .args = {"a.example,b.example"}},
      {.name = "names", .mend = [](certificateRequest& r) { r.SANs = {"a.example", "b.example"}; }, .want = "ok"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    row.mend(req);
    auto got = req.toCertificate();
    EXPECT_EQ(Outcome(got), row.want);
    if (!got && !row.args.empty()) {
      EXPECT_EQ(ArgsOf(got.error()), row.args);
    }
    if (got) {
      EXPECT_EQ(got->CommonName, "Shop.Example.COM");
      EXPECT_EQ(got->ChallengeType, "http-01");
      EXPECT_EQ(got->KeyType, "rsa2048");
      EXPECT_EQ(got->HTTPWebroot, "/srv/www");
      EXPECT_EQ(got->HTTPAgentID, "agent-1");
    }
  }
}

// A lead below 0 renews after the expiry; a comma inside a name reads back
// from the store as two names.
TEST(ToCertificateTest, LeadTimeAndNameBounds) {
  const struct {
    std::string_view name;
    std::int64_t lead = 0;
    std::string common_name = "shop.example";
    Strings sans;
    bool wildcard = false;
    std::string want;
  } kCases[] = {
      {.name = "no lead: the store's default", .lead = 0, .want = "ok"},
      {.name = "longest lead", .lead = kMaxRenewBeforeDays, .want = "ok"},
      {.name = "negative lead", .lead = -5, .want = "err.cert.renew_before_days"},
      {.name = "lead a day too long", .lead = kMaxRenewBeforeDays + 1, .want = "err.cert.renew_before_days"},
      {.name = "smallest integer", .lead = std::numeric_limits<std::int64_t>::min(),
       .want = "err.cert.renew_before_days"},
      {.name = "largest integer", .lead = std::numeric_limits<std::int64_t>::max(),
       .want = "err.cert.renew_before_days"},
      {.name = "two names in one", .sans = {"a.example.test,b.example.test"}, .want = "err.cert.name_comma"},
      {.name = "common name and a repeat in one",
       .sans = {"b.example.test,WWW.example.test,b.example.test"},
       .want = "err.cert.name_comma"},
      {.name = "comma in the common name", .common_name = "a.example,b.example", .want = "err.cert.name_comma"},
      {.name = "comma in a wildcard's base", .common_name = "*.a.example,b.example", .wildcard = true,
       .want = "err.cert.name_comma"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    certificateRequest req;
    req.CommonName = c.common_name;
    req.SANs = c.sans;
    req.Wildcard = c.wildcard;
    req.AccountEmail = "ops@example.com";
    req.Challenge = c.wildcard ? "dns" : "http";
    req.DNSProvider = "hetzner";
    req.RenewBeforeDays = c.lead;
    auto got = req.toCertificate();
    EXPECT_EQ(Outcome(got), c.want);
    if (got) {
      EXPECT_EQ(got->RenewBeforeDays, c.lead);
    }
  }
}

TEST(ToCertificateTest, BuildsTheCertificateFromTheRequest) {
  certificateRequest req;
  req.CommonName = " Example.COM ";
  req.SANs = {"WWW.example.com", "example.com.", " api.example.com ", "EXAMPLE.com"};
  req.Challenge = "alpn";
  req.CA = " Prod ";
  req.AccountEmail = " ops@example.com ";
  req.DNSProvider = " hetzner ";
  req.DNSCredentialID = " c1 ";
  req.HTTPIface = " 0.0.0.0 ";
  req.HTTPPort = " 80 ";
  req.HTTPWebroot = "/srv/www";
  req.HTTPAgentID = "agent-1";
  req.TLSIface = " 127.0.0.1 ";
  req.TLSPort = " 8443 ";
  req.RenewBeforeDays = 21;
  req.EABKID = " kid ";
  req.EABHMAC = base::Secret(std::string(" hmac "));
  req.ProjectID = "p1";
  req.DNSFromProject = true;
  auto got = req.toCertificate();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CommonName, "Example.COM");
  EXPECT_EQ(got->SANs, (Strings{"www.example.com", "api.example.com"}));
  EXPECT_EQ(got->KeyType, "ec256");
  EXPECT_EQ(got->ChallengeType, "tls-alpn-01");
  EXPECT_EQ(got->CADirURL, acme::kLetsEncryptProduction);
  EXPECT_EQ(got->AccountEmail, "ops@example.com");
  EXPECT_EQ(got->DNSProvider, "hetzner");
  EXPECT_EQ(got->DNSCredentialID, "c1");
  EXPECT_EQ(got->HTTPIface, "0.0.0.0");
  EXPECT_EQ(got->HTTPPort, "80");
  EXPECT_EQ(got->HTTPWebroot, "") << "web root and agent belong to http-01 only";
  EXPECT_EQ(got->HTTPAgentID, "");
  EXPECT_EQ(got->TLSIface, "127.0.0.1");
  EXPECT_EQ(got->TLSPort, "8443");
  EXPECT_EQ(got->RenewBeforeDays, 21);
  EXPECT_EQ(got->EABKID, "kid");
  EXPECT_EQ(got->EABHMAC, "hmac");
  // Left to the caller and the store.
  EXPECT_EQ(got->ID, "");
  EXPECT_EQ(got->Status, "");
  EXPECT_EQ(got->Source, "");
  EXPECT_EQ(got->ProjectID, "");
  EXPECT_FALSE(got->DNSFromProject);
  EXPECT_TRUE(base::IsZero(got->CreatedAt));
  EXPECT_EQ(req.CommonName, " Example.COM ") << "the request itself stays as sent";
}

TEST(ToCertificateTest, ChecksBelongingToOneChallenge) {
  const struct {
    std::string_view name;
    certificateRequest req;
    std::string want;
    std::string webroot;
  } kCases[] = {
      {.name = "dns-01 without provider",
       .req = {.CommonName = "a.example", .Challenge = "dns", .AccountEmail = "o@e", .DNSProvider = "  "},
       .want = "err.cert.dns_provider"},
      {.name = "web root dropped for dns-01",
       .req = {.CommonName = "a.example",
               .Challenge = "dns-01",
               .AccountEmail = "o@e",
               .DNSProvider = "hetzner",
               .HTTPWebroot = std::string("/a\0b", 4),
               .HTTPAgentID = "x"},
       .want = "ok"},
      {.name = "agent without web root for http-01",
       .req = {.CommonName = "a.example", .Challenge = "http-01", .AccountEmail = "o@e", .HTTPAgentID = "x"},
       .want = "err.cert.webroot_required"},
      {.name = "server web root for http-01",
       .req = {.CommonName = "a.example", .Challenge = "http-01", .AccountEmail = "o@e", .HTTPWebroot = "/srv"},
       .want = "ok",
       .webroot = "/srv"},
      {.name = "control characters pass the conversion",
       .req = {.CommonName = "a.example",
               .Challenge = "http-01",
               .AccountEmail = "o@e",
               .HTTPWebroot = "/srv/\x01\x7f"},
       .want = "ok",
       .webroot = "/srv/\x01\x7f"},
      {.name = "unknown key type named as sent",
       .req = {.CommonName = "a.example", .KeyType = " Ed25519 ", .Challenge = "http", .AccountEmail = "o@e"},
       .want = "err.cert.key_type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.req.toCertificate();
    EXPECT_EQ(Outcome(got), c.want);
    if (got) {
      EXPECT_EQ(got->HTTPWebroot, c.webroot);
    }
    if (c.want == "err.cert.key_type" && !got) {
      EXPECT_EQ(ArgsOf(got.error()), Strings{" Ed25519 "});
    }
  }
}

TEST(ToCertificateTest, WildcardRewrite) {
  const struct {
    std::string_view name;
    std::string common_name;
    bool wildcard = false;
    std::string challenge = "dns";
    Strings sans;
    std::string want_cn;
    Strings want_sans;
  } kCases[] = {
      {.name = "www name",
       .common_name = "www.example.com",
       .wildcard = true,
       .sans = {"shop.example.com", "a.b.example.com", "other.example"},
       .want_cn = "*.example.com",
       .want_sans = {"example.com", "a.b.example.com", "other.example"}},
      {.name = "already a wildcard", .common_name = "*.example.com", .wildcard = true, .want_cn = "*.example.com",
       .want_sans = {"example.com"}},
      {.name = "one prefix of each only",
       .common_name = "*.www.www.example.com",
       .wildcard = true,
       .want_cn = "*.www.example.com",
       .want_sans = {"www.example.com"}},
      {.name = "a star name without the flag", .common_name = "*.example.com", .challenge = "http-01",
       .want_cn = "*.example.com", .want_sans = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    certificateRequest req{.CommonName = c.common_name,
                           .SANs = c.sans,
                           .Wildcard = c.wildcard,
                           .Challenge = c.challenge,
                           .AccountEmail = "o@e",
                           .DNSProvider = "hetzner"};
    auto got = req.toCertificate();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->CommonName, c.want_cn);
    EXPECT_EQ(got->SANs, c.want_sans);
  }
  certificateRequest http{.CommonName = "www.example.com", .Wildcard = true, .Challenge = "http-01",
                          .AccountEmail = "o@e"};
  EXPECT_EQ(Outcome(http.toCertificate()), "err.cert.wildcard_dns");
}

TEST(ToCertificateTest, HostileSizesEndQuickly) {
  Strings many;
  many.reserve(10000);
  for (int i = 0; i < 10000; ++i) many.push_back("host-" + std::to_string(i % 5000) + ".example.com");
  many.push_back("*.example.com");
  certificateRequest req{.CommonName = "Shop.Example.com", .SANs = many, .Challenge = "dns",
                         .AccountEmail = "o@e", .DNSProvider = "hetzner"};
  auto got = req.toCertificate();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CommonName, "Shop.Example.com");
  // Every host name sits one level under the wildcard and goes.
  EXPECT_EQ(got->SANs, Strings{"*.example.com"});

  // Names no CA would take are refused here, each with its reason, before
  // anything is stored: a megabyte of letters, and bytes a form can carry.
  const struct {
    std::string_view name;
    std::string common_name;
    Strings sans;
    std::string want;
    const Sentinel* field;
  } kRefused[] = {
      {"a megabyte", std::string(1 << 20, 'A'), {}, "err.name.too_long", &ErrCommonNameField},
      {"invalid UTF-8 and NUL", std::string("\xff\xfe.Example\0x", 12), {}, "err.name.char", &ErrCommonNameField},
      {"invalid UTF-8 in a name", "example.com", {"\xc3\x28.EXAMPLE"}, "err.name.char", &ErrSANsField},
      {"NUL in a name", "example.com", {std::string("a\0b", 3)}, "err.name.char", &ErrSANsField},
      {"controls in a name", "example.com", {"\x01\x7f"}, "err.name.char", &ErrSANsField},
      {"words", "not a domain!", {}, "err.name.char", &ErrCommonNameField},
      {"underscore", "example.com", {"_dmarc.example.com"}, "err.name.char", &ErrSANsField},
      {"two wildcards", "*.*.example", {}, "err.name.wildcard", &ErrCommonNameField},
      {"name of 300", "example.com", {std::string(300, 'a')}, "err.name.too_long", &ErrSANsField},
      {"mixed scripts", "p\u0430ypal.example", {}, "err.name.mixed_scripts", &ErrCommonNameField},
      {"comma in the common name", "a,b.example", {}, "err.cert.name_comma", &ErrCommonNameField},
      {"no common name", "  ", {"www.example.com"}, "err.cert.common_name", &ErrCommonNameField},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    certificateRequest odd{.CommonName = c.common_name, .SANs = c.sans, .Challenge = "http", .AccountEmail = "o@e"};
    auto refused = odd.toCertificate();
    EXPECT_EQ(Outcome(refused), c.want);
    // The form shows the refusal at the field it names.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(*c.field));
    EXPECT_FALSE(refused.error().Is(c.field == &ErrSANsField ? ErrCommonNameField : ErrSANsField));
  }

  // An internationalised name is stored in the ASCII form the CA takes.
  certificateRequest idn{.CommonName = "Bücher.example", .SANs = {"www.bücher.example"}, .Challenge = "http",
                         .AccountEmail = "o@e"};
  got = idn.toCertificate();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CommonName, "xn--bcher-kva.example");
  EXPECT_EQ(got->SANs, Strings{"www.xn--bcher-kva.example"});
}

TEST(ParseChallengeTest, NamesAndAliases) {
  const struct {
    std::string_view name, input, want;
  } kCases[] = {
      {.name = "empty", .input = "  ", .want = "err.cert.challenge_required"},
      {.name = "http in capitals with blanks", .input = "  HTTP \t", .want = "http-01"},
      {.name = "http-01", .input = "http-01", .want = "http-01"},
      {.name = "dns", .input = "Dns", .want = "dns-01"},
      {.name = "dns-01", .input = "DNS-01", .want = "dns-01"},
      {.name = "alpn in capitals", .input = "ALPN", .want = "tls-alpn-01"},
      {.name = "tls-alpn", .input = "tls-alpn", .want = "tls-alpn-01"},
      {.name = "tls-alpn-01", .input = "tls-alpn-01", .want = "tls-alpn-01"},
      {.name = "form-only web root choice", .input = "http-01-webroot", .want = "err.cert.challenge_unknown"},
      {.name = "form-only agent choice", .input = "http-01-agent", .want = "err.cert.challenge_unknown"},
      {.name = "NUL inside", .input = std::string_view("dns\0-01", 7), .want = "err.cert.challenge_unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseChallenge(c.input);
    EXPECT_EQ(got ? *got : KeyOf(got.error()), c.want);
  }
}

TEST(SetFormChallengeTest, FormChoices) {
  const struct {
    std::string_view name, choice, webroot, agent;
    std::string want, challenge, want_webroot, want_agent;
  } kCases[] = {
      {.name = "agent", .choice = "http-01-agent", .webroot = "C:\\inetpub", .agent = "a1", .want = "ok",
       .challenge = "http-01", .want_webroot = "C:\\inetpub", .want_agent = "a1"},
      {.name = "agent missing", .choice = "http-01-agent", .webroot = "/srv", .agent = "  ",
       .want = "err.cert.webroot_agent", .challenge = "http-01", .want_webroot = "/srv", .want_agent = "  "},
      {.name = "agent without web root", .choice = "http-01-agent", .agent = "a1",
       .want = "err.cert.webroot_agent_path", .challenge = "http-01", .want_agent = "a1"},
      {.name = "server web root", .choice = "http-01-webroot", .webroot = "/srv", .agent = "a1", .want = "ok",
       .challenge = "http-01", .want_webroot = "/srv"},
      {.name = "server web root missing", .choice = "http-01-webroot", .agent = "a1",
       .want = "err.cert.webroot_server", .challenge = "http-01"},
      {.name = "own listener", .choice = "http-01", .webroot = "/srv", .agent = "a1", .want = "ok",
       .challenge = "http-01"},
      {.name = "other choice unchanged", .choice = "dns-01", .webroot = "/srv", .want = "ok", .challenge = "dns-01"},
      {.name = "choice compared exactly", .choice = "HTTP-01-AGENT", .agent = "a1", .want = "ok",
       .challenge = "HTTP-01-AGENT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    certificateRequest req{.HTTPWebroot = "old", .HTTPAgentID = "old"};
    EXPECT_EQ(Outcome(req.setFormChallenge(c.choice, c.webroot, c.agent)), c.want);
    EXPECT_EQ(req.Challenge, c.challenge);
    EXPECT_EQ(req.HTTPWebroot, c.want_webroot);
    EXPECT_EQ(req.HTTPAgentID, c.want_agent);
  }
}

TEST(AlternativeNamesTest, SplitNormaliseAndClean) {
  EXPECT_EQ(splitCSV(" a.example ,, b.example,\t,c.example "), (Strings{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(splitCSV(""), Strings{});
  EXPECT_EQ(normalizeSANs({" a ", "", "\t", "b"}), (Strings{"a", "b"}));
  const struct {
    std::string_view name, common_name;
    Strings names, want;
  } kCases[] = {
      {.name = "common name in another case", .common_name = "Example.COM", .names = {"EXAMPLE.com", "www.example.com"},
       .want = {"www.example.com"}},
      {.name = "trailing dot", .common_name = "example.com", .names = {"example.com.", "api.example.com."},
       .want = {"api.example.com"}},
      {.name = "common name with a trailing dot", .common_name = "example.com.", .names = {"example.com"},
       .want = {}},
      {.name = "repeats and blanks", .common_name = "a.example", .names = {" b.example ", "", "B.example", "c.example"},
       .want = {"b.example", "c.example"}},
      {.name = "under a wildcard", .common_name = "*.example.com", .names = {"x.example.com", "example.com"},
       .want = {"example.com"}},
      {.name = "no names", .common_name = "a.example", .names = {}, .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanSANs(c.common_name, c.names), c.want);
  }
}

TEST(CADirectoryTest, ChoicesAliasesAndCustomURLs) {
  const struct {
    std::string_view name, field, want;
  } kCases[] = {
      {.name = "empty", .field = "", .want = acme::kLetsEncryptStaging},
      {.name = "staging", .field = "staging", .want = acme::kLetsEncryptStaging},
      {.name = "stage", .field = "Stage", .want = acme::kLetsEncryptStaging},
      {.name = "test", .field = "TEST", .want = acme::kLetsEncryptStaging},
      {.name = "prod in capitals with blanks", .field = "  PROD ", .want = acme::kLetsEncryptProduction},
      {.name = "production", .field = "production", .want = acme::kLetsEncryptProduction},
      {.name = "live", .field = "live", .want = acme::kLetsEncryptProduction},
      {.name = "zerossl", .field = "ZeroSSL", .want = kZeroSSLDirectory},
      {.name = "google", .field = "google", .want = kGoogleDirectory},
      {.name = "buypass is no choice", .field = "buypass", .want = "buypass"},
      {.name = "custom URL kept with its blanks", .field = " https://ca.internal/dir ",
       .want = " https://ca.internal/dir "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveCADir(c.field), c.want);
  }

  const struct {
    std::string_view name, url, choice;
    bool known;
  } kStored[] = {
      {.name = "staging", .url = acme::kLetsEncryptStaging, .choice = "staging", .known = true},
      {.name = "production", .url = acme::kLetsEncryptProduction, .choice = "production", .known = true},
      {.name = "zerossl", .url = kZeroSSLDirectory, .choice = "zerossl", .known = true},
      {.name = "google", .url = kGoogleDirectory, .choice = "google", .known = true},
      {.name = "buypass production", .url = acme::kBuypassProduction, .choice = "production", .known = true},
      {.name = "buypass test", .url = acme::kBuypassTest, .choice = "staging", .known = true},
      {.name = "custom", .url = "https://ca.internal/dir", .choice = "https://ca.internal/dir", .known = false},
      {.name = "custom with spaces", .url = " https://ca.internal/Dir ", .choice = "https://ca.internal/Dir", .known = false},
      {.name = "empty", .url = "", .choice = "staging", .known = false},
  };
  for (const auto& c : kStored) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caChoice(c.url), c.choice);
    EXPECT_EQ(caKnown(c.url), c.known);
  }
}

TEST(CADirectoryTest, KeepCustomCAOnEdit) {
  const std::string custom = " https://ca.internal/dir ";
  const struct {
    std::string_view name;
    std::string stored, form_ca, want;
  } kCases[] = {
      {.name = "custom kept when the form sends it back", .stored = custom, .form_ca = "https://ca.internal/dir",
       .want = custom},
      {.name = "custom replaced by staging chosen", .stored = custom, .form_ca = " Staging ",
       .want = std::string(acme::kLetsEncryptStaging)},
      {.name = "custom replaced by another choice", .stored = custom, .form_ca = "production",
       .want = std::string(acme::kLetsEncryptProduction)},
      {.name = "custom replaced by an alias of staging", .stored = custom, .form_ca = "test",
       .want = std::string(acme::kLetsEncryptStaging)},
      {.name = "buypass moves on save", .stored = std::string(acme::kBuypassProduction), .form_ca = "production",
       .want = std::string(acme::kLetsEncryptProduction)},
      {.name = "known directory follows the form", .stored = std::string(acme::kLetsEncryptProduction),
       .form_ca = "staging", .want = std::string(acme::kLetsEncryptStaging)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::Certificate stored{.CADirURL = c.stored};
    certificateRequest req{.CommonName = "a.example", .Challenge = "http", .CA = c.form_ca, .AccountEmail = "o@e"};
    auto built = req.toCertificate();
    ASSERT_TRUE(built);
    keepCustomCA(stored, *built, req);
    EXPECT_EQ(built->CADirURL, c.want);
  }
}

TEST(PathRulesTest, AbsolutePaths) {
  const struct {
    std::string_view name, path;
    pathOS os;
    bool want;
  } kCases[] = {
      {.name = "unix root", .path = "/srv/www", .os = pathOS::Unix, .want = true},
      {.name = "unix relative", .path = "srv/www", .os = pathOS::Unix, .want = false},
      {.name = "unix dot", .path = "./www", .os = pathOS::Unix, .want = false},
      {.name = "unix drive is relative", .path = "C:\\x", .os = pathOS::Unix, .want = false},
      {.name = "empty", .path = "", .os = pathOS::Unix, .want = false},
      {.name = "drive", .path = "C:\\x", .os = pathOS::Windows, .want = true},
      {.name = "drive forward slash", .path = "d:/inetpub", .os = pathOS::Windows, .want = true},
      {.name = "UNC", .path = "\\\\srv\\share\\x", .os = pathOS::Windows, .want = true},
      {.name = "UNC share only", .path = "\\\\srv\\share", .os = pathOS::Windows, .want = true},
      {.name = "UNC without share", .path = "\\\\srv", .os = pathOS::Windows, .want = false},
      {.name = "root of the current drive", .path = "\\x", .os = pathOS::Windows, .want = false},
      {.name = "drive relative", .path = "C:x", .os = pathOS::Windows, .want = false},
      {.name = "bare drive", .path = "C:", .os = pathOS::Windows, .want = false},
      {.name = "relative", .path = "x", .os = pathOS::Windows, .want = false},
      {.name = "unix root on windows", .path = "/srv", .os = pathOS::Windows, .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAbsPath(c.path, c.os), c.want);
  }
}

TEST(ValidateHTTP01Test, ServerWebRootOnRealFolders) {
  CheckServer t;
  auto dir = base::TempDir::Make("webroot").value();
  std::filesystem::create_directory(dir.Path() / "www");
  std::ofstream(dir.Path() / "file.txt") << "x";
  const std::string www = (dir.Path() / "www").string();
  const std::string file = (dir.Path() / "file.txt").string();
  const std::string missing = (dir.Path() / "missing").string();
  const struct {
    std::string_view name;
    std::string webroot, want;
    Strings args;
  } kCases[] = {
      {.name = "folder", .webroot = www, .want = "ok"},
      {.name = "none", .webroot = "", .want = "ok"},
      {.name = "relative", .webroot = "www", .want = "err.cert.webroot_absolute", .args = {"www"}},
      {.name = "windows path on this server", .webroot = "C:\\inetpub", .want = "err.cert.webroot_absolute",
       .args = {"C:\\inetpub"}},
      {.name = "a file", .webroot = file, .want = "err.cert.webroot_not_dir", .args = {file}},
      {.name = "missing", .webroot = missing, .want = "err.cert.webroot_unusable"},
      {.name = "under a file", .webroot = file + "/x", .want = "err.cert.webroot_unusable"},
      {.name = "NUL cuts no path short", .webroot = www + std::string("\0/x", 3), .want = "err.cert.webroot_char"},
      {.name = "control characters", .webroot = www + "/\x01\x7f", .want = "err.cert.webroot_unusable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::Certificate cert{.ChallengeType = "http-01", .HTTPWebroot = c.webroot};
    auto got = t.pages().validateHTTP01(t.ctx(), cert);
    EXPECT_EQ(Outcome(got), c.want);
    if (!got && !c.args.empty()) {
      EXPECT_EQ(ArgsOf(got.error()), c.args);
    }
  }
  store::Certificate gone{.HTTPWebroot = missing};
  auto got = t.pages().validateHTTP01(t.ctx(), gone);
  ASSERT_FALSE(got);
  EXPECT_EQ(i18n::ErrorIn("en", got.error()),
            "web root " + missing + " is not usable on the server: stat " + missing + ": No such file or directory");
}

TEST(ValidateHTTP01Test, AgentPlacesTheFiles) {
  CheckServer t;
  auto old_agent = t.AddAgent({.Name = "web", .Hostname = "srv1.example", .Capabilities = {"deploy"}});
  auto new_agent = t.AddAgent({.Hostname = "srv2.example", .Capabilities = {"deploy", "http01-webroot"}});
  const struct {
    std::string_view name;
    std::string agent, want;
    Strings args;
  } kCases[] = {
      {.name = "capable agent", .agent = new_agent.ID, .want = "ok"},
      {.name = "unknown agent", .agent = "no-such-agent", .want = "err.agent_unknown", .args = {"no-such-agent"}},
      {.name = "agent without the capability by display name", .agent = old_agent.ID,
       .want = "err.cert.agent_no_http01", .args = {"Agent 001 (web)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The web root lies on the agent's host and is not looked at here.
    store::Certificate cert{.ChallengeType = "http-01", .HTTPWebroot = "relative\\on\\agent", .HTTPAgentID = c.agent};
    auto got = t.pages().validateHTTP01(t.ctx(), cert);
    EXPECT_EQ(Outcome(got), c.want);
    if (!got) {
      EXPECT_EQ(ArgsOf(got.error()), c.args);
    }
  }

  for (CheckServerParts parts : {CheckServerParts{.Broker = false}, CheckServerParts{.Agents = false}}) {
    CheckServer off(parts);
    store::Certificate cert{.HTTPWebroot = "/srv", .HTTPAgentID = "any"};
    EXPECT_EQ(Outcome(off.pages().validateHTTP01(off.ctx(), cert)), "err.cert.http_agents_off");
  }
}

TEST(ValidateHTTP01Test, StoreFailureLoadingTheAgent) {
  CheckServer t;
  t.db().MustExec("DROP TABLE agents");
  store::Certificate cert{.HTTPWebroot = "/srv", .HTTPAgentID = "a1"};
  auto got = t.pages().validateHTTP01(t.ctx(), cert);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.load_agent");
  EXPECT_EQ(i18n::ErrorIn("en", got.error()).rfind("load agent: ", 0), 0u) << i18n::ErrorIn("en", got.error());
}

}  // namespace
}  // namespace quorvane::web
