// The configuration editor's section and its field controls.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "i18n/catalog.h"
#include "web/views/configview.h"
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
using testing::CatalogOverride;
using testing::Kept;
using testing::Lang;
using testing::Render;
using testing::Strings;

const std::vector<std::string> kTwo = {"127.0.0.1", "0.0.0.0"};

std::vector<std::string> Three(std::string host) { return {"127.0.0.1", "0.0.0.0", std::move(host)}; }

TEST(ListenOfTest, HostPortAndChoices) {
  const struct {
    std::string_view name;
    std::string addr;
    std::string host, port;
    std::vector<std::string> choices;
  } kCases[] = {
      {.name = "empty", .addr = "", .host = "127.0.0.1", .choices = kTwo},
      {.name = "port without colon", .addr = "8080", .host = "127.0.0.1", .choices = kTwo},
      {.name = "all interfaces by an empty host", .addr = ":8080", .host = "0.0.0.0", .port = "8080", .choices = kTwo},
      {.name = "this machine", .addr = "127.0.0.1:443", .host = "127.0.0.1", .port = "443", .choices = kTwo},
      {.name = "all interfaces", .addr = "0.0.0.0:80", .host = "0.0.0.0", .port = "80", .choices = kTwo},
      {.name = "one address", .addr = "10.1.2.3:8443", .host = "10.1.2.3", .port = "8443", .choices = Three("10.1.2.3")},
      {.name = "bracketed IPv6", .addr = "[::1]:8443", .host = "::1", .port = "8443", .choices = Three("::1")},
      {.name = "bracketed IPv6 without port", .addr = "[::1]", .host = "127.0.0.1", .choices = kTwo},
      {.name = "a name", .addr = "host.example:9000", .host = "host.example", .port = "9000",
       .choices = Three("host.example")},
      {.name = "IPv6 without brackets", .addr = "::1", .host = "127.0.0.1", .choices = kTwo},
      {.name = "unclosed bracket", .addr = "[::1", .host = "127.0.0.1", .choices = kTwo},
      {.name = "stray bracket", .addr = "a]b", .host = "127.0.0.1", .choices = kTwo},
      {.name = "colons only", .addr = ":::", .host = "127.0.0.1", .choices = kTwo},
      {.name = "empty port", .addr = "host:", .host = "host", .choices = Three("host")},
      {.name = "one colon", .addr = ":", .host = "0.0.0.0", .choices = kTwo},
      {.name = "bracket inside the brackets", .addr = "[a[b]:1", .host = "127.0.0.1", .choices = kTwo},
      {.name = "10 KB of text", .addr = testing::kLong, .host = "127.0.0.1", .choices = kTwo},
      {.name = "10 KB host", .addr = testing::kLong + ":1", .host = testing::kLong, .port = "1",
       .choices = Three(testing::kLong)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ListenParts got = listenOf(c.addr);
    EXPECT_EQ(got.Host, c.host);
    EXPECT_EQ(got.Port, c.port);
    EXPECT_EQ(got.Choices, c.choices);
  }
}

TEST(ReachLabelTest, EachChoiceInBothLanguages) {
  const struct {
    std::string_view lang, host, want;
  } kCases[] = {
      {"en", "0.0.0.0", "All interfaces (0.0.0.0)"},
      {"en", "127.0.0.1", "This machine only (127.0.0.1)"},
      {"en", "10.1.2.3", "Only 10.1.2.3"},
      {"en", "::1", "Only ::1"},
      {"de", "0.0.0.0", "Alle Schnittstellen (0.0.0.0)"},
      {"de", "127.0.0.1", "Nur dieser Rechner (127.0.0.1)"},
      {"de", "host.example", "Nur host.example"},
      {"en", "%d<b>", "Only %d<b>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.host));
    EXPECT_EQ(reachLabel(Lang(c.lang), c.host), c.want);
  }
}

// The proxy test's button names the host the server's test reaches; both
// change together or the button tells the operator about the wrong site.
TEST(ProxyTestTextTest, NamesTheHostTheTestReaches) {
  std::string_view url = QV_PROXY_TEST_URL;
  ASSERT_TRUE(url.starts_with("https://") || url.starts_with("http://")) << url;
  url.remove_prefix(url.find("://") + 3);
  std::string host(url.substr(0, url.find_first_of(":/?#")));
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(T(Lang("en"), "cfg.proxy_test"), "Test the connection to " + host);
  EXPECT_EQ(T(Lang("de"), "cfg.proxy_test"), "Verbindung zu " + host + " testen");
}

TEST(ConfigBadgesTest, EnvironmentFirstThenPending) {
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    for (bool env : {false, true}) {
      for (bool pending : {false, true}) {
        SCOPED_TRACE(std::string(lang) + (env ? " env" : "") + (pending ? " pending" : ""));
        ConfigField f{.Key = "server.http_addr", .Kind = "listen", .Env = env ? "QUORVANE_SERVER_HTTP_ADDR" : "",
                      .Pending = pending};
        pugi::xml_document doc;
        ASSERT_TRUE(ParsePageForTest("<p>" + Render(ctx, configBadges(ctx, f)) + "</p>", doc));
        std::vector<std::string> want;
        if (env) want.push_back("QUORVANE_SERVER_HTTP_ADDR");
        if (pending) want.push_back(T(ctx, "cfg.pending_one"));
        EXPECT_EQ(Strings(doc, "/p/span"), want);
        Kept K;
        const XPathCheck checks[] = {
            {.name = "info badge", .xpath = "/p/span[1][contains(@class,'bg-info-bg')][contains(@class,'text-info')]"
                                            "[contains(@class,'font-mono')]",
             .count = env ? 1u : 0u},
            {.name = "hint as title", .xpath = "/p/span[1][@title=$t]",
             .vars = {{"t", T(ctx, "cfg.env_hint", "QUORVANE_SERVER_HTTP_ADDR")}}, .count = env ? 1u : 0u},
            {.name = "warn badge last", .xpath = "/p/span[last()][contains(@class,'bg-warn-bg')][contains(@class,'text-warn')]",
             .count = pending ? 1u : 0u},
        };
        ExpectXPath(doc, checks);
      }
    }
  }
}

struct FieldCase {
  std::string_view name;
  ConfigField f;
  std::vector<XPathCheck> checks;
};

// Each case renders one field into a cell; the checks start at the cell.
TEST(ConfigFieldTest, ControlsByKind) {
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    Kept K;
    std::string reach = T(ctx, "cfg.reach");
    const FieldCase kCases[] = {
        {"bool exactly true", {.Key = "auth.ldap.start_tls", .Kind = "bool", .Value = "true"},
         {{.name = "checkbox", .xpath = "/div[@class='min-w-0']/label/input[@type='checkbox'][@name='auth.ldap.start_tls']"
                                        "[@value='true'][@checked]",
           .count = 1},
          {.name = "label text", .xpath = "/div/label/span", .text = K(T(ctx, "cfg.f.auth.ldap.start_tls") + " ")},
          {.name = "not disabled", .xpath = "//input[@disabled]", .count = 0},
          {.name = "no label for", .xpath = "//label[@for]", .count = 0}}},
        {"bool TRUE", {.Key = "auth.ldap.start_tls", .Kind = "bool", .Value = "TRUE"},
         {{.name = "unchecked", .xpath = "//input[@checked]", .count = 0}}},
        {"bool 1", {.Key = "auth.ldap.start_tls", .Kind = "bool", .Value = "1"},
         {{.name = "unchecked", .xpath = "//input[@checked]", .count = 0}}},
        {"bool empty", {.Key = "auth.ldap.start_tls", .Kind = "bool"},
         {{.name = "unchecked", .xpath = "//input[@checked]", .count = 0}}},
        {"bool from the environment",
         {.Key = "auth.ldap.start_tls", .Kind = "bool", .Value = "true", .Env = "QUORVANE_AUTH_LDAP_START_TLS", .Pending = true},
         {{.name = "disabled", .xpath = "/div/label/input[@disabled]", .count = 1},
          {.name = "badges in the span", .xpath = "/div/label/span/span", .count = 2}}},
        {"listen this machine",
         {.Key = "server.http_addr", .Kind = "listen", .Value = "127.0.0.1:8443", .Wide = true},
         {{.name = "wide cell", .xpath = "/div[@class='min-w-0 sm:col-span-2']", .count = 1},
          {.name = "label", .xpath = "/div/label[@class='label !flex flex-wrap items-center gap-2'][@for='cfg-server.http_addr']/span[1]",
           .text = K(T(ctx, "cfg.f.server.http_addr"))},
          {.name = "port first", .xpath = "/div/div/*[1][self::input][@id='cfg-server.http_addr']"
                                          "[@name='server.http_addr:port'][@value='8443'][@inputmode='numeric']"
                                          "[@placeholder='443'][@spellcheck='false'][contains(@class,'input')]",
           .count = 1},
          {.name = "host select second", .xpath = "/div/div/*[2][self::select][@name='server.http_addr:host'][@aria-label=$r]",
           .vars = {{"r", reach}}, .count = 1},
          {.name = "two choices", .xpath = "//option/@value", .count = 2},
          {.name = "this machine selected", .xpath = "//option[@selected]/@value", .text = "127.0.0.1"},
          {.name = "its text", .xpath = "//option[@selected]", .text = K(T(ctx, "cfg.reach.local"))},
          {.name = "help", .xpath = "/div/p[contains(@class,'text-xs')]", .text = K(T(ctx, "cfg.h.server.http_addr"))},
          {.name = "nothing disabled", .xpath = "//*[@disabled]", .count = 0}}},
        {"listen all interfaces", {.Key = "server.http_addr", .Kind = "listen", .Value = ":8080"},
         {{.name = "narrow cell", .xpath = "/div[@class='min-w-0']", .count = 1},
          {.name = "port", .xpath = "//input/@value", .text = "8080"},
          {.name = "all selected", .xpath = "//option[@selected]/@value", .text = "0.0.0.0"},
          {.name = "its text", .xpath = "//option[@selected]", .text = K(T(ctx, "cfg.reach.all"))}}},
        {"listen one address", {.Key = "server.http_addr", .Kind = "listen", .Value = "10.1.2.3:8443"},
         {{.name = "third choice selected", .xpath = "//option[3][@selected][@value='10.1.2.3']", .count = 1},
          {.name = "its text", .xpath = "//option[3]", .text = K(T(ctx, "cfg.reach.only", "10.1.2.3"))},
          {.name = "one selected", .xpath = "//option[@selected]", .count = 1}}},
        {"listen IPv6", {.Key = "server.http_addr", .Kind = "listen", .Value = "[::1]:8443"},
         {{.name = "::1 its own choice", .xpath = "//option[3][@selected][@value='::1']", .count = 1}}},
        {"listen empty", {.Key = "agent.listen_addr", .Kind = "listen"},
         {{.name = "empty port", .xpath = "//input[@value='']", .count = 1},
          {.name = "this machine", .xpath = "//option[@selected]/@value", .text = "127.0.0.1"}}},
        {"listen from the environment",
         {.Key = "server.http_addr", .Kind = "listen", .Value = ":443", .Env = "QUORVANE_SERVER_HTTP_ADDR"},
         {{.name = "port and select disabled", .xpath = "/div/div/*[@disabled]", .count = 2},
          {.name = "badge", .xpath = "/div/label/span[2]", .text = "QUORVANE_SERVER_HTTP_ADDR"}}},
        {"secret without value", {.Key = "server.api_token", .Kind = "secret"},
         {{.name = "password input", .xpath = "/div/input[@type='password'][@id='cfg-server.api_token'][@name='server.api_token']"
                                              "[@autocomplete='new-password'][@class='input']",
           .count = 1},
          {.name = "placeholder", .xpath = "/div/input/@placeholder", .text = K(T(ctx, "cfg.secret_none"))},
          {.name = "no value", .xpath = "//input[@value]", .count = 0},
          {.name = "no removal box", .xpath = "//input[@type='checkbox']", .count = 0}}},
        {"secret stored", {.Key = "server.api_token", .Kind = "secret", .Value = "s3cr3t-token", .SecretSet = true},
         {{.name = "placeholder", .xpath = "/div/input/@placeholder", .text = K(T(ctx, "cfg.secret_keep"))},
          {.name = "no value even when the record has one", .xpath = "//input[@value][not(@type='checkbox')]", .count = 0},
          {.name = "value never written", .xpath = "//@*[contains(.,'s3cr3t')]", .count = 0},
          {.name = "removal box", .xpath = "/div/label/input[@type='checkbox'][@name='clear:server.api_token'][@value='1']",
           .count = 1},
          {.name = "removal text", .xpath = "/div/label[input]/span", .text = K(T(ctx, "cfg.secret_clear"))}}},
        {"secret stored, from the environment",
         {.Key = "server.api_token", .Kind = "secret", .Env = "QUORVANE_SERVER_API_TOKEN", .SecretSet = true},
         {{.name = "disabled", .xpath = "/div/input[@type='password'][@disabled]", .count = 1},
          {.name = "no removal box", .xpath = "//input[@type='checkbox']", .count = 0}}},
        {"select", {.Key = "update.mode", .Kind = "select", .Value = "notify", .Options = {"auto", "notify", "off"}},
         {{.name = "select", .xpath = "/div/select[@class='input'][@id='cfg-update.mode'][@name='update.mode']", .count = 1},
          {.name = "options in order", .xpath = "//option[1][@value='auto']/following-sibling::option[1][@value='notify']"
                                                "/following-sibling::option[1][@value='off']",
           .count = 1},
          {.name = "one selected", .xpath = "//option[@selected]/@value", .text = "notify"},
          {.name = "label of the option", .xpath = "//option[@value='notify']", .text = K(T(ctx, "cfg.o.update.mode.notify"))},
          {.name = "no help", .xpath = "/div/p", .count = 0}}},
        {"select value matching no option",
         {.Key = "update.mode", .Kind = "select", .Value = "AUTO", .Options = {"auto", "notify", "off"}},
         {{.name = "none selected", .xpath = "//option[@selected]", .count = 0}}},
        {"option without catalogue entry",
         {.Key = "logging.format", .Kind = "select", .Value = "json", .Options = {"text", "json"}},
         {{.name = "value as text", .xpath = "//option[@value='text']", .text = "text"},
          {.name = "json", .xpath = "//option[@selected]", .text = "json"}}},
        {"select from the environment",
         {.Key = "logging.level", .Kind = "select", .Value = "info", .Options = {"info"}, .Env = "QUORVANE_LOGGING_LEVEL"},
         {{.name = "disabled", .xpath = "/div/select[@disabled]", .count = 1}}},
        {"text with placeholder", {.Key = "server.renew_interval", .Kind = "text", .Value = "2h"},
         {{.name = "input", .xpath = "/div/input[@class='input'][@id='cfg-server.renew_interval']"
                                     "[@name='server.renew_interval'][@value='2h'][@spellcheck='false'][not(@type)]",
           .count = 1},
          {.name = "placeholder", .xpath = "/div/input/@placeholder", .text = K(T(ctx, "cfg.p.server.renew_interval"))}}},
        {"text without placeholder entry", {.Key = "server.tls_key", .Kind = "text"},
         {{.name = "empty placeholder written", .xpath = "/div/input[@placeholder='']", .count = 1},
          {.name = "no help", .xpath = "/div/p", .count = 0}}},
        {"int as text", {.Key = "server.deploy_retries", .Kind = "int", .Value = "3"},
         {{.name = "input", .xpath = "/div/input[@value='3'][@name='server.deploy_retries']", .count = 1}}},
        {"list wide", {.Key = "server.dns_resolvers", .Kind = "list", .Value = "cloudflare, google", .Wide = true},
         {{.name = "wide", .xpath = "/div[@class='min-w-0 sm:col-span-2']/input[@value='cloudflare, google']", .count = 1}}},
        {"text from the environment, pending",
         {.Key = "auth.session_ttl", .Kind = "text", .Value = "1h", .Env = "QUORVANE_AUTH_SESSION_TTL", .Pending = true},
         {{.name = "disabled", .xpath = "/div/input[@disabled]", .count = 1},
          {.name = "info badge then warn badge", .xpath = "/div/label/span[2][contains(@class,'text-info')]"
                                                          "/following-sibling::span[1][contains(@class,'text-warn')]",
           .count = 1}}},
        {"unknown kind as text", {.Key = "x.y", .Kind = "colour", .Value = "red"},
         {{.name = "text input", .xpath = "/div/input[@name='x.y'][@value='red']", .count = 1},
          {.name = "label falls back to the key", .xpath = "/div/label/span", .text = "cfg.f.x.y"}}},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(lang) + ": " + std::string(c.name));
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest(Render(ctx, configField(ctx, c.f)), doc));
      EXPECT_EQ(XPathCount(doc, "/*"), 1u) << "one cell";
      ExpectXPath(doc, c.checks);
    }
  }
}

