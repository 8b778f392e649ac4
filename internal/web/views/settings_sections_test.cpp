// The HTTPS, DNS resolver and directory sections of the settings dialog and
// the option and secret texts they share with the configuration editor.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "web/views/configview.h"
#include "web/views/dns_section.h"
#include "web/views/https_section.h"
#include "web/views/ldap_section.h"
#include "web/views/settings.h"
#include "web/views/settings_test_internal.h"
#include "web/views/testing_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::At;
using testing::Kept;
using testing::Lang;
using testing::Render;
using testing::Strings;

using testing::Admin;
User SectionsViewer() { return User{.Username = "vic", .Role = "viewer", .CSRF = "tok-2"}; }

std::size_t Count(bool b) { return b ? 1u : 0u; }

TEST(ConfigHelpersTest, OptionLabelAndSecretPlaceholder) {
  const struct {
    std::string_view lang, key, value, want;
  } kOptions[] = {
      {"en", "auth.ldap.default_role", "none", "No access"},
      {"en", "auth.ldap.default_role", "viewer", "Viewer"},
      {"en", "logging.format", "json", "json"},
      {"en", "auth.ldap.default_role", "<b>", "<b>"},
      {"de", "update.mode", "off", ""},
  };
  for (const auto& c : kOptions) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.key) + "." + std::string(c.value));
    std::string want = c.want.empty() ? std::string(*i18n::Lookup(c.lang, "cfg.o.update.mode.off")) : std::string(c.want);
    EXPECT_EQ(optionLabel(Lang(c.lang), c.key, c.value), want);
  }
  EXPECT_EQ(secretPlaceholder(Lang("en"), true), "stored – leave empty to keep it");
  EXPECT_EQ(secretPlaceholder(Lang("en"), false), "not set");
  EXPECT_EQ(secretPlaceholder(Lang("de"), true), *i18n::Lookup("de", "cfg.secret_keep"));
}

// ---- HTTPS ----

