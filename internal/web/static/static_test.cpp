// The static files as the program carries them: the pinned htmx, the built
// stylesheet, the design tokens and the brand marks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "embed/embed.h"
#include "html/testing.h"

namespace quorvane::web {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;

std::string StaticFile(std::string_view name) {
  auto data = embed::Open("static/" + std::string(name));
  EXPECT_TRUE(data.has_value()) << "static/" << name << " is not embedded";
  return std::string(data.value_or(""));
}

TEST(StaticFilesTest, HtmxIsThePinnedVersion) {
  std::string htmx = StaticFile("htmx.min.js");
  EXPECT_NE(htmx.find("version:\"2.0.4\""), std::string::npos);
}

TEST(StaticFilesTest, BuildInputsAreNotServed) {
  for (std::string_view name : {"static/CMakeLists.txt", "static/tailwind/app.css", "static/tailwind/tailwind.config.js"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(embed::Open(name).has_value());
  }
}

TEST(AppCSSTest, HoldsScannedSafelistedAndRemappedClasses) {
  std::string css = StaticFile("app.css");
  const struct {
    std::string_view name, rule;
  } kRules[] = {
      // Named only in a comment of a view header, so found by scanning the views.
      {.name = "class from a view source", .rule = ".h-\\[18px\\]{height:18px}"},
      {.name = "safelisted class", .rule = ".ring-info\\/25{--tw-ring-color:color-mix(in srgb,var(--info) 25%,transparent)}"},
      {.name = "state colour", .rule = ".text-crit{--tw-text-opacity:1;color:var(--crit)}"},
      {.name = "heading remap", .rule = "[data-theme=light] :is(.text-white,.text-slate-100,.text-slate-200){color:var(--heading)}"},
      {.name = "text remap", .rule = "[data-theme=light] .text-slate-300{color:var(--text)}"},
      {.name = "muted remap", .rule = "[data-theme=light] .text-slate-400{color:var(--muted)}"},
      {.name = "faint remap", .rule = "[data-theme=light] :is(.text-slate-500,.text-slate-600){color:var(--faint)}"},
      {.name = "border remap", .rule = "{border-color:var(--border)}"},
      {.name = "surface remap", .rule = ".bg-white\\/3,.bg-white\\/4,.bg-white\\/5,.bg-white\\/8,.bg-white\\/10,.bg-white\\/15){background-color:var(--surface-2)}"},
      {.name = "ring remap", .rule = "[data-theme=light] :is(.ring-white\\/10,.ring-white\\/20){--tw-ring-color:var(--border)}"},
      {.name = "reduced motion", .rule = "@media (prefers-reduced-motion:reduce){.found-new{animation:none;"},
  };
  for (const auto& r : kRules) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(css.find(r.rule), std::string::npos) << r.rule;
  }
}

TEST(AppCSSTest, LayersComeInOrder) {
  std::string css = StaticFile("app.css");
  const std::string_view kLayers[] = {
      "*,:after,:before{box-sizing:border-box",  // the reset
      "body{min-height:100vh;background-color:var(--bg)",  // the page base
      ".h-\\[18px\\]{",  // utilities
      "[data-theme=light] .text-slate-300{",  // light remapping
      ".app-header{",  // components
      "@media (max-width:1240px)",  // breakpoints
      "@keyframes found-ping",  // animations
  };
  std::size_t at = 0;
  for (std::string_view layer : kLayers) {
    SCOPED_TRACE(layer);
    std::size_t next = css.find(layer);
    ASSERT_NE(next, std::string::npos);
    EXPECT_GT(next, at);
    at = next;
  }
}

TEST(AppCSSTest, EveryComponentClassIsThere) {
  std::string css = StaticFile("app.css");
  const std::string_view kClasses[] = {
      "app-header", "app-bar", "app-nav", "nav-link", "nav-link-active", "nav-label", "app-brand-name", "wordmark",
      "wordmark-lg", "brand-logo", "logo-light", "logo-dark", "theme-icon-light", "theme-icon-dark",
      "app-container", "app-footer", "app-footer-link", "page-head", "login-card", "login-tools", "login-brand",
      "btn", "btn-primary", "btn-ghost", "btn-danger", "btn-icon", "input", "label", "lang-switch", "lang-opt",
      "lang-code", "theme-opt", "task-toggle", "quick-new", "combo-list", "combo-item", "combo-code",
      "combo-empty", "is-active", "card", "card-hover", "section-title", "form-section", "form-section-title",
      "kv", "mono", "stat-tile", "kpi-grid", "kpi-grid-5", "kpi-value", "badge", "status-ok", "status-warn",
      "status-crit", "status-err", "status-dot", "status-panel", "status-rows", "meter", "meter-seg",
      "audit-badge", "audit-badge-muted", "upd-note", "upd-note-info", "upd-note-ok", "upd-note-warn",
      "upd-note-crit", "upd-notes", "found-badge", "found-new", "found-progress", "err-pop-btn", "err-pop-panel",
      "user-menu", "user-panel", "user-head", "user-name", "user-role", "menu-section", "menu-sep", "menu-item",
      "set-dlg", "set-head", "set-title", "set-layout", "set-nav", "set-tab", "set-tab-active", "set-panel",
      "set-section", "set-divider", "set-subtitle", "set-foot", "act-dlg", "act-title", "act-opt",
      "act-opt-accent", "ca-tree", "ca-tree-node", "ca-tree-row", "ca-tree-chevron", "ca-group", "ntf-target",
      "ntf-target-sel", "ntf-icon", "ntf-state", "ntf-dot", "ntf-add", "ntf-add-sel", "ntf-type",
      "ntf-type-tile", "ntf-seg", "ntf-check", "ntf-steps", "ntf-advanced", "ntf-ph", "ntf-code", "ntf-chat",
      "ul-grid", "ul-card", "ul-body", "ul-head", "ul-title", "ul-actions", "ul-edit", "logo-chip",
  };
  auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
  for (std::string_view cls : kClasses) {
    SCOPED_TRACE(cls);
    std::string selector = "." + std::string(cls);
    bool found = false;
    for (std::size_t at = css.find(selector); at != std::string::npos && !found; at = css.find(selector, at + 1)) {
      std::size_t end = at + selector.size();
      found = end < css.size() && !name_char(css[end]);
    }
    EXPECT_TRUE(found) << "no rule for " << selector;
  }
}

// Declarations by selector ("@media ... " ahead of the selectors inside a
// media rule) of a plain stylesheet without nesting beyond one media level.
std::map<std::string, std::map<std::string, std::string>> ParseTokenBlocks(std::string css) {
  for (std::size_t c = css.find("/*"); c != std::string::npos; c = css.find("/*")) {
    css.erase(c, css.find("*/", c) + 2 - c);
  }
  auto trim = [](std::string s) {
    std::size_t a = s.find_first_not_of(" \n\t");
    std::size_t b = s.find_last_not_of(" \n\t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  std::map<std::string, std::map<std::string, std::string>> blocks;
  std::string media;
  std::size_t at = 0;
  while (at < css.size()) {
    std::size_t open = css.find('{', at);
    std::size_t close = css.find('}', at);
    if (close != std::string::npos && (open == std::string::npos || close < open)) {
      media.clear();  // the end of a media rule
      at = close + 1;
      continue;
    }
    if (open == std::string::npos) break;
    std::string selector = trim(css.substr(at, open - at));
    if (selector.starts_with("@media")) {
      media = selector + " ";
      at = open + 1;
      continue;
    }
    close = css.find('}', open);
    std::string body = css.substr(open + 1, close - open - 1);
    auto& block = blocks[media + selector];
    for (std::size_t start = 0; start < body.size();) {
      std::size_t semi = body.find(';', start);
      if (semi == std::string::npos) semi = body.size();
      std::string decl = body.substr(start, semi - start);
      std::size_t colon = decl.find(':');
      if (colon != std::string::npos) block[trim(decl.substr(0, colon))] = trim(decl.substr(colon + 1));
      start = semi + 1;
    }
    at = close + 1;
  }
  return blocks;
}

TEST(DesignTokensTest, BothThemesHoldTheTableValues) {
  auto blocks = ParseTokenBlocks(StaticFile("dorvik-tokens.css"));
  const auto& dark = blocks[":root,\n:root[data-theme=\"dark\"]"];
  const auto& light = blocks[":root[data-theme=\"light\"]"];
  const auto& preferred = blocks["@media (prefers-color-scheme: light) :root:not([data-theme])"];
  const struct {
    std::string_view token, dark, light;
  } kThemes[] = {
      {"color-scheme", "dark", "light"},
      {"--bg", "#060b18", "#eef2f8"},
      {"--bg-grad-1", "#0b1b3a", "#eef2f8"},
      {"--bg-grad-2", "#081226", "#e6ecf5"},
      {"--surface", "rgb(255 255 255 / 5.5%)", "#ffffff"},
      {"--surface-2", "rgb(255 255 255 / 8%)", "#f8fafc"},
      {"--border", "rgb(255 255 255 / 10%)", "#e2e8f0"},
      {"--border-strong", "rgb(255 255 255 / 20%)", "#cbd5e1"},
      {"--menu", "#0b1b3a", "#ffffff"},
      {"--heading", "#ffffff", "#0f172a"},
      {"--text", "#cbd5e1", "#334155"},
      {"--muted", "#94a3b8", "#56657b"},
      {"--faint", "#8a98ad", "#5a6980"},
      {"--ok", "#34d399", "#05694a"},
      {"--warn", "#fbbf24", "#a04a0a"},
      {"--crit", "#f87171", "#b91c1c"},
      {"--info", "#60a5fa", "#1d4ed8"},
      {"--ok-bg", "rgb(52 211 153 / 16%)", "rgb(5 150 105 / 12%)"},
      {"--warn-bg", "rgb(251 191 36 / 16%)", "rgb(180 83 9 / 12%)"},
      {"--crit-bg", "rgb(248 113 113 / 16%)", "rgb(220 38 38 / 12%)"},
      {"--info-bg", "rgb(96 165 250 / 16%)", "rgb(37 99 235 / 12%)"},
      {"--card-shadow", "0 12px 32px -16px rgb(0 0 0 / 55%)", "0 8px 24px -14px rgb(15 23 42 / 18%)"},
  };
  for (const auto& t : kThemes) {
    SCOPED_TRACE(t.token);
    std::string token(t.token);
    EXPECT_EQ(dark.contains(token) ? dark.at(token) : "", t.dark);
    EXPECT_EQ(light.contains(token) ? light.at(token) : "", t.light);
    EXPECT_EQ(preferred.contains(token) ? preferred.at(token) : "", t.light) << "light system preference";
  }
  const auto& root = blocks[":root"];
  const struct {
    std::string_view token, value;
  } kShared[] = {
      {"--r-sm", "8px"}, {"--r-md", "12px"}, {"--r-lg", "16px"}, {"--r-pill", "999px"},
      {"--fs-xs", "12px"}, {"--lh-xs", "16px"}, {"--fs-hint", "13px"}, {"--lh-hint", "20px"},
      {"--fs-sm", "14px"}, {"--lh-sm", "20px"}, {"--fs-md", "16px"}, {"--lh-md", "24px"},
      {"--fs-lg", "18px"}, {"--lh-lg", "28px"}, {"--fs-xl", "24px"}, {"--lh-xl", "32px"},
      {"--fs-num", "28px"}, {"--lh-num", "36px"}, {"--fw-num", "700"}, {"--accent-rgb", "59 130 246"},
      {"--accent", "rgb(var(--accent-rgb))"}, {"--focus-ring", "0 0 0 3px rgb(var(--accent-rgb) / 22%)"},
      {"--font", R"(ui-sans-serif, system-ui, "Segoe UI", Roboto, sans-serif, "Apple Color Emoji", "Segoe UI Emoji")"},
      {"--mono", R"(ui-monospace, "Cascadia Code", Consolas, "SF Mono", monospace)"},
  };
  for (const auto& t : kShared) {
    SCOPED_TRACE(t.token);
    std::string token(t.token);
    EXPECT_EQ(root.contains(token) ? root.at(token) : "", t.value);
  }
}

constexpr const char* kShieldPath =
    "M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 "
    "1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z";

TEST(BrandFilesTest, LogosHaveTheirShapesColoursAndMotion) {
  const struct {
    std::string_view file, shield, check;
    bool motion;
  } kLogos[] = {
      {"logo.svg", "#044f76", "#d9a21f", false},
      {"logo-dark.svg", "#a9d6f2", "#f2a93b", false},
      {"logo-motion.svg", "#044f76", "#d9a21f", true},
      {"logo-dark-motion.svg", "#a9d6f2", "#f2a93b", true},
  };
  for (const auto& l : kLogos) {
    SCOPED_TRACE(l.file);
    std::string svg = StaticFile(l.file);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(svg, doc));
    std::string shield(l.shield), check(l.check);
    const XPathCheck kChecks[] = {
        {.name = "view box", .xpath = "/svg", .attribute = "viewBox", .value = "0 0 64 64"},
        {.name = "role", .xpath = "/svg", .attribute = "role", .value = "img"},
        {.name = "label", .xpath = "/svg", .attribute = "aria-label", .value = "Quorvane"},
        {.name = "tile", .xpath = "/svg/rect[@x='3' and @y='3' and @width='58' and @height='58' and @rx='15']",
         .count = 1},
        {.name = "tile gradient, edge and shadow",
         .xpath = "/svg/rect[starts-with(@fill, 'url(#') and starts-with(@stroke, 'url(#') and @filter]", .count = 1},
        {.name = "gloss", .xpath = "/svg/*[@clip-path]", .count = 1},
        {.name = "mark moved and scaled", .xpath = "/svg/g", .attribute = "transform",
         .value = "translate(14 14) scale(1.5)"},
        {.name = "stroke width", .xpath = "/svg/g", .attribute = "stroke-width", .value = "2.4"},
        {.name = "shield", .xpath = "/svg/g/path[@d=$d and @stroke=$c]", .vars = {{"d", kShieldPath}, {"c", shield}},
         .count = 1},
        {.name = "check", .xpath = "/svg/g/path[@d='m9 12 2 2 4-4' and @stroke=$c]", .vars = {{"c", check}},
         .count = 1},
        {.name = "normalised lengths", .xpath = "/svg/g/path[@pathLength='1']", .count = l.motion ? 2u : 0u},
        {.name = "animation", .xpath = "/svg/style", .count = l.motion ? 1u : 0u},
    };
    ExpectXPath(doc, kChecks);
    if (l.motion) {
      std::string style = html::XPathString(doc, "/svg/style");
      for (std::string_view part : {"stroke-dasharray:1", "stroke-dashoffset:1", "stroke-dashoffset:0",
                                    "qv-draw .9s ease-out forwards", "qv-draw .45s ease-out .75s forwards",
                                    "qv-grow .5s cubic-bezier(.3,1.6,.5,1) .75s forwards", "scale(.6)",
                                    "transform-origin:center"}) {
        EXPECT_NE(style.find(part), std::string::npos) << part;
      }
    }
  }
}

TEST(BrandFilesTest, WordmarkIsOutlinedLetters) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(StaticFile("wordmark.svg"), doc));
  const XPathCheck kChecks[] = {
      {.name = "view box", .xpath = "/svg", .attribute = "viewBox", .value = "1 -74 439 95"},
      {.name = "label", .xpath = "/svg", .attribute = "aria-label", .value = "Quorvane"},
      {.name = "no text, only shapes", .xpath = "//text", .count = 0},
      {.name = "one fill", .xpath = "/svg/path[@fill='#0b3550']", .count = 1},
  };
  ExpectXPath(doc, kChecks);
}

}  // namespace
}  // namespace quorvane::web