TEST(ConfigFieldTest, HelpOnlyWithACatalogueEntry) {
  CatalogOverride over({{"en", {{"cfg.h.server.tls_cert", std::nullopt}}}, {"de", {{"cfg.h.server.tls_cert", std::nullopt}}}});
  auto ctx = Lang("de");
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(ctx, configField(ctx, {.Key = "server.tls_cert", .Kind = "text"})), doc));
  EXPECT_EQ(XPathCount(doc, "//p"), 0u);
}

using testing::Admin;

ConfigPageData AllGroups() {
  return {.Path = "/etc/quorvane/config.yaml",
          .Groups = {{.ID = "web",
                      .Fields = {{.Key = "server.http_addr", .Kind = "listen", .Value = ":8443", .Wide = true},
                                 {.Key = "auth.session_ttl", .Kind = "text", .Value = "12h"}}},
                     {.ID = "auth",
                      .Fields = {{.Key = "auth.local_admin_user", .Kind = "text", .Value = "admin"},
                                 {.Key = "server.api_token", .Kind = "secret", .SecretSet = true}}},
                     {.ID = "proxy",
                      .Fields = {{.Key = "proxy.url", .Kind = "text"},
                                 {.Key = "proxy.password", .Kind = "secret"},
                                 {.Key = "proxy.no_proxy", .Kind = "list", .Wide = true}}},
                     {.ID = "update",
                      .Fields = {{.Key = "update.mode", .Kind = "select", .Value = "auto", .Options = {"auto", "notify", "off"}},
                                 {.Key = "update.interval", .Kind = "text", .Value = "6h"},
                                 {.Key = "update.window", .Kind = "text"}}}}};
}

