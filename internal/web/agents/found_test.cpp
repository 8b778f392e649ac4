// The name and coverage rules as tables, and the certificate index checked
// against the plain scan on random certificate lists.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "web/agents/agentapps_internal.h"

namespace quorvane::web {
namespace {

using Strings = std::vector<std::string>;

store::Certificate Cert(std::string id, std::string cn, Strings sans = {}) {
  return {.ID = std::move(id), .CommonName = std::move(cn), .SANs = std::move(sans)};
}

TEST(NameRulesTest, DNSName) {
  const struct {
    std::string_view s;
    bool want;
  } kCases[] = {
      {"example.com", true},
      {"*.example.com", true},
      {"a.b.example.com", true},
      {"xn--mnchen-3ya.de", true},
      {"münchen.de", true},
      {"1.2.3.4.example", true},
      {"localhost", false},
      {"1.2.3.4", false},
      {"*.*.example.com", false},
      {"a*.example.com", false},
      {".example.com", false},
      {"*.", false},
      {"a b.example.com", false},
      {"", false},
      {"[::1]", false},
      {"a:443.example.com", false},
      {"a/b.example.com", false},
      {"a+b.example.com", false},
      {"a?b.example.com", false},
      {"a|b.example.com", false},
      {"a\\b.example.com", false},
      {"a~b.example.com", false},
      {"a^b.example.com", false},
      {"a$b.example.com", false},
      {"a(b).example.com", false},
      {"a{b}.example.com", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(dnsName(c.s), c.want) << c.s;
}

TEST(NameRulesTest, PublicName) {
  const struct {
    std::string_view s;
    bool want;
  } kCases[] = {
      {"example.com", true},
      {"www.example.com", true},
      {"*.example.com", true},
      {"example.com.", true},
      {"WWW.Example.DE.", true},
      {"shop.co.uk", true},
      {"nas.lan", false},
      {"srv.corp", false},
      {"router.home", false},
      {"printer.local", false},
      {"a.internal", false},
      {"a.intra", false},
      {"a.intranet", false},
      {"a.localdomain", false},
      {"a.test", false},
      {"a.invalid", false},
      {"a.example", false},
      {"a.localhost", false},
      {"srv.LAN.", false},
      {"home.example.com", true},
      {"localhost", false},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
      {"", false},
      {"*.", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(publicName(c.s), c.want) << c.s;
}

TEST(NameRulesTest, CertNames) {
  discover::Cert public_cert{.DNSNames = {"B.example.com", "b.example.com", "x.lan"}};
  discover::Cert self_signed{.DNSNames = {"c.example.com"}, .SelfSigned = true};
  const struct {
    std::string_view name;
    discover::App app;
    Strings want;
  } kCases[] = {
      {"capitals and a trailing dot, internal dropped", {.Hosts = {" WWW.Example.COM. ", "nas.local"}}, {"www.example.com"}},
      {"only internal names stay", {.Hosts = {"nas.local", "NAS.local."}}, {"nas.local"}},
      {"no DNS names", {.Hosts = {"localhost", "10.0.0.1", "a b.example.com"}}, {}},
      {"certificate names without hosts", {.Cert = public_cert}, {"b.example.com"}},
      {"hosts win over the certificate", {.Hosts = {"x.lan"}, .Cert = public_cert}, {"x.lan"}},
      {"self-signed without hosts", {.Cert = self_signed}, {}},
      {"nothing at all", {}, {}},
      {"first seen order", {.Hosts = {"b.example.com", "*.example.com", "a.example.com", "b.example.com"}},
       {"b.example.com", "*.example.com", "a.example.com"}},
      {"a leading dot is no name", {.Hosts = {".example.com"}}, {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(certNames(c.app), c.want) << c.name;
  std::vector<std::string> names = {"a"};
  appendNew(names, "a");
  appendNew(names, "A");
  EXPECT_EQ(names, (Strings{"a", "A"}));
}

TEST(CoverageTest, GradesAndUncovered) {
  auto cert = Cert("c1", "Example.COM", {"*.example.com"});
  const struct {
    std::string_view name;
    int want;
  } kCases[] = {
      {"EXAMPLE.COM.", 2}, {"example.com", 2},      {"www.example.com", 1}, {"WWW.example.com.", 1},
      {"a.b.example.com", 0}, {"", 0},               {".", 0},               {"example.org", 0},
      {"*.example.com", 2},   {"wwwexample.com", 0}, {"*.www.example.com", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(covers(cert, c.name), c.want) << c.name;
  EXPECT_EQ(uncovered(cert, {"a.b.example.com", "www.example.com", "x.org", "x.org"}),
            (Strings{"a.b.example.com", "x.org", "x.org"}));
  EXPECT_EQ(covers(Cert("u", "MÜNCHEN.de"), "münchen.DE"), 2) << "lower case is Unicode-aware";
}

TEST(CoverageTest, BestCertificate) {
  const std::vector<store::Certificate> certs = {
      Cert("both", "a.example.com", {"b.example.com"}),
      Cert("wild", "*.example.com"),
      Cert("tie-a", "c.example.org"),
      Cert("tie-b", "d.example.org", {"c.example.org"}),
  };
  const struct {
    std::string_view name;
    Strings names;
    std::string_view want;  // "" for none
  } kCases[] = {
      {"exact names beat the wildcard (6 to 4)", {"a.example.com", "b.example.com"}, "both"},
      {"wildcard alone", {"z.example.com", "y.example.com"}, "wild"},
      {"equal scores: the first by common name", {"c.example.org"}, "tie-a"},
      {"nothing covered", {"nowhere.net"}, ""},
      {"no names", {}, ""},
      {"exact beats the wildcard on one name", {"a.example.com"}, "both"},
      {"repeats count again", {"z.example.com", "z.example.com", "a.example.com"}, "wild"},
  };
  const certIndex index(certs);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* got = bestCertificate(certs, c.names);
    EXPECT_EQ(got ? got->ID : "", c.want);
    const auto* indexed = index.best(c.names);
    EXPECT_EQ(indexed, got);
  }
}

TEST(CoverageTest, TheIndexPicksWhatTheLinearScanPicks) {
  std::mt19937 rng(20260110);
  const std::vector<std::string> labels = {"a", "b", "WWW", "x", "", "*", "mail"};
  const std::vector<std::string> domains = {"example.com", "Example.com", "example.org", "b.example.com", "lan", ""};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto name = [&] {
    std::string n = pick(labels);
    std::string d = pick(domains);
    std::string out = d.empty() ? n : n + "." + d;
    if (rng() % 5 == 0) out += ".";
    return out;
  };
  for (int round = 0; round < 300; round++) {
    std::vector<store::Certificate> certs;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; i++) {
      Strings sans;
      for (unsigned s = rng() % 4; s > 0; s--) sans.push_back(name());
      certs.push_back(Cert("c" + std::to_string(i), name(), sans));
    }
    Strings names;
    for (unsigned n = rng() % 6; n > 0; n--) names.push_back(name());
    const certIndex index(certs);
    ASSERT_EQ(index.best(names), bestCertificate(certs, names)) << "round " << round;
  }
}

TEST(TargetRulesTest, CertFileName) {
  const struct {
    std::string_view cn, want;
  } kCases[] = {
      {"*.Example.COM", "wildcard.example.com"},
      {"www.example.com", "www.example.com"},
      {"", "certificate"},
      {"Mein Zertifikat", "mein_zertifikat"},
      {"münchen.de", "m_nchen.de"},
      {"日本.jp", "__.jp"},
      {"a\xff" "b", "a_b"},
      {"a/b\\c:d", "a_b_c_d"},
      {"x*.y", "x_.y"},
  };
  for (const auto& c : kCases) EXPECT_EQ(certFileName(c.cn), c.want) << c.cn;
}

}  // namespace
}  // namespace quorvane::web
