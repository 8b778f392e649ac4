// The report's JSON: exact bytes of what is written, what is left out, the
// time form, and how decoding treats unknown keys, nulls and wrong types.

#include "discover/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace quorvane::discover {
namespace {

base::Time At(std::string_view text) { return base::ParseRFC3339(text).value(); }

TEST(ReportJSONTest, AnEmptyScanKeepsAppsAndLeavesOutTheRest) {
  Report r{.ScannedAt = At("2026-01-10T12:00:00Z"), .DurationMS = 1234, .Platform = "linux-amd64"};
  EXPECT_EQ(EncodeReport(r),
            R"({"scanned_at":"2026-01-10T12:00:00Z","duration_ms":1234,"platform":"linux-amd64","apps":[]})");
}

TEST(ReportJSONTest, WritesEveryKeyInOrder) {
  App full{
      .Kind = "nginx",
      .Name = "web",
      .Source = "/etc/nginx/nginx.conf",
      .Hosts = {"a.example.com"},
      .Listen = {"443"},
      .TLS = true,
      .CertFile = "/etc/ssl/a.pem",
      .KeyFile = "/etc/ssl/a.key",
      .Thumbprint = "AB",
      .Cert = Cert{.Subject = "a.example.com",
                   .DNSNames = {"a.example.com"},
                   .Issuer = "R3 (Let's Encrypt)",
                   .NotAfter = At("2026-03-01T00:00:00.5Z"),
                   .Thumbprint = "AB",
                   .SelfSigned = true},
      .Managed = "certbot",
      .ManagedBy = "certbot",
      .ManagedByMsg = i18n::TextOf("msg.scan.caddy_internal"),
      .Container = "c1",
      .RenewedBy = "certbot",
      .RenewalDetail = "/etc/cron.d/certbot",
      .Suggest = Suggestion{.Type = "nginx", .Config = {{"key_path", "/k"}, {"cert_path", "/etc/{name}.pem"}}},
      .Untrusted = true,
      .UntrustedReason = "every user",
      .UntrustedMsg = i18n::TextOf("msg.scan.untrusted.everyone"),
  };
  Report r{.ScannedAt = At("2026-01-10T12:00:00.123456789Z"),
           .DurationMS = 5,
           .Platform = "windows-amd64",
           .Apps = {full, App{.Kind = "tlsport"}},
           .Errors = {"scan nginx: boom", "plain"},
           .ErrorsMsg = {i18n::TextOf("msg.scan.error", "nginx", "boom"), i18n::Text()},
           .TrustChecked = true};
  EXPECT_EQ(EncodeReport(r),
            R"({"scanned_at":"2026-01-10T12:00:00.123456789Z","duration_ms":5,"platform":"windows-amd64","apps":[)"
            R"({"kind":"nginx","name":"web","source":"/etc/nginx/nginx.conf","hosts":["a.example.com"],"listen":["443"],)"
            R"("tls":true,"cert_file":"/etc/ssl/a.pem","key_file":"/etc/ssl/a.key","thumbprint":"AB",)"
            R"j("cert":{"subject":"a.example.com","dns_names":["a.example.com"],"issuer":"R3 (Let's Encrypt)",)j"
            R"("not_after":"2026-03-01T00:00:00.5Z","thumbprint":"AB","self_signed":true},"managed":"certbot",)"
            R"("managed_by":"certbot","managed_by_msg":[{"k":"msg.scan.caddy_internal"}],"container":"c1",)"
            R"("renewed_by":"certbot","renewal_detail":"/etc/cron.d/certbot",)"
            R"("suggest":{"type":"nginx","config":{"cert_path":"/etc/{name}.pem","key_path":"/k"}},)"
            R"("untrusted":true,"untrusted_reason":"every user","untrusted_msg":[{"k":"msg.scan.untrusted.everyone"}]},)"
            R"({"kind":"tlsport","tls":false}],"errors":["scan nginx: boom","plain"],)"
            R"("errors_msg":[[{"k":"msg.scan.error","a":["nginx","boom"]}],[]],"trust_checked":true})");
  auto back = DecodeReport(EncodeReport(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
}

TEST(ReportJSONTest, TimesKeepUpToNineDigitsWithoutTrailingZeros) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"2026-01-10T12:00:00Z", "2026-01-10T12:00:00Z"},
      {"2026-01-10T12:00:00.100Z", "2026-01-10T12:00:00.1Z"},
      {"2026-01-10T12:00:00.000000001Z", "2026-01-10T12:00:00.000000001Z"},
      {"2026-01-10T13:30:00.25+01:30", "2026-01-10T12:00:00.25Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // Before 1677 a time reads as the earliest one: written as its first whole second, never as 2262.
      {"1165-03-01T00:00:00Z", "1677-09-21T00:12:44Z"},
      {"1677-09-21T00:12:43.9Z", "1677-09-21T00:12:44Z"},
      {"9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeReport(std::string(R"({"scanned_at":")") + std::string(c.in) + R"("})");
    ASSERT_TRUE(r) << r.error().Message();
    auto text = EncodeReport(*r);
    EXPECT_EQ(text.substr(0, text.find(",\"duration")), std::string(R"({"scanned_at":")") + std::string(c.out) + "\"");
    EXPECT_EQ(DecodeReport(text).value(), *r) << "a decoded report reads back as itself";
  }
  EXPECT_TRUE(base::IsZero(DecodeReport(R"({"scanned_at":"0001-01-01T00:00:00Z"})")->ScannedAt));
}

// An agent's own upload with a certificate that ended before 1677 stays
// expired through the store's round trip.
TEST(ReportJSONTest, ACertificateFromBefore1677StaysExpired) {
  auto r = DecodeReport(R"({"apps":[{"kind":"nginx","cert":{"not_after":"1165-03-01T00:00:00Z"}}]})");
  ASSERT_TRUE(r) << r.error().Message();
  auto again = DecodeReport(EncodeReport(*r));
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->Apps.size(), 1u);
  ASSERT_TRUE(again->Apps[0].Cert.has_value());
  EXPECT_LT(again->Apps[0].Cert->NotAfter, base::ParseRFC3339("1678-01-01T00:00:00Z").value());
}

TEST(ReportJSONTest, DecodingDropsUnknownKeysAndTrustHintsAndTakesNullAsEmpty) {
  auto r = DecodeReport(R"({"apps":[{"kind":"nginx","tr":{"files":["/x"],"account":"www"},"future":{"a":[1,2]},
    "hosts":null,"cert":null,"suggest":{"type":"nginx","config":null}}],"errors":null,"extra":7})");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Apps.size(), 1u);
  EXPECT_EQ(r->Apps[0].Kind, "nginx");
  EXPECT_TRUE(r->Apps[0].Hosts.empty());
  EXPECT_FALSE(r->Apps[0].Cert);
  ASSERT_TRUE(r->Apps[0].Suggest);
  EXPECT_TRUE(r->Apps[0].Suggest->Config.empty());
  EXPECT_EQ(EncodeReport(*r).find("\"tr\""), std::string::npos);
}

