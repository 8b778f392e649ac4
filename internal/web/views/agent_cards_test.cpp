#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/agents.h"
#include "web/views/agents_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::XPathCheck;
using html::XPathCount;
using testing::At;
using testing::Lang;
using testing::Render;

const std::string kFingerprint = "sha256:AB:CD:EF";

using testing::Admin;

EnrollInfo Full() {
  return EnrollInfo{.Token = "enroll-secret",
                    .ServerURL = "https://qv.example.test:8444",
                    .AgentPort = true,
                    .Fingerprint = kFingerprint,
                    .Downloads = {{.Platform = "windows-amd64", .Label = "Windows x64", .OK = true},
                                  {.Platform = "linux-amd64", .Label = "Linux x64", .OK = true},
                                  {.Platform = "linux-arm64", .Label = "Linux ARM64", .OK = false}},
                    .MissingDir = "/var/lib/quorvane/agent-bin"};
}

// A fragment written by one component in lang, parsed.
template <class F>
pugi::xml_node Fragment(pugi::xml_document& doc, std::string_view lang, F write) {
  auto ctx = Lang(lang);
  std::string out = Render(ctx, [&](html::Writer& w) {
    w.Element("div", {{"id", "root"}}, [&] { write(ctx, w); });
  });
  EXPECT_TRUE(html::ParsePageForTest(out, doc)) << out.substr(0, 400);
  return doc.child("div");
}

pugi::xml_node Enroll(pugi::xml_document& doc, const EnrollInfo& info, std::string_view lang = "en") {
  return Fragment(doc, lang, [&](const base::Context& ctx, html::Writer& w) { enrollCard(ctx, w, info); });
}

pugi::xml_node Install(pugi::xml_document& doc, const std::vector<InstallJob>& jobs, std::string_view lang = "en") {
  AgentsPageData data;
  data.Jobs = jobs;
  return Fragment(doc, lang, [&](const base::Context& ctx, html::Writer& w) { installCard(ctx, w, Admin(), data); });
}

