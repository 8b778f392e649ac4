#include "web/views/deploypicker_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/credentials_test_internal.h"
#include "web/views/testing_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using testing::Lang;
using testing::Render;

TEST(DeployPickerTest, FormActionAndDefaultRunMode) {
  struct Case {
    const char* name;
    DeployPickerData data;
    std::string action;
    std::string_view mode;
  };
  const Case cases[] = {
      {"add, no agents", {.CertID = "c1"}, "/certificates/c1/tasks", "server"},
      {"add, agents", {.CertID = "c1", .Agents = {{.ID = "a1", .Name = "web-01"}}}, "/certificates/c1/tasks", "agent"},
      {"edit", {.CertID = "c1", .Agents = {{.ID = "a1"}}, .EditTaskID = "t9"}, "/certificates/c1/tasks/t9", "agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formAction(c.data), c.action);
    EXPECT_EQ(defaultRunMode(c.data), c.mode);
  }
}

DeployCard Nginx() {
  return DeployCard{.Type = "nginx", .Label = "NGINX", .Description = "Reloads nginx", .LogoCode = "nginx",
                    .Compatible = true, .Server = true, .AgentOK = true};
}

TEST(DeployCardTest, CompatibleAndNot) {
  DeployCard agent_only = Nginx();
  agent_only.Server = false;
  DeployCard withdrawn = Nginx();
  withdrawn.Compatible = false;
  withdrawn.Reason = "picker.withdrawn";
  struct Case {
    const char* name;
    DeployCard card;
    std::size_t buttons;
    std::optional<std::string_view> server;
    std::optional<std::string_view> agent_ok;
    std::string second_line;
  };
  const Case cases[] = {
      {"both modes", Nginx(), 1, "", "", "Reloads nginx"},
      {"agent only", agent_only, 1, std::nullopt, "", "Reloads nginx"},
      {"withdrawn", withdrawn, 0, std::nullopt, std::nullopt, "Temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = Lang("en");
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, deployCard(ctx, c.card)), doc));
    bool ok = c.buttons == 1;
    const XPathCheck checks[] = {
        {.name = "one root", .xpath = "/*", .count = 1},
        {.name = "button", .xpath = "/button[@type='button']", .count = c.buttons},
        {.name = "type", .xpath = "/*", .attribute = "data-card", .value = ok ? std::optional<std::string_view>("nginx") : std::nullopt},
        {.name = "server", .xpath = "/*", .attribute = "data-server", .value = c.server},
        {.name = "agent", .xpath = "/*", .attribute = "data-agent-ok", .value = c.agent_ok},
        {.name = "title", .xpath = "/*", .attribute = "title",
         .value = ok ? std::nullopt : std::optional<std::string_view>("Temporarily unavailable")},
        {.name = "dimmed", .xpath = "/div[contains(@class, 'opacity-40') and contains(@class, 'cursor-not-allowed')]",
         .count = 1 - c.buttons},
        {.name = "logo", .xpath = "//img", .attribute = "src", .value = "/logo/nginx"},
        {.name = "logo text", .xpath = "//img", .attribute = "alt", .value = ""},
        {.name = "greyscale", .xpath = "//img[contains(@class, 'grayscale')]", .count = 1 - c.buttons},
        {.name = "label", .xpath = "//*[@data-card-label]", .text = "NGINX"},
        {.name = "second line", .xpath = "//*[@data-card-label]/following-sibling::*[1]", .text = c.second_line},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(DeployCardTest, WithdrawnCardSaysWhatItMeans) {
  DeployCard withdrawn = Nginx();
  withdrawn.Compatible = false;
  withdrawn.Reason = "picker.withdrawn";
  withdrawn.ReasonDetail = "picker.withdrawn_detail";
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    base::Context ctx = Lang(lang);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, deployCard(ctx, withdrawn)), doc));
    const std::string reason = T(ctx, "picker.withdrawn");
    const std::string detail = T(ctx, "picker.withdrawn_detail");
    const std::string title = reason + ": " + detail;
    const XPathCheck checks[] = {
        {.name = "reason, then what it means", .xpath = "//*[@data-card-label]/following-sibling::*[1]", .text = reason},
        {.name = "meaning", .xpath = "//*[@data-card-label]/following-sibling::*[2][@data-card-reason]", .text = detail},
        {.name = "title", .xpath = "/div", .attribute = "title", .value = title},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(DeployFieldsTest, OneControlPerFieldByTheFirstFlag) {
  DeployCard card{.Type = "ssh",
                  .Fields = {
                      {.Key = "reload", .Label = "Reload", .Placeholder = "no", .Textarea = true, .Switch = true},
                      {.Key = "verify", .Label = "Verify", .Switch = true},
                      {.Key = "script", .Label = "Script", .Placeholder = "systemctl reload x", .Secret = true, .Textarea = true},
                      {.Key = "password", .Label = "Password", .Placeholder = "secret <p>", .Required = true, .Secret = true},
                      {.Key = "host", .Label = "Host", .Placeholder = "web.example.org", .Help = "Where to copy", .Required = true},
                  }};
  struct Case {
    const char* name;
    bool editing;
    std::string_view secret_placeholder;
  };
  const Case cases[] = {{"add", false, "secret <p>"}, {"edit", true, "stored \u2013 leave empty to keep it"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = Lang("en");
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, deployFields(ctx, card, c.editing)), doc));
    const XPathCheck checks[] = {
        {.name = "hidden block", .xpath = "/div[@data-fields='ssh' and contains(@class, 'hidden')]", .count = 1},
        {.name = "five controls", .xpath = "//*[@data-cfg]", .count = 5},
        {.name = "all disabled", .xpath = "//*[@data-cfg and @disabled='disabled']", .count = 5},
        {.name = "no names", .xpath = "//*[@data-cfg and @name]", .count = 0},
        {.name = "none required", .xpath = "//*[@required]", .count = 0},
        {.name = "no values", .xpath = "//*[@data-cfg and @value]", .count = 0},
        {.name = "ids", .xpath = "//*[@id='ssh_reload' and @data-cfg='reload']", .count = 1},
        {.name = "labels point at them", .xpath = "//label[@for='ssh_host']", .count = 1},
        {.name = "switch before text area", .xpath = "//select[@id='ssh_reload']", .count = 1},
        {.name = "switch options", .xpath = "//select[@id='ssh_reload']/option", .count = 2},
        {.name = "placeholder no starts on No", .xpath = "//select[@id='ssh_reload']/option[@selected]", .attribute = "value",
         .value = "no"},
        {.name = "no placeholder starts on Yes", .xpath = "//select[@id='ssh_verify']/option[@selected]", .attribute = "value",
         .value = "yes"},
        {.name = "switch texts", .xpath = "//select[@id='ssh_verify']/option[2]", .text = "No"},
        {.name = "text area before secret", .xpath = "//textarea[@id='ssh_script']", .attribute = "rows", .value = "8"},
        {.name = "text area placeholder", .xpath = "//textarea[@id='ssh_script']", .attribute = "placeholder",
         .value = "systemctl reload x"},
        {.name = "secret", .xpath = "//input[@id='ssh_password']", .attribute = "type", .value = "password"},
        {.name = "no saved password", .xpath = "//input[@id='ssh_password']", .attribute = "autocomplete", .value = "new-password"},
        {.name = "secret placeholder", .xpath = "//input[@id='ssh_password']", .attribute = "placeholder",
         .value = c.secret_placeholder},
        {.name = "text", .xpath = "//input[@id='ssh_host']", .attribute = "type", .value = "text"},
        {.name = "text placeholder verbatim", .xpath = "//input[@id='ssh_host']", .attribute = "placeholder",
         .value = "web.example.org"},
        {.name = "stars of the required", .xpath = "//label/span[contains(@class, 'text-crit') and . = '*']", .count = 2},
        {.name = "star on the host", .xpath = "//label[@for='ssh_host']", .text = "Host *"},
        {.name = "help only where given", .xpath = "//p", .count = 1},
        {.name = "help", .xpath = "//input[@id='ssh_host']/following-sibling::p", .text = "Where to copy"},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(DeployCardTest, ManyCardsAndFieldsStayText) {
  base::Context ctx = Lang("en");
  DeployCard card = Nginx();
  card.Type = "x\"><b>t</b>";
  card.Label = "<b>l</b>";
  card.LogoCode = "../<b>";
  card.Fields = {{.Key = "k\"><b>", .Label = "<b>f</b>", .Placeholder = "</textarea><b>", .Textarea = true}};
  std::string out = Render(ctx, [&](html::Writer& w) {
    deployCard(ctx, card)(w);
    deployFields(ctx, card, false)(w);
  });
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  EXPECT_EQ(XPathCount(doc, "//b"), 0u);
  EXPECT_EQ(XPathCount(doc, "//img[@src='/logo/..%2F%3Cb%3E']"), 1u);
  EXPECT_EQ(XPathCount(doc, "//textarea[@id='x\"><b>t</b>_k\"><b>']"), 1u);
}


DeployPickerData PickerData() {
  DeployCard pfx{.Type = "pfx", .Label = "PFX", .LogoCode = "pfx", .Compatible = true, .Server = true,
                 .Fields = {{.Key = "path", .Label = "Path", .Required = true}}};
  DeployCard iis{.Type = "iis", .Label = "IIS", .LogoCode = "iis", .Compatible = false, .Reason = "picker.no_agent_support"};
  return DeployPickerData{.CertID = "c1",
                          .CommonName = "shop <&> example.org",
                          .Cards = {Nginx(), pfx, iis},
                          .Agents = {{.ID = "a1", .Name = "web-01"}, {.ID = "a2", .Name = "web-02"}}};
}

pugi::xml_node RenderPicker(pugi::xml_document& doc, const DeployPickerData& d) {
  auto ctx = Lang("en");
  return testing::RenderMain(ctx, DeployPickerPage(ctx, d, User{.Role = "operator", .CSRF = "tok-9"}), doc);
}

TEST(DeployPickerPageTest, MarkersOfTheScript) {
  pugi::xml_document doc;
  pugi::xml_node main = RenderPicker(doc, PickerData());
  EXPECT_EQ(html::XPathString(doc, "/html/head/title"), "Add deployment \u2013 Quorvane");
  const XPathCheck checks[] = {
      {.name = "back link", .xpath = "div[1]/a[@href='/certificates/c1']", .text = "\u2190 Back to shop <&> example.org"},
      {.name = "heading", .xpath = "div[1]/h1", .text = "Add deployment"},
      {.name = "subtitle", .xpath = "div[1]/p", .text = "Choose how the certificate for shop <&> example.org is installed."},
      {.name = "root", .xpath = "div[@data-picker][not(@data-edit)]", .attribute = "data-default-mode", .value = "agent"},
      {.name = "agent-only tooltip", .xpath = "div[@data-picker]", .attribute = "data-msg-agent-only", .value = "Only via an agent"},
      {.name = "no-agent tooltip", .xpath = "div[@data-picker]", .attribute = "data-msg-no-agent",
       .value = "No enrolled agent supports this type"},
      {.name = "run mode box first", .xpath = "div[@data-picker]/div[1][@role='radiogroup'][not(contains(@class, 'hidden'))]",
       .attribute = "aria-label", .value = "Run on"},
      {.name = "two radios, none checked", .xpath = ".//input[@type='radio'][@name='run_mode'][@data-mode][not(@checked)]",
       .count = 2},
      {.name = "radio order", .xpath = ".//input[@name='run_mode'][1]", .attribute = "value", .value = "agent"},
      {.name = "hints", .xpath = ".//p[@data-mode-hint='agent'][not(contains(@class, 'hidden'))]"
                                 "/following-sibling::p[@data-mode-hint='server'][contains(@class, 'hidden')]",
       .count = 1},
      {.name = "grid", .xpath = "div[@data-picker]/div[@data-picker-cards]", .count = 1},
      {.name = "cards", .xpath = ".//*[@data-picker-cards]/button[@data-card]", .count = 2},
      {.name = "greyed card", .xpath = ".//*[@data-picker-cards]/div[@title]", .count = 1},
      {.name = "no note, no details", .xpath = ".//*[@data-preset-unusable] | .//details", .count = 0},
      {.name = "form box hidden after the grid",
       .xpath = "div[@data-picker]/div[@data-picker-cards]/following-sibling::div[1][@data-picker-form][contains(@class, 'hidden')]",
       .count = 1},
      {.name = "empty logo", .xpath = ".//img[@data-form-logo]", .attribute = "src", .value = ""},
      {.name = "empty title", .xpath = ".//h2[@data-form-title][not(node())]", .count = 1},
      {.name = "form", .xpath = ".//form[@data-form-el][@method='post']", .attribute = "action", .value = "/certificates/c1/tasks"},
      {.name = "csrf then type", .xpath = ".//form/input[1][@name='csrf_token']/following-sibling::input[1][@name='type'][@data-form-type]",
       .attribute = "value", .value = ""},
      {.name = "one field set per card", .xpath = ".//form/div[@data-fields]", .count = 3},
      {.name = "server box", .xpath = ".//form/div[@data-exec='server'][contains(@class, 'hidden')]/input[@name='agent_id'][@value='server'][@disabled]",
       .count = 1},
      {.name = "agent checkboxes", .xpath = ".//div[@data-exec='agent']//input[@type='checkbox'][@name='agent_id'][not(@checked)]",
       .count = 2},
      {.name = "agents label", .xpath = ".//div[@data-exec='agent']/div[1]", .text = "Agent(s) to run on"},
      {.name = "agents hint", .xpath = ".//div[@data-exec='agent']/p", .text = "Select one or more. A separate task is created for each agent."},
      {.name = "submit", .xpath = ".//form//button[@type='submit']", .text = "Add deployment"},
      {.name = "named inputs", .xpath = ".//form//*[@name][not(@name='csrf_token' or @name='type' or @name='agent_id')]", .count = 0},
      {.name = "no island without preset", .xpath = "script[@id='deploy-preset']", .count = 0},
      {.name = "script last", .xpath = "*[last()][self::script][not(@type)]", .count = 1},
      {.name = "no untrusted warning", .xpath = ".//*[@data-untrusted-find]", .count = 0},
  };
  ExpectXPath(main, checks);
}

TEST(DeployPickerPageTest, NoCardsLeaveAnEmptyGrid) {
  DeployPickerData d = PickerData();
  d.Cards.clear();
  pugi::xml_document doc;
  pugi::xml_node main = RenderPicker(doc, d);
  EXPECT_EQ(XPathCount(main, ".//*[@data-picker-cards]"), 1u);
  EXPECT_EQ(XPathCount(main, ".//*[@data-picker-cards]/*"), 0u);
  EXPECT_EQ(XPathCount(main, ".//*[@data-fields]"), 0u);
  EXPECT_EQ(XPathCount(main, ".//*[@data-picker-form][contains(@class, 'hidden')]"), 1u);
}

TEST(DeployPickerPageTest, ModesAgentsAndExplanations) {
  struct Case {
    const char* name;
    DeployPickerData d;
    std::string_view mode;
    std::size_t run_hidden;
    std::size_t hidden_agents;
    std::size_t radios;
    std::size_t checkboxes;
    std::optional<std::string_view> explanation;
    std::string_view label;
    std::string_view submit;
    std::size_t edit;
  };
  DeployPickerData none = PickerData();
  none.Agents.clear();
  DeployPickerData edit = PickerData();
  edit.EditTaskID = "t9";
  DeployPickerData fixed_edit = edit;
  fixed_edit.AgentFixed = true;
  fixed_edit.Agents.resize(1);
  DeployPickerData from_page = PickerData();
  from_page.AgentFixed = true;
  from_page.Agents.resize(1);
  DeployPickerData from_scan = from_page;
  from_scan.Suggested = true;
  DeployPickerData fixed_none = none;
  fixed_none.AgentFixed = true;
  const Case cases[] = {
      {"no agents", none, "server", 0, 0, 0, 0, "No agents enrolled yet. Enroll an agent, or choose Server above for exports, SSH and webhooks.",
       "Agent(s) to run on", "Add deployment", 0},
      {"edit", edit, "agent", 0, 0, 2, 0, std::nullopt, "Agent(s) to run on", "Save", 1},
      {"fixed in edit mode", fixed_edit, "agent", 1, 1, 0, 0,
       "This deployment installs on the system of its agent and stays with it. For another system, add a new one there.",
       "Agent", "Save", 1},
      {"fixed from the agent page", from_page, "agent", 1, 1, 0, 0,
       "The agent whose page you came from; the deployment runs on its system.", "Agent", "Add deployment", 0},
      {"fixed from a scan", from_scan, "agent", 1, 1, 0, 0,
       "The agent that found the application; the deployment runs on its system.", "Agent", "Add deployment", 0},
      {"fixed without agents", fixed_none, "server", 1, 0, 0, 0,
       "No agents enrolled yet. Enroll an agent, or choose Server above for exports, SSH and webhooks.", "Agent",
       "Add deployment", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    pugi::xml_node main = RenderPicker(doc, c.d);
    const XPathCheck checks[] = {
        {.name = "mode", .xpath = "div[@data-picker]", .attribute = "data-default-mode", .value = c.mode},
        {.name = "edit marker", .xpath = "div[@data-picker][@data-edit]", .count = c.edit},
        {.name = "run box hidden", .xpath = "div[@data-picker]/div[@role='radiogroup'][contains(@class, 'hidden')]",
         .count = c.run_hidden},
        {.name = "hidden agent", .xpath = ".//div[@data-exec='agent']/div/input[@type='hidden'][@name='agent_id'][@value='a1']",
         .count = c.hidden_agents},
        {.name = "agent name as text", .xpath = ".//div[@data-exec='agent']/div[input[@type='hidden']]", .count = c.hidden_agents},
        {.name = "radios", .xpath = ".//div[@data-exec='agent']//input[@type='radio'][@name='agent_id'][not(@checked)]",
         .count = c.radios},
        {.name = "checkboxes", .xpath = ".//div[@data-exec='agent']//input[@type='checkbox']", .count = c.checkboxes},
        {.name = "label", .xpath = ".//div[@data-exec='agent']/div[1]", .text = c.label},
        {.name = "submit", .xpath = ".//form//button[@type='submit']", .text = c.submit},
        {.name = "action", .xpath = ".//form", .attribute = "action",
         .value = c.edit ? "/certificates/c1/tasks/t9" : "/certificates/c1/tasks"},
    };
    ExpectXPath(main, checks);
    if (c.explanation) {
      EXPECT_EQ(html::XPathString(main, ".//div[@data-exec='agent']/p[last()]"), *c.explanation);
    } else {
      EXPECT_EQ(XPathCount(main, ".//div[@data-exec='agent']/p"), 0u);
    }
    if (c.edit) {
      EXPECT_EQ(html::XPathString(main, "div[1]/h1"), "Edit deployment");
    }
  }
}

TEST(DeployPickerPageTest, SuggestionPresetAndUntrustedWarning) {
  struct Case {
    const char* name;
    bool suggested;
    std::string reason;
    std::size_t warning;
  };
  const Case cases[] = {
      {"suggested, untrusted", true, "writable by everyone", 1},
      {"suggested, trusted", true, "", 0},
      {"not suggested, untrusted reason", false, "writable by everyone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeployPickerData d = PickerData();
    d.Suggested = c.suggested;
    d.AgentFixed = c.suggested;
    d.Preset = DeployPreset{.Type = "nginx", .AgentID = "a1",
                            .Config = {{"path", "</script><script>alert(1)</script>"}, {"mode", "\u2028x & y"}},
                            .FromScan = true, .UntrustedReason = c.reason};
    auto ctx = Lang("en");
    std::string page = Render(ctx, DeployPickerPage(ctx, d, User{.Role = "operator", .CSRF = "t"}));
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(page, doc));
    pugi::xml_node main = doc.select_node("/html/body/main").node();
    std::size_t s = c.suggested ? 1 : 0;
    const XPathCheck checks[] = {
        {.name = "note first", .xpath = "div[@data-picker]/p[@data-preset-unusable][contains(@class, 'hidden')][contains(@class, 'order-first')]",
         .count = s},
        {.name = "grid in closed details last",
         .xpath = "div[@data-picker]/details[not(@open)][contains(@class, 'order-last')]//div[@data-picker-cards]", .count = s},
        {.name = "summary", .xpath = "div[@data-picker]/details/summary", .count = s},
        {.name = "form box first", .xpath = "div[@data-picker]/div[@data-picker-form][contains(@class, 'order-first')]", .count = s},
        {.name = "caption", .xpath = ".//div[@data-picker-form]/p[1]", .count = s},
        {.name = "warning", .xpath = ".//div[@data-picker-form]/div[@data-untrusted-find]", .count = c.warning},
        {.name = "warning above the form", .xpath = ".//div[@data-untrusted-find]/following-sibling::form", .count = c.warning},
        {.name = "island after the root", .xpath = "div[@data-picker]/following-sibling::script[1][@id='deploy-preset'][@type='application/json']",
         .count = 1},
    };
    ExpectXPath(main, checks);
    if (c.warning) {
      EXPECT_EQ(html::XPathString(main, ".//div[@data-untrusted-find]/p[1]"), "Caution, untrusted location: writable by everyone.");
    }
    auto island = nlohmann::json::parse(html::XPathString(main, "script[@id='deploy-preset']"));
    EXPECT_EQ(island, nlohmann::json::parse(R"({"type":"nginx","agent":"a1","config":{"mode":"\u2028x & y","path":"</script><script>alert(1)</script>"}})"));
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(testing::ScriptEnds(page), XPathCount(doc, "//script"));
  }
}

}  // namespace
}  // namespace quorvane::web::views
