// The revocation lists' settings section and a CA's list panel, parsed and
// asserted by XPath in both languages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "base/clock.h"
#include "html/testing.h"
#include "web/views/localca.h"
#include "web/views/localca_pages.h"
#include "web/views/settings.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using testing::At;
using testing::Lang;
using testing::Render;

User CRLAdmin() { return User{.Username = "ann", .Role = "admin", .CSRF = "tok-a"}; }
User CRLOperator() { return User{.Username = "otto", .Role = "operator", .CSRF = "tok-o"}; }
User CRLViewer() { return User{.Username = "vera", .Role = "viewer", .CSRF = "tok-v"}; }

void ParseCRLFragment(pugi::xml_document& doc, const std::string& out) {
  ASSERT_TRUE(ParsePageForTest("<root>" + out + "</root>", doc)) << out;
}

CRLSettings Running() {
  return CRLSettings{.Available = true,
                     .Enabled = true,
                     .BaseURL = "http://crl.corp.example:8080",
                     .Suggestion = "http://srv01.corp.example",
                     .Port = 8080,
                     .Listening = true,
                     .Example = "http://crl.corp.example:8080/crl/ca-2.crl"};
}

TEST(CRLSettingsTest, URLValueAndExpired) {
  const struct {
    std::string_view name, base, suggestion, want;
  } kValues[] = {
      {"stored address wins", "http://crl.example", "http://srv.example", "http://crl.example"},
      {"suggestion without address", "", "http://srv.example", "http://srv.example"},
      {"both empty", "", "", ""},
      {"nothing trimmed", " http://crl.example/ ", "http://srv.example", " http://crl.example/ "},
  };
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    CRLSettings s{.BaseURL = std::string(c.base), .Suggestion = std::string(c.suggestion)};
    EXPECT_EQ(s.URLValue(), c.want);
  }
  const base::Time next = At("2026-06-08T00:00:00Z");
  const struct {
    std::string_view name;
    bool signed_list;
    base::Time now;
    bool want;
  } kExpiry[] = {
      {"before the next update", true, At("2026-06-07T23:59:59Z"), false},
      {"at the next update", true, next, false},
      {"a second after", true, At("2026-06-08T00:00:01Z"), true},
      {"no list, long after", false, At("2027-01-01T00:00:00Z"), false},
  };
  for (const auto& c : kExpiry) {
    SCOPED_TRACE(c.name);
    CRLInfo info{.Signed = c.signed_list, .NextUpdate = next};
    EXPECT_EQ(info.Expired(c.now), c.want);
  }
}

