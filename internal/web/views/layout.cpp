#include "web/views/layout.h"

#include <string_view>
#include <utility>

#include "web/views/frame_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

#include "page_scripts.inc"

constexpr html::Script kTheme = kThemeScript;
constexpr html::Script kConfirm = kConfirmScript;
constexpr html::Script kFound = kFoundScript;
constexpr html::Script kLive = kLiveScript;
constexpr html::Script kPage = kPageScript;

// The address of this object is the key of the notice in a context.
constexpr char kNoticeKey = 0;

void WriteHead(const base::Context& ctx, html::Writer& w, std::string_view title) {
  w.Element("head", [&] {
    w.Void("meta", {{"charset", "utf-8"}});
    w.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
    w.Element("title", {}, pageTitle(ctx, title) + " \u2013 Quorvane");
    themeHead()(w);
    confirmHead()(w);
    foundHead()(w);
    w.ExternalScript({{"src", "/static/htmx.min.js"}, {"defer", true}});
    w.InlineScript(kLive);
    w.InlineScript(kPage);
  });
}

void WriteNextMajorBanner(const base::Context& ctx, html::Writer& w, const User& user) {
  if (user.Username.empty() || !user.NextMajor) return;
  w.Element("div", {{"class", "mb-6 flex items-start justify-between gap-4 rounded-xl border border-warn/30 bg-warn-bg px-4 py-3 text-sm text-warn"}},
            [&] {
              w.Element("div", {{"class", "min-w-0"}}, NextMajorNote(ctx, *user.NextMajor));
              if (!user.IsAdmin()) return;
              w.Element("form", {{"method", "post"}, {"action", "/settings/update/dismiss"}, {"class", "shrink-0"}}, [&] {
                w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
                w.Void("input", {{"type", "hidden"}, {"name", "major"}, {"value", user.NextMajor->Major}});
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "update.next_major_dismiss"));
              });
            });
}

void WriteFooter(const base::Context& ctx, html::Writer& w, const User& user) {
  w.Element("footer", {{"class", "app-footer"}}, [&] {
    w.Text("Quorvane \u00b7 ");
    w.Text(T(ctx, "footer.version", user.Version, user.Build));
    if (user.Username.empty() || !user.IsAdmin() || user.UpdateTo.empty()) return;
    w.Text(" \u00b7 ");
    w.Element("a",
              {{"href", "/settings?s=update"}, {"data-settings", "update"}, {"hx-boost", "false"}, {"class", "app-footer-link"}},
              T(ctx, "footer.update", user.UpdateTo));
  });
}

}  // namespace

base::Context WithNotice(const base::Context& ctx, std::string text) {
  if (text.empty()) return ctx;
  return base::WithValue(ctx, &kNoticeKey, std::move(text));
}

html::Component Layout(const base::Context& ctx, NavSection section, std::string title, User user,
                       html::Component children) {
  return layoutShell(ctx, section, std::move(title), nullptr, std::move(user), std::move(children));
}

html::Component layoutShell(const base::Context& ctx, NavSection section, std::string title, html::Component body,
                            User user, html::Component children) {
  return [ctx, section, title = std::move(title), body = std::move(body), user = std::move(user),
          children = std::move(children)](html::Writer& w) {
    w.Doctype();
    // The theme script corrects data-theme before the page paints.
    w.Element("html", {{"lang", uiLang(ctx)}, {"class", "h-full"}, {"data-theme", "light"}}, [&] {
      WriteHead(ctx, w, title);
      w.Element("body", {{"class", "flex min-h-full flex-col"}, {"hx-boost", "true"}}, [&] {
        navbar(ctx, section, user)(w);
        w.Element("main", {{"class", "app-container mx-auto w-full max-w-6xl flex-1 px-6 py-8"}}, [&] {
          // Main is swapped whole by the live reload, so it holds the
          // drawings its icons share; icons outside it are drawn in full.
          auto symbols = w.ShareSymbols();
          WriteNextMajorBanner(ctx, w, user);
          if (const std::string* notice = ctx.Value<std::string>(&kNoticeKey)) {
            w.Element("div",
                      {{"role", "status"},
                       {"data-notice", ""},
                       {"class", "mb-4 rounded-lg border border-accent/40 bg-accent/10 px-4 py-3 text-sm"}},
                      *notice);
          }
          if (children) children(w);
        });
        WriteFooter(ctx, w, user);
        if (!user.Username.empty() && user.IsAdmin()) settingsDialog(ctx, body)(w);
      });
    });
  };
}

html::Component themeHead() {
  return [](html::Writer& w) {
    w.InlineScript(kTheme);
    w.Void("link", {{"rel", "stylesheet"}, {"href", "/static/dorvik-tokens.css"}});
    w.Void("link", {{"rel", "stylesheet"}, {"href", "/static/app.css"}});
    w.Void("link", {{"rel", "icon"}, {"href", "/static/logo.svg"}, {"type", "image/svg+xml"}});
  };
}

html::Component confirmHead() {
  return [](html::Writer& w) { w.InlineScript(kConfirm); };
}

html::Component foundHead() {
  return [](html::Writer& w) { w.InlineScript(kFound); };
}

std::string_view navClass(bool active) { return active ? "nav-link-active" : "nav-link"; }

}  // namespace quorvane::web::views
