#include <gtest/gtest.h>

#include <string>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/signin.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::Lang;
using testing::Render;

pugi::xml_document Parsed(const std::string& page) {
  pugi::xml_document doc;
  EXPECT_TRUE(ParsePageForTest(page, doc));
  return doc;
}

TEST(LoginPageTest, StandsAloneWithTheFormAndItsFields) {
  auto doc = Parsed(Render(Lang("en"), Login(Lang("en"), "", "", "", "", "tok-1")));
  const XPathCheck checks[] = {
      {.name = "lang", .xpath = "/html", .attribute = "lang", .value = "en"},
      {.name = "title", .xpath = "/html/head/title", .text = "Sign in \u2013 Quorvane"},
      {.name = "no frame scripts", .xpath = "//script[@src]", .count = 0},
      {.name = "no navigation bar", .xpath = "//header", .count = 0},
      {.name = "no footer", .xpath = "//footer", .count = 0},
      {.name = "one card", .xpath = "/html/body/div[@class='card login-card']", .count = 1},
      {.name = "tools row first", .xpath = "//div[@class='login-tools']/following-sibling::div[1]", .attribute = "class",
       .value = "login-brand"},
      {.name = "word mark", .xpath = "//div[@class='login-brand']/h1/span[@class='wordmark']", .attribute = "aria-label",
       .value = "Quorvane"},
      {.name = "form posts to /login", .xpath = "//form", .attribute = "action", .value = "/login"},
      {.name = "one hidden field", .xpath = "//form//input[@type='hidden']", .count = 1},
      {.name = "token first", .xpath = "//form/*[1][self::input][@name='csrf_token']", .attribute = "value",
       .value = "tok-1"},
      {.name = "user name autofocus", .xpath = "//input[@name='username']", .attribute = "autofocus",
       .value = "autofocus"},
      {.name = "user name label", .xpath = "//label[@for='username']", .text = "Username"},
      {.name = "password type", .xpath = "//input[@name='password']", .attribute = "type", .value = "password"},
      {.name = "code optional", .xpath = "//input[@name='totp']", .attribute = "required", .value = std::nullopt},
      {.name = "code numeric", .xpath = "//input[@name='totp']", .attribute = "inputmode", .value = "numeric"},
      {.name = "code empty", .xpath = "//input[@name='totp']", .attribute = "value", .value = std::nullopt},
      {.name = "code hint dimmed", .xpath = "//label[@for='totp']/span[@class='text-slate-500']",
       .text = "(if enabled)"},
      {.name = "only the submit button and the toggle", .xpath = "//button", .count = 2},
      {.name = "submit", .xpath = "//form/button[@type='submit']", .text = "Sign in"},
      {.name = "no alert", .xpath = "//*[@role='alert']", .count = 0},
      {.name = "no hint", .xpath = "//p[contains(@class,'text-center')]", .count = 0},
      {.name = "no links beyond the language switch", .xpath = "//a[not(ancestor::nav)]", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(LoginPageTest, PartsFollowTheirInputs) {
  const struct {
    const char* name;
    std::string setup, err, first_run, default_url;
    std::size_t forms, alerts, hints, warnings, notices;
  } kCases[] = {
      {.name = "setup pending hides everything else", .setup = "http://127.0.0.1:8080/setup",
       .err = "login.err.invalid_credentials", .first_run = "admin", .default_url = "http://127.0.0.1:8080/login",
       .forms = 0, .alerts = 0, .hints = 0, .warnings = 0, .notices = 1},
      {.name = "error", .err = "login.err.rate_limited", .forms = 1, .alerts = 1},
      {.name = "first-run hint", .first_run = "root", .forms = 1, .hints = 1},
      {.name = "former default", .default_url = "http://127.0.0.1:8080/login", .forms = 1, .warnings = 1},
      {.name = "both hints", .first_run = "root", .default_url = "https://127.0.0.1:8443/login", .forms = 1,
       .hints = 1, .warnings = 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = Parsed(Render(Lang("en"), Login(Lang("en"), c.setup, c.err, c.first_run, c.default_url, "")));
    EXPECT_EQ(XPathCount(doc, "//form"), c.forms);
    EXPECT_EQ(XPathCount(doc, "//*[@role='alert']"), c.alerts);
    EXPECT_EQ(XPathCount(doc, "//p[contains(@class,'text-center')]"), c.hints);
    EXPECT_EQ(XPathCount(doc, "//*[@role='status' and contains(@class,'text-warn')]"), c.warnings);
    EXPECT_EQ(XPathCount(doc, "//*[@role='status' and contains(@class,'bg-accent/10')]"), c.notices);
    // The form's fields never keep a value that was typed.
    EXPECT_EQ(XPathCount(doc, "//form//input[@value and not(@name='csrf_token')]"), 0u);
  }
  auto both = Parsed(Render(Lang("en"), Login(Lang("en"), "", "", "root", "https://127.0.0.1:8443/login", "")));
  EXPECT_EQ(XPathString(both, "//p[contains(@class,'text-center')]"),
            "On first start a password for \u201croot\u201d was generated and shown once in the log or terminal UI.");
  EXPECT_EQ(XPathCount(both, "//p[contains(@class,'text-center')]/following::*[@role='status']"), 1u);
  EXPECT_EQ(XPathString(both, "//*[@role='status']/p[contains(@class,'font-mono')]"), "https://127.0.0.1:8443/login");
  EXPECT_EQ(XPathCount(both, "//a[@href='https://127.0.0.1:8443/login']"), 0u);
  auto pending = Parsed(Render(Lang("en"), Login(Lang("en"), "http://127.0.0.1:8080/setup", "", "", "", "")));
  EXPECT_EQ(XPathString(pending, "//*[@role='status']/p[3]"), "http://127.0.0.1:8080/setup");
}

TEST(LoginPageTest, EscapesAndTranslates) {
  auto doc = Parsed(Render(Lang("de"), Login(Lang("de"), "", "login.err.invalid_form", "<b>x</b>", "", "")));
  EXPECT_EQ(XPathString(doc, "/html/@lang"), "de");
  EXPECT_EQ(XPathCount(doc, "//b"), 0u);
  EXPECT_NE(XPathString(doc, "//p[contains(@class,'text-center')]").find("<b>x</b>"), std::string::npos);
  EXPECT_NE(XPathString(doc, "//*[@role='alert']"), "Invalid form submission.");
}

TEST(SetupPageTest, LocalVisitorGetsTheForm) {
  SetupData data{.Local = true, .URL = "http://127.0.0.1:8080/setup", .User = "root", .Token = "t0k", .MinLen = 8};
  auto doc = Parsed(Render(Lang("en"), views::Setup(Lang("en"), data)));
  const XPathCheck checks[] = {
      {.name = "title", .xpath = "/html/head/title", .text = "First-time setup \u2013 Quorvane"},
      {.name = "heading", .xpath = "//h2", .text = "First-time setup"},
      {.name = "intro with user", .xpath = "//h2/following-sibling::p[1]",
       .text = "Set the password for the user \u201croot\u201d. You sign in with it afterwards."},
      {.name = "token first", .xpath = "//form/*[1][self::input]", .attribute = "value", .value = "t0k"},
      {.name = "token field", .xpath = "//form/input[@type='hidden']", .attribute = "name", .value = "csrf_token"},
      {.name = "user read-only", .xpath = "//input[@name='username']", .attribute = "readonly", .value = "readonly"},
      {.name = "user value", .xpath = "//input[@name='username']", .attribute = "value", .value = "root"},
      {.name = "new minlength", .xpath = "//input[@name='new_password']", .attribute = "minlength", .value = "8"},
      {.name = "new autofocus", .xpath = "//input[@name='new_password']", .attribute = "autofocus",
       .value = "autofocus"},
      {.name = "confirm minlength", .xpath = "//input[@name='confirm_password']", .attribute = "minlength",
       .value = "8"},
      {.name = "hint", .xpath = "//input[@name='new_password']/following-sibling::p", .text = "At least 8 characters."},
      {.name = "submit", .xpath = "//form/button", .text = "Set password and sign in"},
      {.name = "no alert", .xpath = "//*[@role='alert']", .count = 0},
      {.name = "no notice", .xpath = "//*[@role='status']", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(SetupPageTest, ErrorsAndOtherComputers) {
  const struct {
    const char* name;
    bool local;
    std::string err;
    std::size_t forms;
    std::string alert;
  } kCases[] = {
      {.name = "short gets the length", .local = true, .err = "pw.err.short", .forms = 1,
       .alert = "The new password must have at least 9 characters."},
      {.name = "mismatch", .local = true, .err = "pw.err.mismatch", .forms = 1, .alert = "The new passwords do not match."},
      {.name = "elsewhere shows no error", .local = false, .err = "pw.err.save", .forms = 0, .alert = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetupData data{.Local = c.local, .URL = "https://127.0.0.1:8443/setup", .User = "admin", .Token = c.local ? "tk" : "",
                   .MinLen = 9, .ErrKey = c.err};
    auto doc = Parsed(Render(Lang("en"), views::Setup(Lang("en"), data)));
    EXPECT_EQ(XPathCount(doc, "//form"), c.forms);
    EXPECT_EQ(XPathString(doc, "//*[@role='alert']"), c.alert);
    if (!c.local) {
      EXPECT_EQ(XPathString(doc, "//*[@role='status']/p[3]"), "https://127.0.0.1:8443/setup");
      EXPECT_EQ(XPathCount(doc, "//input"), 0u);
    }
  }
}

TEST(ErrorKeyTextTest, OnlyTheShortPasswordKeyIsFormatted) {
  testing::CatalogOverride cat({{"en", {{"pw.err.mismatch", "%d differ"}}}});
  auto ctx = Lang("en");
  EXPECT_EQ(passwordError(ctx, {.MinLen = 8, .ErrKey = "pw.err.short"}),
            "The new password must have at least 8 characters.");
  EXPECT_EQ(passwordError(ctx, {.MinLen = 8, .ErrKey = "pw.err.mismatch"}), "%d differ");
  EXPECT_EQ(setupError(ctx, {.MinLen = 8, .ErrKey = "no.such.key"}), "no.such.key");
}

TEST(PasswordPageTest, BodyFollowsTheAccount) {
  User user{.Username = "ann", .Role = "admin", .CSRF = "c-1"};
  const struct {
    const char* name;
    PasswordData data;
    std::size_t forms;
    std::string paragraph;
    std::size_t forced, alerts;
  } kCases[] = {
      {.name = "local admin", .data = {.Local = true, .Supported = true}, .forms = 1},
      {.name = "from the environment", .data = {.Local = true, .Supported = false}, .forms = 0,
       .paragraph = "The admin password is set through the environment and cannot be changed here."},
      {.name = "directory user after posting", .data = {.Local = false, .Supported = true, .ErrKey = "pw.not_local"},
       .forms = 0,
       .paragraph = "Only the local admin account has a password here; directory users change theirs in the directory.",
       .alerts = 1},
      {.name = "forced with an error", .data = {.Local = true, .Supported = true, .Forced = true, .ErrKey = "pw.err.same"},
       .forms = 1, .forced = 1, .alerts = 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = Parsed(Render(Lang("en"), PasswordPage(Lang("en"), user, c.data)));
    EXPECT_EQ(XPathString(doc, "/html/head/title"), "Change password \u2013 Quorvane");
    EXPECT_EQ(XPathCount(doc, "//main//form[@action='/account/password']"), c.forms);
    EXPECT_EQ(XPathString(doc, "//div[@class='card p-6']/p[@class='text-sm text-slate-400']"), c.paragraph);
    EXPECT_EQ(XPathCount(doc, "//main//*[@role='status' and contains(@class,'text-warn')]"), c.forced);
    EXPECT_EQ(XPathCount(doc, "//main//*[@role='alert']"), c.alerts);
    if (c.forced == 1) {
      EXPECT_EQ(XPathCount(doc, "//main//*[@role='status']/following-sibling::*[@role='alert']"), 1u);
    }
    if (c.data.ErrKey == "pw.not_local") {
      EXPECT_EQ(XPathString(doc, "//main//*[@role='alert']"), c.paragraph);
    }
  }
}

TEST(PasswordPageTest, FormCarriesTheSessionAndNoAutofocus) {
  User user{.Username = "ann&co", .Role = "admin", .CSRF = "c-1"};
  auto doc = Parsed(Render(Lang("en"), PasswordPage(Lang("en"), user, {.Local = true, .Supported = true, .MinLen = 8})));
  const XPathCheck checks[] = {
      {.name = "not boosted", .xpath = "//main//form", .attribute = "hx-boost", .value = "false"},
      {.name = "csrf", .xpath = "//main//form/input[@name='csrf_token']", .attribute = "value", .value = "c-1"},
      {.name = "csrf hidden", .xpath = "//main//form/input[@name='csrf_token']", .attribute = "type", .value = "hidden"},
      {.name = "user name as a hidden text field", .xpath = "//main//form/input[@name='username']", .attribute = "type",
       .value = "text"},
      {.name = "user name value", .xpath = "//main//form/input[@name='username']", .attribute = "value",
       .value = "ann&co"},
      {.name = "user name class", .xpath = "//main//form/input[@name='username']", .attribute = "class",
       .value = "hidden"},
      {.name = "current", .xpath = "//input[@name='current_password']", .attribute = "autocomplete",
       .value = "current-password"},
      {.name = "minlength", .xpath = "//input[@name='confirm_password']", .attribute = "minlength", .value = "8"},
      {.name = "no autofocus", .xpath = "//main//*[@autofocus]", .count = 0},
      {.name = "submit", .xpath = "//main//form/button", .text = "Save password"},
      {.name = "heading", .xpath = "//main//h1", .text = "Change password"},
  };
  ExpectXPath(doc, checks);
}

}  // namespace
}  // namespace quorvane::web::views