TEST(ConfigSectionTest, NoticesFormAndExtras) {
  const ConfigPageData all = AllGroups();
  ConfigPageData pending = AllGroups();
  pending.Pending = {"auth.session_ttl", "server.http_addr"};
  ConfigPageData restartable = pending;
  restartable.CanRestart = true;
  ConfigPageData can_restart_only = AllGroups();
  can_restart_only.CanRestart = true;
  ConfigPageData both = AllGroups();
  both.Error = "could not write <config.yaml>";
  both.Flash = "Saved & done";
  ConfigPageData ok = AllGroups();
  ok.ProxyTest = ProxyTestResult{.OK = true, .Detail = "answered in 12ms via http://proxy:8080"};
  ConfigPageData failed = AllGroups();
  failed.ProxyTest = ProxyTestResult{.OK = false, .Detail = "connection refused (via http://proxy:8080)",
                                     .Hint = "Is the proxy running?"};
  ConfigPageData ok_hint = ok;
  ok_hint.ProxyTest->Hint = "slow answer";
  const struct {
    std::string_view name, section;
    const ConfigPageData& data;
    bool form, restart_notice, restart_form, error, flash, heading, password_link, test_row, ok, crit, hint;
  } kCases[] = {
      {.name = "web", .section = "web", .data = all, .form = true},
      {.name = "section without group", .section = "server", .data = pending, .restart_notice = true},
      {.name = "pending without restart", .section = "web", .data = pending, .form = true, .restart_notice = true},
      {.name = "pending with restart", .section = "web", .data = restartable, .form = true, .restart_notice = true,
       .restart_form = true},
      {.name = "restart without pending", .section = "web", .data = can_restart_only, .form = true},
      {.name = "error and flash", .section = "web", .data = both, .form = true, .error = true, .flash = true},
      {.name = "update", .section = "update", .data = all, .form = true, .heading = true},
      {.name = "auth", .section = "auth", .data = all, .form = true, .password_link = true},
      {.name = "proxy untested", .section = "proxy", .data = all, .form = true, .test_row = true},
      {.name = "proxy ok", .section = "proxy", .data = ok, .form = true, .test_row = true, .ok = true},
      {.name = "proxy failed with hint", .section = "proxy", .data = failed, .form = true, .test_row = true, .crit = true,
       .hint = true},
      {.name = "proxy ok with hint", .section = "proxy", .data = ok_hint, .form = true, .test_row = true, .ok = true,
       .hint = true},
      {.name = "a proxy result elsewhere", .section = "web", .data = failed, .form = true},
  };
  auto n = [](bool b) { return b ? 1u : 0u; };
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    Kept K;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(lang) + ": " + std::string(c.name));
      std::string html = Render(ctx, configSection(ctx, std::string(c.section), Admin(), c.data));
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest("<root>" + html + "</root>", doc));
      std::string fields = c.section == "update" ? "3" : c.section == "proxy" ? "3" : "2";
      const XPathCheck checks[] = {
          {.name = "error box", .xpath = "/root/div/div[@role='alert'][contains(@class,'border-crit/40')][contains(@class,'bg-crit-bg')]"
                                         "[contains(@class,'text-crit')]",
           .count = n(c.error)},
          {.name = "error text", .xpath = "/root/div/div[@role='alert']", .text = c.error ? "could not write <config.yaml>" : ""},
          {.name = "flash box", .xpath = "/root/div/div[contains(@class,'border-accent')][contains(@class,'bg-accent/10')]",
           .count = n(c.flash)},
          {.name = "error before flash", .xpath = "/root/div/div[@role='alert']/following-sibling::div[contains(@class,'bg-accent/10')]",
           .count = n(c.error && c.flash)},
          {.name = "restart notice", .xpath = "/root/div/div[contains(@class,'border-warn/30')][contains(@class,'bg-warn-bg')]"
                                              "[contains(@class,'text-warn')]",
           .count = n(c.restart_notice)},
          {.name = "service text", .xpath = "/root/div/div[contains(@class,'bg-warn-bg')]/span[.=$t]",
           .vars = {{"t", T(ctx, "cfg.pending_service")}}, .count = n(c.restart_form)},
          {.name = "manual text", .xpath = "/root/div/div[contains(@class,'bg-warn-bg')]/span[.=$t]",
           .vars = {{"t", T(ctx, "cfg.pending_manual")}}, .count = n(c.restart_notice && !c.restart_form)},
          {.name = "restart form", .xpath = "/root/div/div/form[@method='post'][@action='/settings/config/restart'][@hx-boost='false']"
                                            "[@data-confirm=$q][input[@type='hidden'][@name='csrf_token'][@value='tok-1']]",
           .vars = {{"q", T(ctx, "cfg.restart_confirm")}}, .count = n(c.restart_form)},
          {.name = "restart button", .xpath = "/root/div/div/form/button[@type='submit'][@class='btn btn-primary'][span=$t]"
                                              "[*[local-name()='svg'][@class='h-4 w-4']]",
           .vars = {{"t", T(ctx, "cfg.restart")}}, .count = n(c.restart_form)},
          {.name = "no form but the restart form", .xpath = "//form[not(@id='cfg-form')]", .count = n(c.restart_form)},
          {.name = "group form", .xpath = "/root/form[@id='cfg-form'][@method='post'][@action='/settings/config']"
                                          "[@autocomplete='off'][@class=$c]",
           .vars = {{"c", c.heading ? "set-section set-divider" : "set-section"}}, .count = n(c.form)},
          {.name = "token first", .xpath = "/root/form/*[1][self::input][@type='hidden'][@name='csrf_token'][@value='tok-1']",
           .count = n(c.form)},
          {.name = "s is the group", .xpath = "/root/form/*[2][self::input][@type='hidden'][@name='s'][@value=$s]",
           .vars = {{"s", std::string(c.section)}}, .count = n(c.form)},
          {.name = "no button but the extras", .xpath = "/root/form//button[not(@formaction)]", .count = 0},
          {.name = "update heading", .xpath = "/root/form/h3[@class='ul-title'][span=$t][*[local-name()='svg']]"
                                              "/following-sibling::p[1][.=$i]",
           .vars = {{"t", T(ctx, "update.settings")}, {"i", T(ctx, "cfg.i.update")}}, .count = n(c.heading)},
          {.name = "any heading", .xpath = "//h3", .count = n(c.heading)},
          {.name = "intro", .xpath = "/root/form/p[contains(@class,'text-slate-400')][.=$i]",
           .vars = {{"i", T(ctx, "cfg.i." + std::string(c.section))}}, .count = n(c.form)},
          {.name = "grid", .xpath = "/root/form/div[@class=$g]",
           .vars = {{"g", c.heading ? "grid gap-4 sm:grid-cols-2 lg:grid-cols-3" : "grid gap-4 sm:grid-cols-2"}},
           .count = n(c.form)},
          {.name = "password link", .xpath = "/root/form/div[contains(@class,'grid')]/following-sibling::p[1]"
                                             "[starts-with(.,$t)]/a[@href='/settings?s=account'][.=$l]",
           .vars = {{"t", T(ctx, "cfg.admin_password") + " "}, {"l", T(ctx, "settings.change_password")}},
           .count = n(c.password_link)},
          {.name = "any link", .xpath = "//a", .count = n(c.password_link)},
          {.name = "test button", .xpath = "/root/form/div[contains(@class,'grid')]/following-sibling::div[1]"
                                           "/button[@type='submit'][@class='btn btn-ghost'][@formaction='/settings/config/test-proxy']"
                                           "[span=$t][*[local-name()='svg'][@class='h-4 w-4']]",
           .vars = {{"t", T(ctx, "cfg.proxy_test")}}, .count = n(c.test_row)},
          {.name = "test button alone", .xpath = "/root/form/div[button[@formaction]]/*", .count = c.test_row ? (c.ok || c.crit ? 2u : 1u) : 0u},
          {.name = "ok result", .xpath = "/root/form/div/button/following-sibling::span[contains(@class,'text-ok')]"
                                         "[*[local-name()='svg'][@class='h-4 w-4']]/span",
           .count = n(c.ok), .text = c.ok ? K(c.data.ProxyTest->Detail) : ""},
          {.name = "crit result", .xpath = "/root/form/div/button/following-sibling::span[contains(@class,'text-crit')]",
           .count = n(c.crit), .text = c.crit ? K(c.data.ProxyTest->Detail) : ""},
          {.name = "hint below the row", .xpath = "/root/form/div[button]/following-sibling::p[contains(@class,'text-slate-400')]",
           .count = n(c.hint), .text = c.hint ? K(c.data.ProxyTest->Hint) : ""},
      };
      ExpectXPath(doc, checks);
      if (c.form) {
        EXPECT_EQ(XPathString(doc, "count(/root/form/div[contains(@class,'grid')]/div)"), fields);
      }
    }
  }
}

