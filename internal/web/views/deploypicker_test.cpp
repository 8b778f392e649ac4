#include "web/views/deploypicker_internal.h"

#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
}  // namespace quorvane::web::views