TEST(HTTPSSectionTest, BlocksByStateAndRole) {
  const CertSummary summary{.Subject = "web<1>.example", .Names = {"web<1>.example", "alt.example"},
                            .Issuer = "Acme & Co (R3)", .NotAfter = At("2027-03-01T12:00:00Z")};
  const std::vector<CertOption> two = {{.ID = "c1", .Label = "a.example, *.a.example", .Selected = true},
                                       {.ID = "c2", .Label = "b<&>.example", .Selected = true}};
  const struct {
    std::string_view name;
    User user;
    HTTPSSettings s;
    bool rows;  // the four rows of the read certificate
  } kCases[] = {
      {"off, nothing managed", Admin(), {}, false},
      {"off, managed by a self deployment", Admin(),
       {.ManagedBy = "web&<x>.example", .ManagedByID = "id/7", .Candidates = {{.ID = "id/7", .Label = "web"}}}, false},
      {"on with the file read", Admin(),
       {.Enabled = true, .CertFile = "/etc/q/<c>.pem", .KeyFile = "/etc/q/k.pem", .Current = summary,
        .ManagedBy = "hidden.example", .ManagedByID = "m"},
       true},
      {"on, file unreadable", Admin(), {.Enabled = true, .CertFile = "/gone.pem", .KeyFile = ""}, false},
      {"on, no names", Admin(),
       {.Enabled = true, .CertFile = "c", .KeyFile = "k", .Current = CertSummary{.Subject = "s", .Issuer = "i"}}, true},
      {"several selected", Admin(), {.Candidates = two}, false},
      {"viewer", SectionsViewer(), {.ManagedBy = "w", .ManagedByID = "1", .Candidates = two}, false},
  };
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    Kept K;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(lang) + ": " + std::string(c.name));
      std::string html = Render(ctx, httpsSection(ctx, c.user, c.s));
      EXPECT_EQ(html.find("<1>"), std::string::npos) << "escaped";
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest(html, doc));
      bool on = c.s.Enabled;
      bool operate = c.user.CanOperate();
      bool pick = operate && !c.s.Candidates.empty();
      std::size_t dts = on ? (c.rows ? 6u : 2u) : 0u;
      std::string names = c.s.Current && !c.s.Current->Names.empty() ? "web<1>.example, alt.example" : "\u2014";
      const XPathCheck checks[] = {
          {.name = "status heading", .xpath = "/div[1][@class='set-section']/h3[@class='set-subtitle']",
           .text = K(T(ctx, "settings.https"))},
          {.name = "active line", .xpath = "/div[1]/p[contains(@class,'text-ok')][.=$t]",
           .vars = {{"t", T(ctx, "settings.https_active")}}, .count = Count(on)},
          {.name = "active icon", .xpath = "/div[1]/p[contains(@class,'text-ok')]/*[local-name()='svg'][@class='h-4 w-4']",
           .count = Count(on)},
          {.name = "rows", .xpath = "/div[1]/dl/dt", .count = dts},
          {.name = "subject", .xpath = "/div[1]/dl/dt[.=$t]/following-sibling::dd[1][.='web<1>.example']",
           .vars = {{"t", T(ctx, "settings.https_current")}}, .count = Count(on && c.rows && c.s.Current->Subject != "s")},
          {.name = "names", .xpath = "/div[1]/dl/dt[.=$t]/following-sibling::dd[1][.=$n]",
           .vars = {{"t", T(ctx, "settings.https_names")}, {"n", names}}, .count = Count(c.rows)},
          {.name = "cert file last but one", .xpath = "/div[1]/dl/dt[last()-1][.=$t]",
           .vars = {{"t", T(ctx, "settings.https_cert")}}, .count = Count(on)},
          {.name = "key file last", .xpath = "/div[1]/dl/dt[last()][.=$t]/following-sibling::dd[1]",
           .vars = {{"t", T(ctx, "settings.https_key")}}, .count = Count(on)},
          {.name = "off text", .xpath = "/div[1]/p[.=$t]", .vars = {{"t", T(ctx, "settings.https_off")}}, .count = Count(!on)},
          {.name = "managed-by link", .xpath = "/div[1]/p/a[@hx-boost='false'][@href=$h][.=$m]",
           .vars = {{"h", "/certificates/" + c.s.ManagedByID}, {"m", c.s.ManagedBy}},
           .count = Count(!on && !c.s.ManagedBy.empty())},
          {.name = "no link while on", .xpath = "//a", .count = on ? 0u : XPathCount(doc, "//a")},
          {.name = "use block", .xpath = "/div[@class='set-section set-divider'][h3[.=$t]]",
           .vars = {{"t", T(ctx, "settings.https_use")}}, .count = Count(pick)},
          {.name = "use form", .xpath = "//form[@method='post'][@action='/settings/https/use'][input[@name='csrf_token'][@value=$c]]",
           .vars = {{"c", c.user.CSRF}}, .count = Count(pick)},
          {.name = "one option per candidate", .xpath = "//select[@id='https_cert'][@name='certificate_id']/option",
           .count = pick ? c.s.Candidates.size() : 0u},
          {.name = "selected ones", .xpath = "//select/option[@selected]",
           .count = pick ? static_cast<std::size_t>(std::ranges::count_if(c.s.Candidates, &CertOption::Selected)) : 0u},
          {.name = "no empty option", .xpath = "//select/option[@value='']", .count = 0},
          {.name = "use button", .xpath = "//form[@action='/settings/https/use']//button[@type='submit'][@class='btn btn-ghost']",
           .count = Count(pick)},
          {.name = "wizard form", .xpath = "/div[@class='set-section set-divider']/form[@method='get'][@action='/certificates/new'][@hx-boost='false']",
           .count = Count(operate)},
          {.name = "self field", .xpath = "//form[@action='/certificates/new']/input[@type='hidden'][@name='self'][@value='1']",
           .count = Count(operate)},
          {.name = "name field", .xpath = "//input[@id='https_name'][@name='common_name'][@required]", .count = Count(operate)},
          {.name = "name label", .xpath = "//label[@for='https_name'][.=$t]", .vars = {{"t", T(ctx, "settings.https_name")}},
           .count = Count(operate)},
          {.name = "create button", .xpath = "//form[@action='/certificates/new']//button[@class='btn btn-primary'][.=$t]",
           .vars = {{"t", T(ctx, "settings.https_go")}}, .count = Count(operate)},
      };
      ExpectXPath(doc, checks);
      if (c.name == std::string_view("several selected")) {
        EXPECT_EQ(Strings(doc, "//select/option"), (std::vector<std::string>{"a.example, *.a.example", "b<&>.example"}));
      }
      if (on && c.rows && c.s.Current->Subject != "s") {
        EXPECT_EQ(Strings(doc, "/div[1]/dl/dd"),
                  (std::vector<std::string>{"web<1>.example", "web<1>.example, alt.example", "Acme & Co (R3)",
                                            dateIn(ctx, summary.NotAfter), "/etc/q/<c>.pem", "/etc/q/k.pem"}));
      }
      if (c.name == std::string_view("on, file unreadable")) {
        EXPECT_EQ(Strings(doc, "/div[1]/dl/dd"), (std::vector<std::string>{"/gone.pem", "\u2014"}));
      }
    }
  }
}

