#include "web/views/wizard_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using testing::Lang;
using testing::Render;

TEST(CACardTest, RadioAndCard) {
  struct Case {
    const char* name;
    bool preselected;
    std::optional<std::string_view> checked;
  };
  const Case cases[] = {{"preselected", true, "checked"}, {"not preselected", false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(
        Render(Lang("en"), caCard("staging", "letsencrypt", "Let's Encrypt", "Staging <test>", c.preselected)), doc));
    const XPathCheck checks[] = {
        {.name = "one label", .xpath = "/label", .count = 1},
        {.name = "radio", .xpath = "/label/input[@type='radio' and @name='ca' and @value='staging']", .count = 1},
        {.name = "checked", .xpath = "//input", .attribute = "checked", .value = c.checked},
        // Hidden from sight, not from the keyboard.
        {.name = "visually hidden", .xpath = "//input[contains(@class, 'sr-only')]", .count = 1},
        {.name = "not removed", .xpath = "//input[@hidden or @disabled or @tabindex]", .count = 0},
        {.name = "logo", .xpath = "//img", .attribute = "src", .value = "/logo/letsencrypt"},
        {.name = "logo text", .xpath = "//img", .attribute = "alt", .value = ""},
        {.name = "name", .xpath = "//*[@data-ca-name]", .text = "Let's Encrypt"},
        {.name = "hint", .xpath = "//*[@data-ca-hint]", .text = "Staging <test>"},
        {.name = "card follows the radio", .xpath = "/label/input/following-sibling::*[contains(@class, 'peer-checked:border-accent')]",
         .count = 1},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(WizardStepBadgeTest, NumberAndLabel) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), wizardStepBadge(3, "Validation")), doc));
  const XPathCheck checks[] = {
      {.name = "list item", .xpath = "/li", .attribute = "data-step-badge", .value = "3"},
      {.name = "muted", .xpath = "/li[contains(@class, 'text-slate-400') and not(contains(@class, 'text-accent'))]", .count = 1},
      {.name = "chip", .xpath = "/li/span[1]", .text = "3"},
      {.name = "label", .xpath = "/li/span[2]", .text = "Validation"},
  };
  ExpectXPath(doc, checks);
}


pugi::xml_node RenderWizard(pugi::xml_document& doc, const WizardData& data) {
  auto ctx = Lang("en");
  return testing::RenderMain(ctx, WizardPage(ctx, User{.Role = "operator", .CSRF = "tok-9"}, data), doc);
}