TEST(EnrollCardTest, Variants) {
  EnrollInfo via_web = Full();
  via_web.AgentPort = false;
  via_web.ViaWeb = true;
  EnrollInfo no_print = Full();
  no_print.Fingerprint = "";
  EnrollInfo no_token = Full();
  no_token.Token = "";
  EnrollInfo no_downloads = Full();
  no_downloads.Downloads.clear();
  EnrollInfo refused{.Token = "t", .Transport = "refused", .ServerURL = "http://qv.example.test:8080"};
  EnrollInfo feed = Full();
  feed.Downloads[2].OK = true;
  feed.MissingDir = "";

  const struct {
    std::string_view name;
    EnrollInfo info;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {"agent port with fingerprint",
       Full(),
       {{.name = "history off while a token shows", .xpath = "div[@class='card p-5']", .attribute = "hx-history", .value = "false"},
        {.name = "heading", .xpath = "div/h2[@class='section-title mb-3']", .text = "Enrollment"},
        {.name = "no transport box", .xpath = "div/p[contains(@class,'bg-warn-bg')]", .count = 0},
        {.name = "four lines",
         .xpath = "//pre[@data-enroll-yaml]",
         .text = "agent:\n  server_url: \"https://qv.example.test:8444\"\n  enroll_token: \"enroll-secret\"\n"
                 "  server_ca_fingerprint: \"sha256:AB:CD:EF\"\n"},
        {.name = "lines wrap, so none is cut", .xpath = "//pre[@data-enroll-yaml][contains(@class,'whitespace-pre-wrap')][contains(@class,'break-all')]", .count = 1},
        {.name = "copy button", .xpath = "//button[@type='button'][@data-enroll-copy]", .text = "Copy"},
        {.name = "what it says without a clipboard", .xpath = "//button[@data-enroll-copy]", .attribute = "data-selected",
         .value = "Selected. On an address without HTTPS the browser offers no clipboard: press Ctrl+C to copy."},
        {.name = "start command", .xpath = "//pre[@data-enroll-start]", .text = "quorvane-agent -config agent.yaml"},
        {.name = "port hint", .xpath = "//div[@class='space-y-3'][1]/p[1]", .text = "Agents connect through the agent port with a certificate of the built-in agent CA. HTTPS for the web UI is not needed for that."},
        {.name = "fingerprint block", .xpath = "//div[@class='space-y-3'][1]/div/code", .text = "sha256:AB:CD:EF"},
        {.name = "two columns", .xpath = "div/div[contains(@class,'lg:grid-cols-2')]/div", .count = 2},
        {.name = "links for OK platforms", .xpath = "//a[@hx-boost='false'][@download]", .count = 2},
        {.name = "first link", .xpath = "//a[1]", .attribute = "href", .value = "/agents/setup/windows-amd64"},
        {.name = "greyed platform", .xpath = "//span[contains(@class,'cursor-not-allowed')][contains(@class,'opacity-50')]", .text = "Linux ARM64"},
        {.name = "no link for it", .xpath = "//a[contains(@href,'linux-arm64')]", .count = 0},
        {.name = "missing hint", .xpath = "//p[@class='text-warn'][contains(.,'/var/lib/quorvane/agent-bin in one folder')]", .count = 1},
        {.name = "silent hint", .xpath = "//p[starts-with(.,'For software distribution')]", .count = 1},
        {.name = "glimmerant hint", .xpath = "div/p[contains(@class,'border-t')][starts-with(.,'Glimmerant connects')]", .count = 1}}},
      {"via the web port",
       via_web,
       {{.name = "three lines", .xpath = "//pre[@data-enroll-yaml]",
         .text = "agent:\n  server_url: \"https://qv.example.test:8444\"\n  enroll_token: \"enroll-secret\"\n"},
        {.name = "web hint", .xpath = "//p[starts-with(.,'Agents connect over HTTPS to the web port')]", .count = 1},
        {.name = "no port hint", .xpath = "//p[starts-with(.,'Agents connect through')]", .count = 0},
        {.name = "fingerprint still shown", .xpath = "//code[contains(@class,'break-all')]", .text = "sha256:AB:CD:EF"}}},
      {"agent port without fingerprint",
       no_print,
       {{.name = "three lines", .xpath = "//pre[@data-enroll-yaml][not(contains(.,'server_ca_fingerprint'))]", .count = 1},
        {.name = "no fingerprint block", .xpath = "//code", .count = 0}}},
      {"no token",
       no_token,
       {{.name = "no history attribute", .xpath = "div[@hx-history]", .count = 0},
        {.name = "warning", .xpath = "//p[@class='text-warn'][a/code='agent.enroll_token']",
         .text = "No enrollment token configured. To let agents register, set agent.enroll_token."},
        {.name = "no configuration", .xpath = "//pre", .count = 0},
        {.name = "no yaml hint", .xpath = "//p[starts-with(.,'Put the program file')]", .count = 0},
        {.name = "one column", .xpath = "div/div[contains(@class,'grid')]/div", .count = 1},
        {.name = "the key links to its settings field", .xpath = "//p[@class='text-warn']/a", .attribute = "href",
         .value = "/settings?s=agents#cfg-agent.enroll_token"},
        {.name = "no other links", .xpath = "//a[not(@data-token-setting)]", .count = 0},
        {.name = "no copy button", .xpath = "//button", .count = 0},
        {.name = "no glimmerant hint", .xpath = "div/p[contains(@class,'border-t')]", .count = 0},
        {.name = "fingerprint still shown", .xpath = "//div/code[contains(@class,'break-all')]", .text = "sha256:AB:CD:EF"}}},
      {"no downloads",
       no_downloads,
       {{.name = "one column", .xpath = "div/div[contains(@class,'grid')]/div", .count = 1},
        {.name = "no setup heading", .xpath = "//h3[.='Setup package']", .count = 0},
        {.name = "glimmerant hint", .xpath = "div/p[contains(@class,'border-t')]", .count = 1}}},
      {"refused on plain HTTP",
       refused,
       {{.name = "warning box above the grid",
         .xpath = "div/h2/following-sibling::p[1][contains(@class,'border-warn/30')][contains(@class,'bg-warn-bg')][contains(@class,'text-warn')]",
         .text = "The agent port is off (agent.listen_addr empty) and the dashboard runs without HTTPS, so agents are refused: "
                 "enrollment token and agent secrets would cross the network unencrypted. Switch the agent port on or set up HTTPS."},
        {.name = "no transport hint", .xpath = "//p[starts-with(.,'Agents connect')]", .count = 0},
        {.name = "plain address", .xpath = "//pre[contains(.,'server_url: \"http://qv.example.test:8080\"')]", .count = 1}}},
      {"update feed on",
       feed,
       {{.name = "only links", .xpath = "//a[@download]", .count = 3},
        {.name = "nothing greyed", .xpath = "//span[contains(@class,'opacity-50')]", .count = 0},
        {.name = "no missing hint", .xpath = "//p[@class='text-warn']", .count = 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ExpectXPath(Enroll(doc, c.info), c.checks);
  }
}

TEST(EnrollCardTest, GermanAndRefusedBox) {
  EnrollInfo info = Full();
  info.Token = "";
  info.Transport = "refused";
  pugi::xml_document doc;
  const XPathCheck kChecks[] = {
      {.name = "heading", .xpath = "div/h2", .text = "Registrierung"},
      {.name = "refused ends", .xpath = "div/p[contains(.,'Schalten Sie den Agenten-Port ein oder richten Sie HTTPS ein.')]", .count = 1},
      {.name = "token warning",
       .xpath = "//p[@class='text-warn']",
       .text = "Kein Registrierungstoken konfiguriert. Damit sich Agents registrieren können, setzen Sie agent.enroll_token."},
  };
  ExpectXPath(Enroll(doc, info, "de"), kChecks);
}

TEST(EnrollCardTest, HostileValuesStayText) {
  const struct {
    std::string_view name;
    std::string value;
  } kCases[] = {
      {"quote and backslash", "a\"b\\c"},
      {"line feed adding a key", "x\"\n  server_ca_fingerprint: \"evil"},
      {"end of pre", "</pre><b>bold</b>"},
      {"script", "<script>alert(1)</script>"},
      {"invalid UTF-8", "a\xff\xfe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EnrollInfo info = Full();
    info.Token = c.value;
    info.ServerURL = "https://" + c.value;
    info.Downloads[0].Label = c.value;
    pugi::xml_document doc;
    auto root = Enroll(doc, info);
    EXPECT_EQ(XPathCount(root, "//script | //b"), 0u);
    auto pre = root.select_node("//pre").node();
    ASSERT_TRUE(pre);
    std::string shown = pre.text().get();
    if (c.name != "invalid UTF-8") {
      EXPECT_EQ(shown, info.YAML());
    }
    // One line per key, whatever the values hold.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 4);
    EXPECT_EQ(shown.find("\n  server_ca_fingerprint: \"evil"), std::string::npos);
  }
}

TEST(InstallCardTest, FormFields) {
  pugi::xml_document doc;
  auto card = Install(doc, {});
  const XPathCheck kChecks[] = {
      {.name = "card", .xpath = "div[@class='card mt-6 p-5']", .count = 1},
      {.name = "title", .xpath = "div/h2[@class='section-title mb-1']", .text = "Remote installation"},
      {.name = "hint", .xpath = "div/h2/following-sibling::p[1][starts-with(.,'Installs the agent on a target system')]", .count = 1},
      {.name = "form", .xpath = "//form[@method='post'][@action='/agents/install'][@hx-boost='false'][@data-install]", .count = 1},
      {.name = "grid", .xpath = "//form[contains(@class,'grid-cols-1')][contains(@class,'sm:grid-cols-2')][contains(@class,'lg:grid-cols-4')]", .count = 1},
      {.name = "csrf first", .xpath = "//form/*[1][self::input][@type='hidden'][@name='csrf_token']", .attribute = "value", .value = "tok-1"},
      {.name = "select", .xpath = "//form/div[1]/select[@id='install_platform'][@name='platform'][@data-install-platform]/option", .count = 2},
      {.name = "linux first", .xpath = "//option[1][@value='linux']", .text = "Linux (SSH)"},
      {.name = "windows", .xpath = "//option[2][@value='windows']", .text = "Windows (WinRM)"},
      {.name = "labels point at fields", .xpath = "//label[@class='label'][@for=following-sibling::*[1]/@id]", .count = 7},
      {.name = "host", .xpath = "//div[@class='lg:col-span-2']/input[@id='install_host'][@name='host'][@required]", .count = 1},
      {.name = "port", .xpath = "//input[@id='install_port'][@inputmode='numeric'][@data-install-port][not(@value)]", .attribute = "placeholder", .value = "22"},
      {.name = "user", .xpath = "//input[@id='install_user'][@required][@autocomplete='off']", .attribute = "placeholder", .value = "root"},
      {.name = "password", .xpath = "//input[@id='install_password'][@type='password'][@autocomplete='off'][@name='password']", .count = 1},
      {.name = "host key cell", .xpath = "//div[@data-install-for='linux'][contains(@class,'sm:col-span-2 lg:col-span-2')]/input[@name='host_key'][contains(@class,'font-mono')]",
       .attribute = "placeholder", .value = "ssh-ed25519 AAAA..."},
      {.name = "host key title", .xpath = "//input[@name='host_key'][starts-with(@title,'Without a host key Quorvane first reads')]", .count = 1},
      {.name = "windows boxes hidden", .xpath = "//div[@data-install-for='windows'][contains(@class,'hidden')][contains(@class,'lg:pt-7')]//input[@type='checkbox']", .count = 2},
      {.name = "https box", .xpath = "//label/input[@name='https'][@value='1'][@data-install-https][not(@checked)]/..", .text = "WinRM over HTTPS (port 5986)"},
      {.name = "insecure box", .xpath = "//label/input[@name='insecure'][@value='1'][not(@checked)]/..", .text = "Do not verify the target's certificate"},
      {.name = "key cell", .xpath = "//div[@data-install-for='linux'][contains(@class,'sm:col-span-2 lg:col-span-3')]/textarea[@name='private_key'][@rows='2']",
       .attribute = "placeholder", .value = "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {.name = "submit", .xpath = "//div[contains(@class,'lg:col-span-1')][contains(@class,'items-end')]/button[@type='submit'][contains(@class,'btn-primary')]", .text = "Install agent"},
      {.name = "linux hint shown", .xpath = "//div[contains(@class,'lg:col-span-4')]/p[@data-install-for='linux'][not(@class)][starts-with(.,'The user needs root rights, or sudo without a password. Without a host key')]", .count = 1},
      {.name = "windows hint hidden", .xpath = "//div[contains(@class,'lg:col-span-4')]/p[@data-install-for='windows'][@class='hidden'][starts-with(.,'PowerShell remoting')]", .count = 1},
      {.name = "form children", .xpath = "//form/*", .count = 11},
      {.name = "jobs heading", .xpath = "div/div[@class='form-section mt-6']/h3[@class='form-section-title']", .text = "Jobs"},
      {.name = "no jobs", .xpath = "div/div[@class='form-section mt-6']/p", .text = "No remote installation yet."},
      {.name = "no list", .xpath = "//ul", .count = 0},
      {.name = "script last in the card", .xpath = "div/*[last()][self::script][contains(.,'data-install-platform')]", .count = 1},
  };
  ExpectXPath(card, kChecks);
}

InstallJob Job(std::string id) {
  return InstallJob{.ID = std::move(id),
                    .Platform = "linux",
                    .Target = "root@web1:22",
                    .Started = At("2026-03-01T12:00:00Z"),
                    .Lines = {"12:00:00  connecting"}};
}

TEST(InstallCardTest, BadgeLadder) {
  InstallJob awaiting = Job("a");
  awaiting.HostKeyType = "ssh-ed25519";
  awaiting.HostKeyFingerprint = "SHA256:abc";
  InstallJob running_ok = Job("b");
  running_ok.OK = true;
  InstallJob done = Job("c");
  done.Finished = At("2026-03-01T12:01:00Z");
  done.OK = true;
  InstallJob failed = Job("d");
  failed.Finished = At("2026-03-01T12:01:00Z");
  const struct {
    std::string_view name, lang;
    InstallJob job;
    std::string badge_class, text;
    bool open, box;
  } kCases[] = {
      {"waiting for its key", "en", awaiting, "badge bg-warn-bg text-warn", "confirm host key", true, true},
      {"running with OK set", "en", running_ok, "badge bg-warn-bg text-warn", "running", true, false},
      {"done", "en", done, "badge bg-ok-bg text-ok", "done", false, false},
      {"failed", "en", failed, "badge bg-crit-bg text-crit", "failed", false, false},
      {"waiting, German", "de", awaiting, "badge bg-warn-bg text-warn", "Host-Schlüssel bestätigen", true, true},
      {"running, German", "de", running_ok, "badge bg-warn-bg text-warn", "läuft", true, false},
      {"done, German", "de", done, "badge bg-ok-bg text-ok", "fertig", false, false},
      {"failed, German", "de", failed, "badge bg-crit-bg text-crit", "fehlgeschlagen", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto card = Install(doc, {c.job}, c.lang);
    auto summary = card.select_node("//ul/li/details/summary").node();
    ASSERT_TRUE(summary);
    EXPECT_EQ(std::string(summary.child("span").attribute("class").value()), c.badge_class);
    EXPECT_EQ(std::string(summary.child("span").text().get()), c.text);
    EXPECT_EQ(static_cast<bool>(summary.parent().attribute("open")), c.open);
    EXPECT_EQ(XPathCount(card, "//details/div[@data-install-hostkey]"), c.box ? 1u : 0u);
    EXPECT_EQ(XPathCount(card, "//details/pre[contains(@class,'bg-black/30')][.='12:00:00  connecting']"), 1u);
    const char* when = c.lang == "de" ? "linux \u00b7 01.03.2026, 13:00" : "linux \u00b7 2026-03-01 13:00";
    EXPECT_EQ(std::string(summary.select_node("span[contains(@class,'text-xs')]").node().text().get()), when);
  }
}

TEST(InstallCardTest, HostKeyBox) {
  InstallJob job = Job("0011223344556677");
  job.HostKeyType = "ssh-ed25519";
  job.HostKeyFingerprint = "SHA256:Zm9v";
  pugi::xml_document doc;
  auto box = Fragment(doc, "en", [&](const base::Context& ctx, html::Writer& w) { installHostKey(ctx, w, Admin(), job); });
  const XPathCheck kChecks[] = {
      {.name = "warning box", .xpath = "div[@data-install-hostkey][contains(@class,'border-warn/30')][contains(@class,'bg-warn-bg')]", .count = 1},
      {.name = "question", .xpath = "div/p[1][@class='font-semibold']", .text = "Is this the host key of root@web1:22?"},
      {.name = "key", .xpath = "div/p[2][contains(@class,'font-mono')][contains(@class,'break-all')]", .text = "ssh-ed25519 SHA256:Zm9v"},
      {.name = "command", .xpath = "div/p[3][contains(.,'\"ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub\" on its console')]", .count = 1},
      {.name = "form", .xpath = "div/form[@method='post'][@action='/agents/install/0011223344556677/hostkey'][@hx-boost='false']", .count = 1},
      {.name = "csrf", .xpath = "//input[@name='csrf_token']", .attribute = "value", .value = "tok-1"},
      {.name = "bound fingerprint", .xpath = "//input[@type='hidden'][@name='fingerprint']", .attribute = "value", .value = "SHA256:Zm9v"},
      {.name = "confirm", .xpath = "//button[@type='submit'][@name='decision'][@value='confirm'][contains(@class,'btn-primary')]", .text = "Fingerprint matches, install"},
      {.name = "reject", .xpath = "//button[@type='submit'][@name='decision'][@value='reject'][contains(@class,'btn-ghost')]", .text = "Cancel installation"},
  };
  ExpectXPath(box, kChecks);
}

TEST(InstallJobTest, HostKeyCommand) {
  const std::string kAll = "cat /etc/ssh/ssh_host_*_key.pub | ssh-keygen -lf -";
  const struct {
    std::string_view name;
    std::string type, want;
  } kCases[] = {
      {"ed25519", "ssh-ed25519", "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub"},
      {"rsa", "ssh-rsa", "ssh-keygen -lf /etc/ssh/ssh_host_rsa_key.pub"},
      {"ecdsa", "ecdsa-sha2-nistp256", "ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub"},
      {"empty", "", kAll},
      {"unknown", "ssh-dss", kAll},
      {"hostile", "<b>ssh-rsa</b>", kAll},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InstallJob{.HostKeyType = c.type}.HostKeyCommand(), c.want);
  }
}

TEST(InstallCardTest, HostileJobsStayText) {
  InstallJob job = Job("0011223344556677");
  job.Target = "<b>root</b>@h\x1b[31m\r:22";
  job.HostKeyType = "<script>x</script>";
  job.HostKeyFingerprint = "SHA256:\"><i>";
  job.Lines = {"  <script>alert(1)</script>", "  \x1b[1mbold\x1b[0m\r", "  bad \xff\xfe utf-8"};
  pugi::xml_document doc;
  auto card = Install(doc, {job});
  EXPECT_EQ(XPathCount(card, "//b | //i | //details//script"), 0u);
  EXPECT_EQ(XPathCount(card, "//summary/span[@class='text-white'][starts-with(.,'<b>root</b>@h')]"), 1u);
  EXPECT_EQ(XPathCount(card, "//div[@data-install-hostkey]/p[2][.='<script>x</script> SHA256:\"><i>']"), 1u);
  EXPECT_EQ(XPathCount(card, "//input[@name='fingerprint'][@value='SHA256:\"><i>']"), 1u);
  EXPECT_EQ(XPathCount(card, "//details/pre[starts-with(.,'  <script>alert(1)</script>\n')]"), 1u);
  EXPECT_EQ(XPathCount(card, "//details/pre[contains(.,'bad \uFFFD\uFFFD utf-8')]"), 1u);
}

TEST(InstallCardTest, ManyAndLargeJobs) {
  std::vector<InstallJob> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back(Job(std::string(15, 'a') + static_cast<char>('a' + i % 6)));
  jobs[3].Lines = {std::string(1 << 20, 'x')};
  pugi::xml_document doc;
  auto card = Install(doc, jobs);
  EXPECT_EQ(XPathCount(card, "//ul[@class='space-y-2']/li/details[@open]"), 20u);
  EXPECT_EQ(std::string(card.select_node("//li[4]//pre").node().text().get()).size(), std::size_t{1} << 20);
}

TEST(AgentsPageCardsTest, OnlyAdministratorsSeeThem) {
  AgentsPageData data;
  data.Enroll = Full();
  data.Jobs = {Job("0011223344556677")};
  const struct {
    std::string role;
    std::size_t cards;
  } kRoles[] = {{"viewer", 0}, {"operator", 0}, {"admin", 1}};
  for (const auto& r : kRoles) {
    SCOPED_TRACE(r.role);
    pugi::xml_document doc;
    auto ctx = Lang("en");
    auto main = testing::RenderMain(ctx, AgentsPage(ctx, User{.Username = "u", .Role = r.role, .CSRF = "c"}, data), doc);
    const XPathCheck checks[] = {
        {.name = "enrolment card in its wrapper, after the list",
         .xpath = "div[@class='card p-5']/following-sibling::div[@class='mt-6']/div[@class='card p-5'][h2='Enrollment']", .count = r.cards},
        {.name = "installation card after the wrapper",
         .xpath = "div[@class='mt-6']/following-sibling::div[1][@class='card mt-6 p-5'][h2='Remote installation']", .count = r.cards},
        {.name = "token only in the configuration", .xpath = "//pre[contains(.,'enroll-secret')]", .count = r.cards},
        {.name = "no install form", .xpath = "//form[@data-install]", .count = r.cards},
        {.name = "no jobs", .xpath = "//details[.//pre]", .count = r.cards},
        {.name = "the page script once", .xpath = "//script[contains(.,'quorvaneRenameToggle')]", .count = 1},
    };
    ExpectXPath(main, checks);
  }
}

}  // namespace
}  // namespace quorvane::web::views