// ---- DNS ----

DNSSettings Presets() {
  return {.Available = true,
          .Presets = {{.Code = "cloudflare", .Name = "Cloudflare", .Addrs = "1.1.1.1, 1.0.0.1"},
                      {.Code = "quad9", .Name = "Quad9", .Addrs = "9.9.9.9"},
                      {.Code = "google", .Name = "Google", .Addrs = "8.8.8.8"}}};
}

TEST(DNSSectionTest, FormChoicesAndProbes) {
  DNSSettings tested = Presets();
  tested.Presets[1].Selected = true;
  tested.Presets[1].Probe = DNSProbe{.OK = true, .Detail = "12 ms"};
  tested.Custom = {{.Entry = "127.0.0.1:5353", .Probe = DNSProbe{.OK = true, .Detail = "3 ms"}},
                   {.Entry = "<b>&:1", .Probe = DNSProbe{.Detail = "raw", .Err = i18n::E("err.dns.no_answer")}},
                   {.Entry = "untested"}};
  tested.Tested = true;
  DNSSettings saved_custom = Presets();
  saved_custom.Custom = {{.Entry = "10.0.0.1"}, {.Entry = "[2001:db8::1]:53"}};
  DNSSettings empty_tested = Presets();
  empty_tested.Tested = true;
  DNSSettings preset_only = Presets();
  preset_only.Presets[0].Selected = true;
  const struct {
    std::string_view name;
    DNSSettings s;
    std::string custom;      // the custom field's value
    std::size_t checked, badges, lines;
    std::string_view note;  // "" for none
  } kCases[] = {
      {"not available", DNSSettings{}, "", 0, 0, 0, ""},
      {"nothing saved", Presets(), "", 0, 0, 0, "settings.dns_os"},
      {"empty test", empty_tested, "", 0, 0, 0, "settings.dns_nothing_tested"},
      {"a preset only", preset_only, "", 1, 0, 0, ""},
      {"saved custom entries", saved_custom, "10.0.0.1, [2001:db8::1]:53", 0, 0, 0, ""},
      {"after a test", tested, "127.0.0.1:5353, <b>&:1, untested", 1, 3, 2, ""},
  };
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    Kept K;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(lang) + ": " + std::string(c.name));
      std::string html = Render(ctx, dnsSection(ctx, Admin(), c.s));
      EXPECT_EQ(html.find("<b>"), std::string::npos) << "escaped";
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest(html, doc));
      bool form = c.s.Available;
      const XPathCheck checks[] = {
          {.name = "heading", .xpath = "/div[@class='set-section']/h3[@class='set-subtitle']", .text = K(T(ctx, "settings.dns"))},
          {.name = "description", .xpath = "/div/p[1]", .text = K(T(ctx, "settings.dns_desc"))},
          {.name = "config note", .xpath = "/div/p[2][.=$t]", .vars = {{"t", T(ctx, "settings.dns_unavailable")}},
           .count = Count(!form)},
          {.name = "form", .xpath = "/div/form[@id='dns-form'][@method='post'][@action='/settings/dns']", .count = Count(form)},
          {.name = "token", .xpath = "//form/input[@type='hidden'][@name='csrf_token'][@value='tok-1']", .count = Count(form)},
          {.name = "a box per preset", .xpath = "//form/ul/li/label/input[@type='checkbox'][@name='preset']",
           .count = form ? 3u : 0u},
          {.name = "ticked", .xpath = "//input[@name='preset'][@checked]", .count = c.checked},
          {.name = "custom field", .xpath = "//input[@id='dns_custom'][@name='custom']", .attribute = "value",
           .value = form ? std::optional<std::string_view>(c.custom) : std::nullopt},
          {.name = "custom label", .xpath = "//label[@for='dns_custom']", .count = Count(form)},
          {.name = "help", .xpath = "//form//p[.=$t]", .vars = {{"t", T(ctx, "settings.dns_custom_help")}}, .count = Count(form)},
          {.name = "badges", .xpath = "//span[contains(@class,'text-ok') or contains(@class,'text-crit')]", .count = c.badges},
          {.name = "result lines", .xpath = "//form//p[span[@class='font-mono text-slate-200']]", .count = c.lines},
          {.name = "os note", .xpath = "//form/p[.=$t]", .vars = {{"t", T(ctx, "settings.dns_os")}},
           .count = Count(c.note == "settings.dns_os")},
          {.name = "nothing tested", .xpath = "//form/p[.=$t]", .vars = {{"t", T(ctx, "settings.dns_nothing_tested")}},
           .count = Count(c.note == "settings.dns_nothing_tested")},
          {.name = "test button", .xpath = "//form//button[@type='submit'][@formaction='/settings/dns/test'][@class='btn btn-ghost']",
           .count = Count(form)},
          {.name = "applies note", .xpath = "//button[@formaction]/following-sibling::span[.=$t]",
           .vars = {{"t", T(ctx, "settings.dns_applies")}}, .count = Count(form)},
          {.name = "no save button of its own", .xpath = "//button[not(@formaction)]", .count = 0},
      };
      ExpectXPath(doc, checks);
      if (c.name == std::string_view("after a test")) {
        EXPECT_EQ(Strings(doc, "//li[.//input[@value='quad9']]//span[contains(@class,'text-ok')]"),
                  (std::vector<std::string>{"12 ms"}));
        EXPECT_EQ(Strings(doc, "//form//p/span[@class='font-mono text-slate-200']"),
                  (std::vector<std::string>{"127.0.0.1:5353", "<b>&:1"}));
        EXPECT_EQ(XPathString(doc, "//p[span[.='<b>&:1']]/span[contains(@class,'text-crit')]"),
                  ErrText(ctx, &*c.s.Custom[1].Probe->Err));
        EXPECT_EQ(XPathCount(doc, "//span[contains(@class,'text-crit')]/*[local-name()='svg'][@class='h-3.5 w-3.5']"), 1u);
      }
    }
  }
}

