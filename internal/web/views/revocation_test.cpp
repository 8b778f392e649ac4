#include "web/views/revocation_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using testing::At;
using testing::Lang;
using testing::Render;

User RevokeOperator() { return User{.Username = "olga", .Role = "operator", .CSRF = "tok-9"}; }
User RevokeViewer() { return User{.Username = "vic", .Role = "viewer", .CSRF = "tok-v"}; }

const std::string kLongSerial = "4f3a9c0d2e7b1a8c6d5e4f3a9c0d2e7b";

// Three issuances at 2026-06-01: the current one valid, an earlier one
// revoked for key compromise (already expired), one expired unrevoked.
CertDetail LocalDetail() {
  CertDetail d;
  d.Cert = CertRow{.ID = "c1", .CommonName = "app.corp.example"};
  d.Revocation = CertRevocation{
      .Possible = true,
      .CAName = "Example TLS CA",
      .Serial = kLongSerial,
      .CRLURL = "http://crl.corp.example/crl/ca1.crl",
      .Issuances = {{.Serial = kLongSerial, .IssuedAt = At("2026-05-01T00:00:00Z"), .NotAfter = At("2026-08-01T00:00:00Z"),
                     .Current = true},
                    {.Serial = "a1b2c3d4e5f6", .IssuedAt = At("2026-02-01T00:00:00Z"),
                     .NotAfter = At("2026-05-01T00:00:00Z"), .Revoked = true, .Reason = 1},
                    {.Serial = "77", .IssuedAt = At("2025-11-01T00:00:00Z"), .NotAfter = At("2026-02-01T00:00:00Z")},
                    {.Serial = "99", .IssuedAt = At("2026-04-01T00:00:00Z"), .NotAfter = At("2026-07-01T00:00:00Z"),
                     .Revoked = true, .Reason = 4}},
      .ListNextUpdate = At("2026-06-08T00:00:00Z"),
      .CanReissue = true,
      .Now = At("2026-06-01T00:00:00Z")};
  return d;
}

void ParseFragment(pugi::xml_document& doc, const std::string& out) {
  ASSERT_TRUE(ParsePageForTest("<root>" + out + "</root>", doc)) << out;
}

TEST(RevocationTest, ShortSerialAndReasonKey) {
  const struct {
    std::string_view name, serial, want;
  } kSerials[] = {{"empty", "", ""},
                  {"twelve whole", "0123456789ab", "0123456789ab"},
                  {"thirteen cut", "0123456789abc", "0123\u20269abc"},
                  {"thirty-two cut", kLongSerial, "4f3a\u20262e7b"}};
  for (const auto& c : kSerials) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortSerial(c.serial), c.want);
  }
  const struct {
    std::int64_t code;
    std::string_view want;
  } kReasons[] = {{0, "crl.reason.0"}, {1, "crl.reason.1"}, {4, "crl.reason.4"}, {5, "crl.reason.5"}, {10, "crl.reason.10"}};
  for (const auto& c : kReasons) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(reasonKey(c.code), c.want);
  }
}

TEST(RevocationTest, ValidLeavesOutRevokedAndExpired) {
  CertRevocation rev = *LocalDetail().Revocation;
  auto valid = rev.Valid();
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].Serial, kLongSerial);
  EXPECT_FALSE(rev.Issuances[0].Expired(At("2026-08-01T00:00:00Z")));
  EXPECT_TRUE(rev.Issuances[0].Expired(At("2026-08-01T00:00:01Z")));
  rev.Now = At("2026-09-01T00:00:00Z");
  EXPECT_TRUE(rev.Valid().empty());
  EXPECT_TRUE(CertRevocation{}.Valid().empty());
}

