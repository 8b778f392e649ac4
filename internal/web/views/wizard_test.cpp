#include "web/views/wizard_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <pugixml.hpp>

#include "html/testing.h"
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

}  // namespace
}  // namespace quorvane::web::views