// ---- Directory ----

LDAPPageData Stored() {
  return {.Active = true,
          .Editable = true,
          .Values = {{"auth.ldap.url", "ldap://dc<1>.test"},
                     {"auth.ldap.start_tls", "true"},
                     {"auth.ldap.insecure_skip_verify", "True"},
                     {"auth.ldap.bind_dn", "cn=\"r&d\",dc=test"},
                     {"auth.ldap.base_dn", "dc=test"},
                     {"auth.ldap.admin_group", "cn=admins,dc=test"},
                     {"auth.ldap.default_role", "viewer"}},
          .BindPasswordSet = true};
}

TEST(LDAPSectionTest, StatesAndFields) {
  LDAPPageData readonly = Stored();
  readonly.Editable = false;
  readonly.Active = false;
  readonly.Error = "broken <b>";
  readonly.Flash = "saved & done";
  LDAPPageData env = Stored();
  env.Env = {{"auth.ldap.base_dn", "QV_BASE"}, {"auth.ldap.start_tls", "QV_TLS"},
             {"auth.ldap.bind_password", "QV_PW"}, {"auth.ldap.default_role", "QV_ROLE"}};
  env.Error = "bad";
  env.Flash = "fine";
  LDAPPageData unknown_role = Stored();
  unknown_role.Values["auth.ldap.default_role"] = "operator";
  unknown_role.BindPasswordSet = false;
  unknown_role.Test = LDAPOutcome{.OK = false, .Message = "ldap dial: <refused>"};
  LDAPPageData empty{.Editable = true, .Error = "unreadable"};
  empty.Check = LDAPOutcome{.OK = false, .Message = "refused"};
  LDAPPageData checked = Stored();
  checked.Test = LDAPOutcome{.OK = true, .Message = "fine"};
  checked.Check = LDAPOutcome{.OK = true, .Message = "role admin", .DN = "cn=\"a&b\",dc=test", .Via = ""};
  checked.CheckUser = "al<i>ce";
  LDAPPageData groups = Stored();
  groups.Check = LDAPOutcome{.OK = true, .Message = "ok", .DN = "uid=x", .Groups = {"cn=g1", "cn=<g2>"}, .Via = "cn=g1"};
  const struct {
    std::string_view name;
    LDAPPageData d;
    std::size_t ticked, selected, disabled, pills;
    bool test_ok, test_crit, check_dl;
  } kCases[] = {
      {"stored", Stored(), 1, 1, 0, 0, false, false, false},
      {"read-only with both notices", readonly, 0, 0, 0, 0, false, false, false},
      {"set by the environment", env, 1, 1, 4, 3, false, false, false},
      {"unknown default role, failed test", unknown_role, 1, 0, 0, 0, false, true, false},
      {"values empty, refused check", empty, 0, 0, 0, 0, false, false, false},
      {"test and check", checked, 1, 1, 0, 0, true, false, true},
      {"check with groups", groups, 1, 1, 0, 0, false, false, true},
  };
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    Kept K;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(lang) + ": " + std::string(c.name));
      std::string html = Render(ctx, ldapSection(ctx, Admin(), c.d));
      EXPECT_EQ(html.find("<b>"), std::string::npos);
      EXPECT_EQ(html.find("<i>"), std::string::npos);
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest(html, doc));
      bool form = c.d.Editable;
      const XPathCheck checks[] = {
          {.name = "head", .xpath = "/div[1][@class='set-section']/div/h3[@class='set-subtitle']", .text = K(T(ctx, "ldap.title"))},
          {.name = "badge on", .xpath = "/div[1]/div/span[@class='badge bg-ok-bg text-ok'][.=$t]",
           .vars = {{"t", T(ctx, "ldap.active")}}, .count = Count(c.d.Active)},
          {.name = "badge off", .xpath = "/div[1]/div/span[contains(@class,'badge')][not(contains(@class,'text-ok'))]",
           .count = Count(!c.d.Active)},
          {.name = "subtitle", .xpath = "/div[1]/p", .text = K(T(ctx, "ldap.subtitle"))},
          {.name = "error box", .xpath = "/div[1]/div[contains(@class,'bg-crit-bg')][@role='alert']", .count = Count(!c.d.Error.empty())},
          {.name = "flash box", .xpath = "/div[1]/div[contains(@class,'border-accent')]", .count = Count(!c.d.Flash.empty())},
          {.name = "error before flash", .xpath = "/div[1]/div[@role='alert']/following-sibling::div[contains(@class,'border-accent')]",
           .count = Count(!c.d.Error.empty() && !c.d.Flash.empty())},
          {.name = "read-only note", .xpath = "/p[.=$t]", .vars = {{"t", T(ctx, "ldap.readonly")}}, .count = Count(!form)},
          {.name = "form", .xpath = "/form[@id='ldap-form'][@method='post'][@action='/settings/ldap'][@autocomplete='off']",
           .count = Count(form)},
          {.name = "token", .xpath = "/form/input[@type='hidden'][@name='csrf_token'][@value='tok-1']", .count = Count(form)},
          {.name = "three parts", .xpath = "/form/section[@class='set-section set-divider']/h3[@class='set-subtitle']",
           .count = form ? 3u : 0u},
          {.name = "ten fields", .xpath = "//div[contains(@class,'min-w-0')][.//*[starts-with(@name,'auth.ldap.')]]",
           .count = form ? 10u : 0u},
          {.name = "no save button", .xpath = "//button[not(@formaction)]", .count = 0},
          {.name = "no removal box", .xpath = "//input[starts-with(@name,'clear:')]", .count = 0},
          {.name = "ticked", .xpath = "//input[@type='checkbox'][@checked]", .count = c.ticked},
          {.name = "selected", .xpath = "//select[@id='ldap-default']/option[@selected]", .count = c.selected},
          {.name = "options", .xpath = "//select[@id='ldap-default']/option", .count = form ? 2u : 0u},
          {.name = "disabled", .xpath = "//*[@disabled]", .count = c.disabled},
          {.name = "pills", .xpath = "//label/span[contains(@class,'bg-info-bg')][@title]", .count = c.pills},
          {.name = "no password value", .xpath = "//input[@type='password'][@value]", .count = 0},
          {.name = "bind password placeholder", .xpath = "//input[@id='ldap-bindpw'][@autocomplete='new-password']",
           .count = Count(form), .attribute = form ? "placeholder" : nullptr,
           .value = form ? std::optional<std::string_view>(K(secretPlaceholder(ctx, c.d.BindPasswordSet))) : std::nullopt},
          {.name = "test button", .xpath = "//button[@type='submit'][@formaction='/settings/ldap/test'][@class='btn btn-ghost']",
           .count = Count(form)},
          {.name = "test ok", .xpath = "//button[@formaction='/settings/ldap/test']/following-sibling::span[contains(@class,'bg-ok-bg')]",
           .count = Count(c.test_ok)},
          {.name = "test crit", .xpath = "//button[@formaction='/settings/ldap/test']/following-sibling::span[contains(@class,'bg-crit-bg')]",
           .count = Count(c.test_crit)},
          {.name = "search", .xpath = "//input[@id='ldap-q'][@type='search'][@name='q'][@hx-post='/settings/ldap/groups'][@hx-include='#ldap-form'][@hx-target='#ldap-groups']",
           .count = Count(form), .attribute = "hx-trigger",
           .value = form ? std::optional<std::string_view>("keyup changed delay:400ms, search, focus once") : std::nullopt},
          {.name = "results box", .xpath = "//div[@id='ldap-groups'][not(node())]", .count = Count(form)},
          {.name = "check user", .xpath = "//input[@id='ldap-cuser'][@name='check_user']", .attribute = "value",
           .value = form ? std::optional<std::string_view>(c.d.CheckUser) : std::nullopt},
          {.name = "check password", .xpath = "//input[@id='ldap-cpw'][@type='password'][@name='check_password'][@autocomplete='new-password']",
           .count = Count(form)},
          {.name = "check button", .xpath = "//button[@formaction='/settings/ldap/check'][@class='btn btn-ghost self-end']",
           .count = Count(form)},
          {.name = "check badge", .xpath = "/form/section[3]/div[2]/span[contains(@class,'rounded-md')]",
           .count = Count(c.d.Check.has_value())},
          {.name = "check list", .xpath = "/form/section[3]//dl/dt", .count = c.check_dl ? 3u : 0u},
      };
      ExpectXPath(doc, checks);
    }
  }
}