TEST(RevocationTest, PanelsInEnglishAndGerman) {
  const struct {
    std::string_view lang, renewal, current, crit, neutral, expired;
  } kLangs[] = {{"en", "Renewal", "current", "revoked, Key compromise", "revoked, Superseded", "expired"},
                {"de", "Erneuerung", "aktuell", "widerrufen, Schlüssel kompromittiert", "widerrufen, Ersetzt",
                 "abgelaufen"}};
  for (const auto& c : kLangs) {
    SCOPED_TRACE(c.lang);
    auto ctx = Lang(c.lang);
    CertDetail d = LocalDetail();
    pugi::xml_document doc;
    ParseFragment(doc, Render(ctx, certRevocationMeta(ctx, d.Revocation)) +
                           Render(ctx, certRevocationSections(ctx, RevokeOperator(), d)));
    const XPathCheck checks[] = {
        {.name = "serial shortened", .xpath = "/root/dd[1]", .text = "4f3a\u20262e7b"},
        {.name = "serial whole in title", .xpath = "/root/dd[1]", .attribute = "title", .value = kLongSerial},
        {.name = "list address as text", .xpath = "/root/dd[2][not(a)]", .text = "http://crl.corp.example/crl/ca1.crl"},
        {.name = "renewal title", .xpath = "/root/div[1]/h2", .text = c.renewal},
        {.name = "setting form", .xpath = "/root/div[1]/form", .attribute = "action", .value = "/certificates/c1/revoke-superseded"},
        {.name = "setting submits itself", .xpath = "//input[@name='on'][@value='1'][not(@checked)][not(@disabled)]",
         .attribute = "onchange", .value = "this.form.requestSubmit()"},
        {.name = "hidden set", .xpath = "//input[@type='hidden'][@name='set'][@value='1']", .count = 1},
        {.name = "four rows", .xpath = "//tbody/tr", .count = 4},
        {.name = "current badge", .xpath = "//tbody/tr[1]/td[4]/span[contains(@class, 'text-ok')]", .text = c.current},
        {.name = "key compromise in crit", .xpath = "//tbody/tr[2]/td[4]/span[contains(@class, 'text-crit')]", .text = c.crit},
        {.name = "expired muted", .xpath = "//tbody/tr[3]/td[4]/span[not(contains(@class, 'badge'))]", .text = c.expired},
        {.name = "superseded neutral", .xpath = "//tbody/tr[4]/td[4]/span[contains(@class, 'bg-white/10')]", .text = c.neutral},
    };
    ExpectXPath(doc.document_element(), checks);
  }
}