TEST(CRLSectionTest, StatesInEnglishAndGerman) {
  CRLSettings unavailable{.Port = 80};
  CRLSettings off = Running();
  off.Enabled = false;
  off.Listening = false;
  CRLSettings failing = Running();
  failing.Listening = false;
  failing.ListenErr = "Port 8080 cannot be opened";
  failing.FirewallManaged = true;
  failing.FirewallErr = "netsh failed";
  failing.Check = CRLCheck{.At = At("2026-06-01T10:00:00Z"), .OK = false, .Detail = "The address answers 404 instead of 200."};
  CRLSettings fine = Running();
  fine.FirewallManaged = true;
  fine.Check = CRLCheck{.At = At("2026-06-01T10:00:00Z"), .OK = true, .Detail = "Answer 200"};
  CRLSettings bare = Running();
  bare.BaseURL = "";
  bare.Suggestion = "";
  bare.Example = "";
  bare.Error = "Please enter the address of the revocation lists.";

  const struct {
    std::string_view name, lang;
    CRLSettings s;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "unavailable: heading, badge, intro and the note only", .lang = "en", .s = unavailable,
       .checks = {{.name = "one block", .xpath = "/root/div", .count = 1},
                  {.name = "title", .xpath = "//h3", .text = "Revocation lists (CRL)"},
                  {.name = "off badge", .xpath = "//span[contains(@class,'badge')]", .text = "Off"},
                  {.name = "note", .xpath = "/root/div/p[2]", .text = "This server has no local CA."},
                  {.name = "no form", .xpath = "//form", .count = 0}}},
      {.name = "off: no status block, lifetimes still", .lang = "de", .s = off,
       .checks = {{.name = "badge", .xpath = "/root/div[1]//span[contains(@class,'bg-white/10')]", .text = "Aus"},
                  {.name = "two blocks", .xpath = "/root/div[contains(@class,'set-section')]", .count = 2},
                  {.name = "no check form", .xpath = "//form[@action='/settings/crl/check']", .count = 0},
                  {.name = "unticked", .xpath = "//input[@name='enabled'][@value='1'][not(@checked)]", .count = 1},
                  {.name = "intermediate lifetime", .xpath = "//dl/dd[1]", .text = "7 Tage, täglich neu signiert"},
                  {.name = "root lifetime", .xpath = "//dl/dd[2]", .text = "180 Tage, monatlich neu signiert"}}},
      {.name = "failing: crit badges, errors as details", .lang = "en", .s = failing,
       .checks = {{.name = "state", .xpath = "/root/div[1]/div[1]/span[contains(@class,'text-crit')]", .text = "Failing"},
                  {.name = "listen error", .xpath = "//li[1]/div[1]/div[2][contains(@class,'text-crit')]",
                   .text = "Port 8080 cannot be opened"},
                  {.name = "port", .xpath = "//li[1]/div[2]/span[1]", .text = ":8080"},
                  {.name = "not running", .xpath = "//li[1]/div[2]/span[2][contains(@class,'text-crit')]", .text = "not running"},
                  {.name = "firewall error", .xpath = "//li[2]/div[1]/div[2][contains(@class,'text-crit')]", .text = "netsh failed"},
                  {.name = "firewall failed", .xpath = "//li[2]/div[2]/span[contains(@class,'text-crit')]", .text = "failed"},
                  {.name = "check detail crit", .xpath = "//li[3]/div[1]/div[2][contains(@class,'text-crit')]",
                   .text = "Last checked 2026-06-01 12:00: The address answers 404 instead of 200."},
                  {.name = "unreachable", .xpath = "//li[3]/div[2]/span[contains(@class,'text-crit')]", .text = "unreachable"},
                  {.name = "check form", .xpath = "//li[3]//form[@method='post'][@action='/settings/crl/check']"
                                                  "/input[@name='csrf_token'][@value='tok-a']", .count = 1}}},
      {.name = "served: ok badges, managed firewall", .lang = "de", .s = fine,
       .checks = {{.name = "state", .xpath = "/root/div[1]/div[1]/span[contains(@class,'text-ok')]", .text = "Bereitgestellt"},
                  {.name = "running", .xpath = "//li[1]/div[2]/span[2][contains(@class,'text-ok')]", .text = "läuft"},
                  {.name = "no listen detail", .xpath = "//li[1]/div[1]/div", .count = 1},
                  {.name = "firewall set up", .xpath = "//li[2]/div[2]/span[contains(@class,'text-ok')]", .text = "eingerichtet"},
                  {.name = "no firewall detail", .xpath = "//li[2]/div[1]/div", .count = 1},
                  {.name = "check muted", .xpath = "//li[3]/div[1]/div[2][contains(@class,'text-slate-400')]",
                   .text = "Zuletzt geprüft 01.06.2026, 12:00: Answer 200"},
                  {.name = "reachable", .xpath = "//li[3]/div[2]/span", .text = "erreichbar"},
                  {.name = "ticked", .xpath = "//input[@name='enabled'][@checked]", .count = 1},
                  {.name = "address", .xpath = "//input[@id='crl_url'][@name='base_url'][@spellcheck='false']"
                                               "[@autocomplete='off'][not(@required)][not(@pattern)]",
                   .attribute = "value", .value = "http://crl.corp.example:8080"},
                  {.name = "suggestion button", .xpath = "//button[@type='button'][@data-url]", .attribute = "data-url",
                   .value = "http://srv01.corp.example"},
                  {.name = "example", .xpath = "//div[contains(@class,'break-all')][contains(@class,'font-mono')]",
                   .text = "http://crl.corp.example:8080/crl/ca-2.crl"},
                  {.name = "port field", .xpath = "//input[@id='crl_port'][@name='port'][@inputmode='numeric'][not(@min)]"
                                                  "[not(@max)][not(@required)]", .attribute = "value", .value = "8080"}}},
      {.name = "unmanaged firewall without check", .lang = "en", .s = Running(),
       .checks = {{.name = "do it yourself", .xpath = "//li[2]/div[1]/div[2]",
                   .text = "Quorvane does not manage the firewall here. Allow TCP port 8080 inbound."},
                  {.name = "neutral badge", .xpath = "//li[2]/div[2]/span[contains(@class,'bg-white/10')]", .text = "not managed"},
                  {.name = "no check detail", .xpath = "//li[3]/div[1]/div", .count = 1},
                  {.name = "only the button", .xpath = "//li[3]/div[2]/*", .count = 1},
                  {.name = "button", .xpath = "//li[3]//button[@type='submit']", .text = "Check now"}}},
      {.name = "refusal: alert, empty field, no button, no example", .lang = "en", .s = bare,
       .checks = {{.name = "alert", .xpath = "//div[@role='alert']", .text = "Please enter the address of the revocation lists."},
                  {.name = "empty field", .xpath = "//input[@id='crl_url'][@value='']", .count = 1},
                  {.name = "no suggestion button", .xpath = "//button[@data-url]", .count = 0},
                  {.name = "hint with empty name", .xpath = "//input[@id='crl_url']/../../p",
                   .text = "Suggested: the name of this server, . Scheme, name and port only. Quorvane sets the paths "
                           "/crl/ and /ca/ itself."},
                  {.name = "no example", .xpath = "//form/div[span[@class='label']]", .count = 0},
                  {.name = "form", .xpath = "//form[@id='crl-form'][@method='post'][@action='/settings/crl']"
                                            "/input[@name='csrf_token'][@value='tok-a']", .count = 1},
                  {.name = "no submit of its own", .xpath = "//form[@id='crl-form']//button[@type='submit']", .count = 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ctx = Lang(c.lang);
    pugi::xml_document doc;
    ParseCRLFragment(doc, Render(ctx, crlSection(ctx, CRLAdmin(), c.s)));
    ExpectXPath(doc.document_element(), c.checks);
  }
}

TEST(CRLSectionTest, FallsBackToTheSuggestionAndEscapes) {
  CRLSettings s = Running();
  s.BaseURL = "";
  s.Error = "Invalid address <b>\"x\"</b>";
  auto ctx = Lang("en");
  pugi::xml_document doc;
  ParseCRLFragment(doc, Render(ctx, crlSection(ctx, CRLAdmin(), s)));
  const XPathCheck checks[] = {
      {.name = "suggestion in the field", .xpath = "//input[@id='crl_url']", .attribute = "value",
       .value = "http://srv01.corp.example"},
      {.name = "alert as text", .xpath = "//div[@role='alert']", .text = "Invalid address <b>\"x\"</b>"},
      {.name = "no markup from the text", .xpath = "//div[@role='alert']/b", .count = 0},
  };
  ExpectXPath(doc.document_element(), checks);
}

TEST(CRLSectionTest, SettingsBodyPlacesTheSectionAndNamesTheForm) {
  auto ctx = Lang("en");
  SettingsData data{.Section = "crl", .CRL = Running()};
  pugi::xml_document doc;
  ParseCRLFragment(doc, Render(ctx, SettingsBody(ctx, CRLAdmin(), data)));
  EXPECT_EQ(XPathCount(doc.document_element(), "//div[@class='set-panel']/div/form[@id='crl-form']"), 1u);
  EXPECT_EQ(XPathCount(doc.document_element(), "//button[@type='submit'][@form='crl-form']"), 1u);
  data.CRL = CRLSettings{};
  ParseCRLFragment(doc, Render(ctx, SettingsBody(ctx, CRLAdmin(), data)));
  EXPECT_EQ(XPathCount(doc.document_element(), "//button[@form]"), 0u);
  EXPECT_EQ(XPathCount(doc.document_element(), "//div[@class='set-panel']//p[.='This server has no local CA.']"), 1u);
}

// A list of 2026-06-01, valid for a week, with three entries.
CRLInfo SignedList() {
  return CRLInfo{
      .Signed = true,
      .Number = 12,
      .ThisUpdate = At("2026-06-01T08:00:00Z"),
      .NextUpdate = At("2026-06-08T08:00:00Z"),
      .URL = "http://crl.corp.example/crl/ca-2.crl",
      .Served = true,
      .Revoked = {{.CertificateID = "c1", .CommonName = "app.corp.example", .Serial = "0123456789ab",
                   .RevokedAt = At("2026-05-02T10:00:00Z"), .NotAfter = At("2026-08-01T00:00:00Z"), .Reason = 1},
                  {.CertificateID = "c2", .CommonName = "api.corp.example", .Serial = "0123456789abc",
                   .RevokedAt = At("2026-05-03T10:00:00Z"), .NotAfter = At("2026-09-01T00:00:00Z"), .Reason = 4,
                   .Earlier = true},
                  {.CommonName = "gone.corp.example", .Serial = "77", .RevokedAt = At("2026-05-04T10:00:00Z"),
                   .NotAfter = At("2026-07-01T00:00:00Z"), .Reason = 2}},
      .ListDays = 7};
}

TEST(CACRLPanelTest, StatesRolesAndEntries) {
  LocalCARow ca{.ID = "ca-2", .Name = "Example TLS CA", .HasKey = true};
  LocalCARow keyless = ca;
  keyless.HasKey = false;
  CRLInfo unable{.Unable = true, .Signed = true, .Served = true, .ListDays = 7};
  CRLInfo none{.Served = false, .ListDays = 7};
  CRLInfo unsigned_served{.Served = true, .ListDays = 180};
  CRLInfo expired = SignedList();
  expired.Served = false;
  CRLInfo unserved = SignedList();
  unserved.Served = false;
  CRLInfo no_url = SignedList();
  no_url.URL = "";
  no_url.Revoked.clear();
  const base::Time in_week = At("2026-06-03T00:00:00Z");
  const base::Time after = At("2026-06-09T00:00:00Z");

  const struct {
    std::string_view name, lang;
    User user;
    LocalCARow row;
    CRLInfo info;
    base::Time now;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "unable wins over signed", .lang = "en", .user = CRLOperator(), .row = ca, .info = unable, .now = in_week,
       .checks = {{.name = "badge", .xpath = "//h2/../span[contains(@class,'bg-white/10')]", .text = "not possible"},
                  {.name = "explained", .xpath = "/root/div/p", .text = "This CA cannot sign a revocation list: its certificate "
                                                                       "lacks the key usage for it or the key identifier. "
                                                                       "So its certificates cannot be revoked."},
                  {.name = "no metadata", .xpath = "//dl", .count = 0},
                  {.name = "no form", .xpath = "//form", .count = 0},
                  {.name = "no download", .xpath = "//a", .count = 0}}},
      {.name = "no list, admin gets the settings link", .lang = "de", .user = CRLAdmin(), .row = ca, .info = none,
       .now = in_week,
       .checks = {{.name = "badge", .xpath = "//h2/../span", .text = "Aus"},
                  {.name = "link", .xpath = "/root/div/p/a[@href='/settings?s=crl']", .text = "Zu den Einstellungen"},
                  {.name = "no table", .xpath = "//table", .count = 0}}},
      {.name = "no list, an operator gets no link", .lang = "en", .user = CRLOperator(), .row = ca, .info = none,
       .now = in_week,
       .checks = {{.name = "text", .xpath = "/root/div/p",
                   .text = "No revocation list yet. It comes once the revocation lists are switched on."},
                  {.name = "no link", .xpath = "//a", .count = 0}}},
      {.name = "switched on, not signed yet", .lang = "en", .user = CRLAdmin(), .row = ca, .info = unsigned_served,
       .now = in_week,
       .checks = {{.name = "badge", .xpath = "//h2/../span[contains(@class,'bg-white/10')]", .text = "not signed yet"},
                  {.name = "text", .xpath = "/root/div/p",
                   .text = "The revocation lists are switched on, but this CA's list is not signed yet: Quorvane signs it "
                           "with its next regular pass, and at once after a revocation."},
                  {.name = "no settings link", .xpath = "//a", .count = 0}}},
      {.name = "switched on, not signed yet, German", .lang = "de", .user = CRLOperator(), .row = ca,
       .info = unsigned_served, .now = in_week,
       .checks = {{.name = "badge", .xpath = "//h2/../span", .text = "noch nicht signiert"},
                  {.name = "not off", .xpath = "//span[.='Aus']", .count = 0}}},
      {.name = "expired beats not served", .lang = "de", .user = CRLOperator(), .row = ca, .info = expired, .now = after,
       .checks = {{.name = "badge", .xpath = "//h2/../span[contains(@class,'text-crit')]", .text = "abgelaufen"}}},
      {.name = "current but not served", .lang = "en", .user = CRLOperator(), .row = ca, .info = unserved, .now = in_week,
       .checks = {{.name = "badge", .xpath = "//h2/../span[contains(@class,'text-warn')]", .text = "not served"}}},
      {.name = "current and served, operator with key", .lang = "en", .user = CRLOperator(), .row = ca,
       .info = SignedList(), .now = in_week,
       .checks = {{.name = "badge", .xpath = "//h2/../span[contains(@class,'text-ok')]", .text = "current"},
                  {.name = "number", .xpath = "//dl/dd[1]", .text = "12"},
                  {.name = "signed", .xpath = "//dl/dd[2]", .text = "2026-06-01 10:00"},
                  {.name = "entries", .xpath = "//dl/dd[4]", .text = "3"},
                  {.name = "address", .xpath = "//span[contains(@class,'font-mono')]",
                   .text = "http://crl.corp.example/crl/ca-2.crl"},
                  {.name = "copy button", .xpath = "//button[@type='button'][contains(@class,'btn-icon')]",
                   .attribute = "data-url", .value = "http://crl.corp.example/crl/ca-2.crl"},
                  {.name = "copy label", .xpath = "//button[@type='button']", .attribute = "aria-label", .value = "Copy address"},
                  {.name = "download", .xpath = "//a[@href='/ca/ca-2/download/crl'][@download]", .count = 1},
                  {.name = "sign form sent by the script",
                   .xpath = "//form[@method='post'][@action='/ca/ca-2/crl/sign'][@data-fetch-submit]"
                            "/input[@name='csrf_token'][@value='tok-o']", .count = 1},
                  {.name = "sign button", .xpath = "//form//button[@type='submit']", .text = "Sign anew now"},
                  {.name = "five columns", .xpath = "//thead//th", .count = 5},
                  {.name = "linked name", .xpath = "//tbody/tr[1]/td[1]/a[@href='/certificates/c1']", .text = "app.corp.example"},
                  {.name = "twelve whole", .xpath = "//tbody/tr[1]/td[2]", .text = "0123456789ab"},
                  {.name = "key compromise crit", .xpath = "//tbody/tr[1]/td[4]/span[contains(@class,'text-crit')]",
                   .text = "Key compromise"},
                  {.name = "previous", .xpath = "//tbody/tr[2]/td[1]/span", .text = "Previous"},
                  {.name = "thirteen cut", .xpath = "//tbody/tr[2]/td[2]", .text = "0123\u20269abc"},
                  {.name = "whole serial in title", .xpath = "//tbody/tr[2]/td[2]", .attribute = "title",
                   .value = "0123456789abc"},
                  {.name = "superseded neutral", .xpath = "//tbody/tr[2]/td[4]/span[contains(@class,'bg-white/10')]",
                   .text = "Superseded"},
                  {.name = "deleted: no link", .xpath = "//tbody/tr[3]/td[1]/a", .count = 0},
                  {.name = "deleted: name", .xpath = "//tbody/tr[3]/td[1]/span[1]", .text = "gone.corp.example"},
                  {.name = "deleted: never previous", .xpath = "//tbody/tr[3]/td[1]/span", .count = 1},
                  {.name = "ca compromise crit", .xpath = "//tbody/tr[3]/td[4]/span[contains(@class,'text-crit')]",
                   .text = "CA compromise"},
                  {.name = "revoked on", .xpath = "//tbody/tr[3]/td[3]", .text = "2026-05-04"},
                  {.name = "note", .xpath = "/root/div/p[last()]", .text = "Expired certificates leave the list."}}},
      {.name = "viewer: download, no form", .lang = "de", .user = CRLViewer(), .row = ca, .info = SignedList(),
       .now = in_week,
       .checks = {{.name = "download", .xpath = "//a[@download]/span", .text = "Sperrliste (.crl)"},
                  {.name = "no form", .xpath = "//form", .count = 0},
                  {.name = "heading", .xpath = "//h3", .text = "Widerrufene Zertifikate"}}},
      {.name = "operator without key: no form", .lang = "en", .user = CRLOperator(), .row = keyless,
       .info = SignedList(), .now = in_week, .checks = {{.name = "no form", .xpath = "//form", .count = 0}}},
      {.name = "no address, no entries", .lang = "en", .user = CRLAdmin(), .row = ca, .info = no_url, .now = in_week,
       .checks = {{.name = "no address", .xpath = "//span[@class='label']", .count = 0},
                  {.name = "no copy", .xpath = "//button[@data-url]", .count = 0},
                  {.name = "download stays", .xpath = "//a[@download]", .count = 1},
                  {.name = "form stays", .xpath = "//form", .count = 1},
                  {.name = "hint stays", .xpath = "/root/div/p[last()]",
                   .text = "Quorvane signs the list anew regularly and at once after each revocation."},
                  {.name = "zero entries", .xpath = "//dl/dd[4]", .text = "0"},
                  {.name = "no table", .xpath = "//table", .count = 0},
                  {.name = "no heading", .xpath = "//h3", .count = 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ctx = Lang(c.lang);
    base::FakeClock clock{c.now};
    pugi::xml_document doc;
    ParseCRLFragment(doc, Render(ctx, caCRLSection(ctx, clock, c.user, c.row, c.info)));
    ExpectXPath(doc.document_element(), c.checks);
  }
}

TEST(CACRLPanelTest, DetailPagePlacesThePanelOnlyWithListData) {
  auto ctx = Lang("en");
  base::FakeClock clock{At("2026-06-03T00:00:00Z")};
  LocalCADetailData data{.CA = LocalCARow{.ID = "ca-2", .Name = "Example TLS CA", .HasKey = true}};
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(ctx, LocalCADetailPage(ctx, clock, CRLOperator(), data)), doc));
  EXPECT_EQ(XPathCount(doc.document_element(), "//div[@id='crl']"), 0u);
  data.CRL = SignedList();
  ASSERT_TRUE(ParsePageForTest(Render(ctx, LocalCADetailPage(ctx, clock, CRLOperator(), data)), doc));
  // Below the downloads, above the issued certificates.
  EXPECT_EQ(XPathCount(doc.document_element(),
                       "//section/div[h2][a[contains(@href,'/download/cer')] or div/a[contains(@href,'/download/cer')]]"
                       "/following-sibling::div[1][@id='crl']/following-sibling::div[1][h2]"),
            1u);
}

}  // namespace
}  // namespace quorvane::web::views