TEST(LDAPSectionTest, CheckListAndPills) {
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    LDAPPageData d = Stored();
    d.Check = LDAPOutcome{.OK = true, .Message = "ok", .DN = "cn=\"a&b\",dc=test"};
    d.Env = {{"auth.ldap.base_dn", "QV_<BASE>"}};
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, ldapSection(ctx, Admin(), d)), doc));
    EXPECT_EQ(Strings(doc, "//dl/dt"),
              (std::vector<std::string>{"DN", T(ctx, "ldap.check_via"), T(ctx, "ldap.check_groups")}));
    EXPECT_EQ(Strings(doc, "//dl/dd[1]"), (std::vector<std::string>{"cn=\"a&b\",dc=test"}));
    EXPECT_EQ(XPathString(doc, "//dl/dd[2]"), T(ctx, "ldap.check_default"));
    EXPECT_EQ(XPathString(doc, "//dl/dd[3]"), "\u2014");
    EXPECT_EQ(XPathString(doc, "//label[@for='ldap-basedn']/span[2]"), "QV_<BASE>");
    EXPECT_EQ(XPathString(doc, "//label[@for='ldap-basedn']/span[2]/@title"), T(ctx, "cfg.env_hint", "QV_<BASE>"));
    EXPECT_EQ(XPathString(doc, "//input[@id='ldap-binddn']/@value"), "cn=\"r&d\",dc=test");
    EXPECT_EQ(XPathString(doc, "//label[@for='ldap-url']/span[1]"), T(ctx, "cfg.f.auth.ldap.url"));
    EXPECT_EQ(XPathString(doc, "//input[@id='ldap-url']/@placeholder"), T(ctx, "cfg.p.auth.ldap.url"));
    EXPECT_EQ(XPathString(doc, "//input[@id='ldap-basedn']/@placeholder"), "");
    EXPECT_EQ(Strings(doc, "//select[@id='ldap-default']/option"),
              (std::vector<std::string>{T(ctx, "cfg.o.auth.ldap.default_role.none"), T(ctx, "cfg.o.auth.ldap.default_role.viewer")}));
    // Hints: the five keys that have one.
    EXPECT_EQ(XPathCount(doc, "//div[contains(@class,'min-w-0')]/p[contains(@class,'text-xs')]"), 5u);
  }
}

}  // namespace
}  // namespace quorvane::web::views