TEST(WizardPageTest, StepsAndFields) {
  WizardData data{.Projects = {{.ID = "p1", .Name = "Shop"}, {.ID = "p2", .Name = "Intranet"}}, .ProjectID = "p2"};
  pugi::xml_document doc;
  pugi::xml_node main = RenderWizard(doc, data);
  EXPECT_EQ(html::XPathString(doc, "/html/head/title"), "New certificate \u2013 Quorvane");
  const XPathCheck checks[] = {
      {.name = "back", .xpath = "div[1]/a[@href='/certificates']", .text = "\u2190 Back to domains"},
      {.name = "heading", .xpath = "div[1]/h1", .text = "New certificate"},
      {.name = "card", .xpath = "div[@data-wizard]/ol[@data-wizard-steps]/*", .count = 4},
      {.name = "form", .xpath = "div[@data-wizard]/form[@method='post'][@action='/certificates'][@hx-boost='false'][@novalidate]",
       .count = 1},
      {.name = "csrf", .xpath = ".//form/input[1][@name='csrf_token']", .attribute = "value", .value = "tok-9"},
      {.name = "no hidden extras", .xpath = ".//input[@name='deploy_agent' or @name='deploy_preset' or @name='self']", .count = 0},
      {.name = "four steps in order",
       .xpath = ".//form/section[1][@data-step='1'][not(contains(@class, 'hidden'))]/following-sibling::section[1][@data-step='2'][contains(@class, 'hidden')]"
                "/following-sibling::section[1][@data-step='3'][contains(@class, 'hidden')]/following-sibling::section[1][@data-step='4'][contains(@class, 'hidden')]",
       .count = 1},
      {.name = "project preselected", .xpath = ".//section[@data-step='1']//select[@name='project_id']/option[@selected]",
       .attribute = "value", .value = "p2"},
      {.name = "four CA radios", .xpath = ".//section[@data-step='1']//input[@type='radio'][@name='ca']", .count = 4},
      {.name = "staging preselected", .xpath = ".//input[@name='ca'][@checked]", .attribute = "value", .value = "staging"},
      {.name = "CA order",
       .xpath = ".//input[@name='ca'][@value='staging']/following::input[@name='ca'][1][@value='production']"
                "/following::input[@name='ca'][1][@value='zerossl']/following::input[@name='ca'][1][@value='google']",
       .count = 1},
      {.name = "staging note", .xpath = ".//section[@data-step='1']/p[@data-ca-for='staging']", .count = 1},
      {.name = "EAB hidden", .xpath = ".//section[@data-step='1']/div[@data-ca-for='zerossl google'][contains(@class, 'hidden')]//input[@name='eab_kid']",
       .count = 1},
      {.name = "account e-mail", .xpath = ".//section[@data-step='1']//input[@name='account_email'][@type='email'][@required]",
       .count = 1},
      {.name = "common name", .xpath = ".//section[@data-step='2']//input[@name='common_name'][@required]", .count = 1},
      {.name = "common name's refusal beside it",
       .xpath = ".//section[@data-step='2']//input[@name='common_name']/following-sibling::*[1][@data-field-error='common_name']",
       .count = 1},
      {.name = "further names' refusal beside them",
       .xpath = ".//section[@data-step='2']//input[@name='sans']/following-sibling::*[1][@data-field-error='sans']",
       .count = 1},
      {.name = "wildcard unchecked", .xpath = ".//section[@data-step='2']//input[@name='wildcard'][not(@checked)]", .count = 1},
      {.name = "sans", .xpath = ".//section[@data-step='2']//input[@name='sans']", .count = 1},
      {.name = "key type", .xpath = ".//section[@data-step='2']//select[@name='key_type']", .count = 1},
      {.name = "challenge", .xpath = ".//section[@data-step='3']//select[@name='challenge']", .count = 1},
      {.name = "dns block hidden", .xpath = ".//section[@data-step='3']/div[@data-challenge-for='dns-01'][contains(@class, 'hidden')]//*[@data-dns-fields]",
       .count = 1},
      {.name = "summary labels", .xpath = ".//section[@data-step='4']/dl[@data-wizard-summary][not(node())]", .attribute = "data-l-sans",
       .value = "SANs"},
      {.name = "summary yes", .xpath = ".//dl[@data-wizard-summary]", .attribute = "data-l-yes", .value = "yes"},
      {.name = "summary cred", .xpath = ".//dl[@data-wizard-summary]", .attribute = "data-l-cred", .value = "DNS credential"},
      {.name = "error box", .xpath = ".//section[@data-step='4']/*[@data-form-error]", .count = 1},
      {.name = "back button", .xpath = ".//form/div[last()]/button[1][@data-wizard-back]", .text = "\u2190 Back"},
      {.name = "next button", .xpath = ".//form/div[last()]/button[2][@data-wizard-next]", .text = "Next \u2192"},
      {.name = "submit hidden", .xpath = ".//form/div[last()]/button[3][@type='submit'][@data-wizard-submit][contains(@class, 'hidden')]",
       .text = "Create certificate"},
      {.name = "script after the card", .xpath = "div[@data-wizard]/following-sibling::script", .count = 1},
  };
  ExpectXPath(main, checks);
}

TEST(WizardPageTest, HiddenFieldsFromTheQuery) {
  struct Case {
    const char* name;
    WizardData data;
    std::optional<std::string_view> agent;
    std::optional<std::string_view> preset;
    std::size_t self;
  };
  const Case cases[] = {
      {"agent and preset", {.AgentID = "a1", .Preset = "app=3&scan=17"}, "a1", "app=3&scan=17", 0},
      {"agent alone", {.AgentID = "a1"}, "a1", std::nullopt, 0},
      {"preset alone is dropped", {.Preset = "app=3&scan=17"}, std::nullopt, std::nullopt, 0},
      {"self", {.Self = true}, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    pugi::xml_node main = RenderWizard(doc, c.data);
    const XPathCheck checks[] = {
        {.name = "deploy_agent", .xpath = ".//form/input[@type='hidden'][@name='deploy_agent']", .count = c.agent ? 1u : 0u},
        {.name = "deploy_preset", .xpath = ".//form/input[@type='hidden'][@name='deploy_preset']", .count = c.preset ? 1u : 0u},
        {.name = "self", .xpath = ".//form/input[@type='hidden'][@name='self'][@value='1']", .count = c.self},
        {.name = "self hint", .xpath = ".//form/p[starts-with(., 'After it is issued')]", .count = c.self},
    };
    ExpectXPath(main, checks);
    EXPECT_EQ(html::XPathAttribute(main, ".//input[@name='deploy_agent']", "value"), c.agent);
    EXPECT_EQ(html::XPathAttribute(main, ".//input[@name='deploy_preset']", "value"), c.preset);
  }
}

TEST(WizardPageTest, NamesFromTheQueryStayValues) {
  WizardData data{.CommonName = "\"><script>x</script>", .SANs = testing::kBadUTF8 + ", " + testing::kLong};
  auto ctx = Lang("en");
  std::string page = Render(ctx, WizardPage(ctx, User{.Role = "operator"}, data));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  EXPECT_EQ(html::XPathAttribute(doc, "//input[@name='common_name']", "value"), data.CommonName);
  auto sans = html::XPathAttribute(doc, "//input[@name='sans']", "value");
  ASSERT_TRUE(sans);
  EXPECT_EQ(sans->size(), std::string("a\uFFFD\uFFFD b\uFFFD(\uFFFD\uFFFD\uFFFD, ").size() + testing::kLong.size());
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web::views
