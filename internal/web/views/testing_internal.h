#pragma once

// Shared pieces of the view tests.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "html/testing.h"
#include "html/writer.h"
#include "i18n/catalog.h"
#include "web/views/frame.h"

namespace quorvane::web::views::testing {

// The tests run in this zone (one hour ahead of UTC in winter), set before
// main so that every local-time conversion sees it; see tz_for_test.cpp.
inline constexpr const char* kTestZone = "CET-1CEST,M3.5.0,M10.5.0/3";

inline base::Context Lang(std::string_view lang) { return i18n::WithLang(base::Context::Background(), lang); }

// The component rendered in ctx; a failed rendering fails the test.
inline std::string Render(const base::Context& ctx, const html::Component& c) {
  auto out = html::RenderToString(ctx, c);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

inline base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Signed-in users as most view tests show them.
inline User As(std::string role) { return User{.Username = "ann", .Role = std::move(role), .CSRF = "tok-1"}; }
inline User Admin() { return As("admin"); }
inline User Operator() { return User{.Username = "olga", .Role = "operator", .CSRF = "tok-9"}; }
inline User Viewer() { return User{.Username = "vic", .Role = "viewer", .CSRF = "tok-v"}; }

// Catalogue entries changed for one test; the loaded catalogues come back
// when it ends. A value of nullopt removes the key.
class CatalogOverride {
 public:
  using Changes = std::map<std::string, std::map<std::string, std::optional<std::string>>>;
  explicit CatalogOverride(const Changes& changes) : saved_(i18n::Loaded()) {
    i18n::Catalogs next = saved_;
    for (const auto& [lang, entries] : changes) {
      auto& cat = next.ByLang[lang];
      for (const auto& [key, value] : entries) {
        if (value) {
          cat[key] = *value;
        } else {
          cat.erase(key);
        }
      }
    }
    i18n::ReplaceCatalogsForTest(std::move(next));
  }
  ~CatalogOverride() { i18n::ReplaceCatalogsForTest(saved_); }
  CatalogOverride(const CatalogOverride&) = delete;
  CatalogOverride& operator=(const CatalogOverride&) = delete;

 private:
  i18n::Catalogs saved_;
};

// A string that is no valid UTF-8, and a long text.
inline const std::string kBadUTF8 = std::string("a\xff\xfe b\xc3(") + "\xed\xa0\x80";
inline const std::string kLong(10 * 1024, 'x');

// A whole page rendered in ctx and parsed into doc; returns its main
// element, where a page component writes its body.
inline pugi::xml_node RenderMain(const base::Context& ctx, const html::Component& page, pugi::xml_document& doc) {
  EXPECT_TRUE(html::ParsePageForTest(Render(ctx, page), doc));
  return doc.select_node("/html/body/main").node();
}

// A sink whose writes fail from the given byte on, for the pages' failure paths.
class FailingSink final : public html::Sink {
 public:
  explicit FailingSink(std::size_t fail_after) : left_(fail_after) {}
  Result<void> Write(std::string_view data) override {
    if (data.size() > left_) return Error("sink closed");
    left_ -= data.size();
    return Ok();
  }

 private:
  std::size_t left_;
};

}  // namespace quorvane::web::views::testing