TEST(ConfigSectionTest, NoGroupsWritesNotices) {
  auto ctx = Lang("en");
  ConfigPageData data{.Pending = {"a"}, .Error = "file unreadable"};
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest("<root>" + Render(ctx, configSection(ctx, "web", Admin(), data)) + "</root>", doc));
  EXPECT_EQ(XPathCount(doc, "/root/div/*"), 2u);
  EXPECT_EQ(XPathCount(doc, "/root/*"), 1u);
  EXPECT_EQ(XPathCount(doc, "//form"), 0u);
  EXPECT_EQ(XPathCount(doc, "//button"), 0u);
}

// Texts from the file, the environment and the proxy test are written as
// text: the page still parses and reads back what was given (invalid UTF-8
// and NUL as U+FFFD).
TEST(ConfigSectionTest, HostileTextsStayText) {
  const std::string kHostile[] = {
      "a\"b'c", "<script>alert(1)</script>", "line\nbreak\r\n\ttab", testing::kBadUTF8,
      std::string("nul\0byte", 8), std::string(64 * 1024, 'q') + "<&>",
  };
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    for (const auto& bad : kHostile) {
      SCOPED_TRACE(std::string(lang) + ": " + bad.substr(0, 24));
      ConfigPageData data{
          .Groups = {{.ID = "proxy",
                      .Fields = {{.Key = "proxy.url", .Kind = "text", .Value = bad, .Env = bad, .Pending = true},
                                 {.Key = "proxy.password", .Kind = "secret", .Value = bad, .SecretSet = true},
                                 {.Key = "logging.level", .Kind = "select", .Value = bad, .Options = {"info", bad}},
                                 {.Key = "server.http_addr", .Kind = "listen", .Value = "[" + bad + "]:1"}}}},
          .Pending = {bad},
          .Flash = bad,
          .Error = bad,
          .ProxyTest = ProxyTestResult{.OK = false, .Detail = bad, .Hint = bad}};
      std::string html = Render(ctx, configSection(ctx, "proxy", Admin(), data));
      EXPECT_EQ(html.find("<script>"), std::string::npos);
      EXPECT_EQ(html.find('\0'), std::string::npos);
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest("<root>" + html + "</root>", doc));
      bool valid = bad != testing::kBadUTF8 && bad.find('\0') == std::string::npos;
      if (valid) {
        EXPECT_EQ(XPathCount(doc, "//input[@name='proxy.url'][@value=$v][@disabled]", {{"v", bad}}), 1u);
        EXPECT_EQ(XPathCount(doc, "//label[@for='cfg-proxy.url']/span[2][.=$v]", {{"v", bad}}), 1u);
        EXPECT_EQ(XPathCount(doc, "//label[@for='cfg-proxy.url']/span[2][@title=$t]",
                             {{"t", T(ctx, "cfg.env_hint", bad)}}),
                  1u);
        EXPECT_EQ(XPathCount(doc, "//select[@name='logging.level']/option[2][@value=$v]", {{"v", bad}}), 1u);
      }
      EXPECT_EQ(XPathCount(doc, "//input[@name='proxy.password'][@value]"), 0u) << "a secret's value is never written";
      EXPECT_EQ(XPathCount(doc, "//select[@name='logging.level']/option[@selected]"), 1u);
      EXPECT_EQ(XPathCount(doc, "/root/div/div[@role='alert']"), 1u);
      EXPECT_EQ(XPathCount(doc, "//form[@id='cfg-form']/div/span[contains(@class,'text-crit')]"), 1u);
      EXPECT_EQ(XPathCount(doc, "//select[@name='server.http_addr:host']/option"), 3u);
    }
  }
}

}  // namespace
}  // namespace quorvane::web::views