TEST(RevocationTest, ActionsAndDialogsByUserAndState) {
  auto ctx = Lang("en");
  auto with = [](auto change) {
    CertDetail d = LocalDetail();
    change(*d.Revocation);
    return d;
  };
  const struct {
    std::string_view name;
    User user;
    CertDetail d;
    std::size_t revoke, reissue, del, revoke_first, scripts;
    std::string_view submit;
  } kCases[] = {
      {"operator, revocable", RevokeOperator(), LocalDetail(), 1, 0, 1, 1, 1, "Revoke and delete"},
      {"viewer", RevokeViewer(), LocalDetail(), 0, 0, 0, 0, 0, ""},
      {"CA cannot sign lists", RevokeOperator(), with([](CertRevocation& r) { r.Possible = false; }), 0, 0, 1, 0, 1,
       "Delete"},
      {"nothing valid, revoked", RevokeOperator(),
       with([](CertRevocation& r) {
         r.Issuances[0].Revoked = true;
         r.Revoked = true;
       }),
       0, 1, 1, 0, 1, "Delete"},
      {"imported and revoked", RevokeOperator(),
       with([](CertRevocation& r) {
         r.Revoked = true;
         r.CanReissue = false;
       }),
       1, 0, 1, 1, 1, "Revoke and delete"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ParseFragment(doc, Render(ctx, certActions(ctx, c.user, c.d)) + Render(ctx, certDialogs(ctx, c.user, c.d)));
    const XPathCheck checks[] = {
        {.name = "revoke button", .xpath = "/root/button[contains(@class, 'text-warn')]", .count = c.revoke},
        {.name = "revoke dialog", .xpath = "/root/dialog[@id='revoke-dialog']", .count = c.revoke},
        {.name = "issue anew", .xpath = "/root/form[@action='/certificates/c1/renew']", .count = c.reissue},
        {.name = "delete button", .xpath = "/root/button[contains(@class, 'text-crit')]", .count = c.del},
        {.name = "delete dialog", .xpath = "/root/dialog[@id='delete-dialog']", .count = c.del},
        {.name = "revoke first", .xpath = "//input[@name='revoke'][@value='1'][@checked]", .count = c.revoke_first},
        {.name = "reason select", .xpath = "//*[@data-reason]/select[@name='reason']", .count = c.revoke_first},
        {.name = "opening script", .xpath = "/root/script", .count = c.scripts},
    };
    ExpectXPath(doc.document_element(), checks);
    if (c.del == 0) continue;
    pugi::xml_node submit = doc.select_node("//dialog[@id='delete-dialog']//button[@type='submit']").node();
    std::string shown;
    for (pugi::xml_node n : submit.children()) {
      if (n.type() == pugi::node_pcdata) shown += n.value();
      if (n.type() == pugi::node_element && std::string_view(n.attribute("class").value()) != "hidden") {
        shown += n.child_value();
      }
    }
    EXPECT_EQ(shown, c.submit);
  }
}

TEST(RevocationTest, RevokeDialogContent) {
  auto ctx = Lang("en");
  CertDetail d = LocalDetail();
  d.Revocation->Issuances[2] = {.Serial = "0123456789abc", .NotAfter = At("2026-07-01T00:00:00Z")};
  pugi::xml_document doc;
  ParseFragment(doc, Render(ctx, certDialogs(ctx, RevokeOperator(), d)));
  const XPathCheck checks[] = {
      {.name = "labelled", .xpath = "/root/dialog[1]", .attribute = "aria-labelledby", .value = "revoke-title"},
      {.name = "form sent by fetch", .xpath = "//dialog[1]/form[@data-fetch-submit][@method='post']", .attribute = "action",
       .value = "/certificates/c1/revoke"},
      {.name = "csrf first", .xpath = "//dialog[1]/form/*[1][@name='csrf_token']", .attribute = "value", .value = "tok-9"},
      {.name = "subtitle", .xpath = "//dialog[1]//p[1]", .text = "app.corp.example \u00b7 issued by Example TLS CA"},
      {.name = "reasons in order", .xpath = "//dialog[1]//fieldset//input[@name='reason'][1]", .attribute = "value", .value = "1"},
      {.name = "five reasons", .xpath = "//dialog[1]//input[@name='reason']", .count = 5},
      {.name = "no CA compromise", .xpath = "//dialog[1]//input[@name='reason'][@value='2']", .count = 0},
      {.name = "key compromise checked", .xpath = "//dialog[1]//input[@name='reason'][@checked]", .attribute = "value", .value = "1"},
      {.name = "last is unspecified", .xpath = "(//dialog[1]//input[@name='reason'])[5]", .attribute = "value", .value = "0"},
      {.name = "scope counts valid", .xpath = "//dialog[1]//ul/preceding-sibling::p", .text = "All still valid issuances are revoked (2)"},
      {.name = "earlier shortened", .xpath = "//dialog[1]//li[2]/span[1]", .text = "0123\u20269abc"},
      {.name = "reissue checked", .xpath = "//dialog[1]//input[@name='reissue'][@value='1'][@checked]", .count = 1},
      {.name = "error box inside", .xpath = "//dialog[1]//div[@data-form-error]", .count = 1},
      {.name = "delete has no next", .xpath = "//dialog[2]//input[@name='next']", .count = 0},
      {.name = "delete reasons start at 5", .xpath = "//dialog[2]//select/option[1]", .attribute = "value", .value = "5"},
      {.name = "delete error box", .xpath = "//dialog[2]//div[@data-form-error]", .count = 1},
  };
  ExpectXPath(doc.document_element(), checks);
}

}  // namespace
}  // namespace quorvane::web::views