TEST(ReportJSONTest, RefusesWrongTypes) {
  const std::string_view kCases[] = {
      R"([])",
      R"("report")",
      R"({"apps":{}})",
      R"({"apps":[7]})",
      R"({"apps":[{"hosts":"a.example"}]})",
      R"({"apps":[{"hosts":["a",1]}]})",
      R"({"apps":[{"tls":"true"}]})",
      R"({"apps":[{"kind":5}]})",
      R"({"apps":[{"cert":{"not_after":"yesterday"}}]})",
      R"({"apps":[{"cert":[]}]})",
      R"({"apps":[{"suggest":{"config":{"port":443}}}]})",
      R"({"apps":[{"untrusted_msg":"text"}]})",
      R"({"apps":[{"untrusted_msg":[{"k":1}]}]})",
      R"({"duration_ms":1.5})",
      R"({"duration_ms":"5"})",
      R"({"duration_ms":9223372036854775808})",
      R"({"scanned_at":12})",
      R"({"errors_msg":[{"k":"x"}]})",
      R"({"trust_checked":1})",
      R"({"apps":[]} trailing)",
      R"()",
  };
  for (auto text : kCases) {
    SCOPED_TRACE(text);
    auto r = DecodeReport(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("decode report: ")) << r.error().Message();
  }
}

TEST(ReportJSONTest, DecodingAValueKeepsTheFirstAppsAndChecksTheOthers) {
  auto doc = nlohmann::json::parse(
      R"({"apps":[{"kind":"nginx","name":"a"},{"kind":"apache","name":"b"},{"kind":"iis","name":"c"}],"errors":["e"]})");
  auto r = DecodeReportValue(doc, 2);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Apps.size(), 2u);
  EXPECT_EQ(r->Apps[1].Name, "b");
  EXPECT_EQ(r->Errors, std::vector<std::string>{"e"});
  EXPECT_EQ(DecodeReportValue(doc, 5).value(), DecodeReport(doc.dump()).value()) << "as the text decodes";

  doc["apps"].push_back({{"kind", "nginx"}, {"hosts", "not a list"}});
  auto bad = DecodeReportValue(doc, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "decode report: apps[3].hosts: want a list of strings");
}

TEST(ReportJSONTest, KeepsNULAndReplacesInvalidUTF8) {
  auto r = DecodeReport("{\"apps\":[{\"kind\":\"nginx\",\"name\":\"a\\u0000b\",\"source\":\"/etc/\xff\"}]}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Apps[0].Name, std::string_view("a\0b", 3));
  EXPECT_EQ(r->Apps[0].Source, "/etc/\uFFFD");
  Report bad{.Apps = {App{.Kind = "nginx", .Name = "\xc3\x28"}}};
  EXPECT_NE(EncodeReport(bad).find("\"name\":\"\uFFFD(\""), std::string::npos) << EncodeReport(bad);
}

}  // namespace
}  // namespace quorvane::discover
