// The header of every full page and the tool corner of the sign-in pages.
// The menus' behaviour lives in the page scripts; this writes the markup
// they rely on.

#include <string>
#include <string_view>
#include <utility>

#include "i18n/catalog.h"
#include "web/views/frame_internal.h"
#include "web/views/icons.h"
#include "web/views/icons_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

struct NavEntry {
  NavSection Section;
  std::string_view LabelKey;
  std::string_view Href;
  std::string_view Icon;
  bool AdminOnly;
};

constexpr NavEntry kNavItems[] = {
    {NavSection::Dashboard, "nav.dashboard", "/", "dashboard", false},
    {NavSection::Domains, "nav.domains", "/certificates", "globe", false},
    {NavSection::Credentials, "nav.credentials", "/credentials", "key", false},
    {NavSection::Agents, "nav.agents", "/agents", "server", false},
    {NavSection::CA, "nav.localca", "/ca", "shield", false},
    {NavSection::Notifications, "nav.notifications", "/notifications", "bell", true},
    {NavSection::Audit, "nav.audit", "/audit", "scroll", true},
};

// Literal class texts, so the stylesheet build finds them.
std::string_view StatusDotClass(std::string_view level) {
  if (level == "crit") return "status-dot status-crit";
  if (level == "warn") return "status-dot status-warn";
  return "status-dot status-ok";
}

std::string Upper(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void WriteCSRF(html::Writer& w, const User& user) {
  w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
}

void WriteStatusRow(html::Writer& w, const std::string& label, const std::string& value) {
  w.Element("div", [&] {
    w.Element("dt", {}, label);
    w.Element("dd", {}, value);
  });
}

void WriteMenuSection(html::Writer& w, std::string_view icon, const std::string& label) {
  w.Element("div", {{"class", "menu-section"}}, [&] {
    WriteIcon(w, icon, "h-3.5 w-3.5");
    w.Element("span", {}, label);
  });
}

}  // namespace

std::string_view ariaCurrent(bool active) { return active ? "page" : "false"; }

html::Component navItem(std::string href, std::string icon, std::string label, bool active) {
  return [href = std::move(href), icon = std::move(icon), label = std::move(label), active](html::Writer& w) {
    w.Element("a", {{"href", href}, {"class", navClass(active)}, {"title", label}, {"aria-current", ariaCurrent(active)}},
              [&] {
                WriteIcon(w, icon, "h-4 w-4 shrink-0");
                w.Element("span", {{"class", "nav-label"}}, label);
              });
  };
}

html::Component navbar(const base::Context& ctx, NavSection section, User user) {
  return [ctx, section, user = std::move(user)](html::Writer& w) {
    w.Element("header", {{"class", "app-header"}}, [&] {
      w.Element("div", {{"class", "app-bar"}}, [&] {
        w.Element("a", {{"href", "/"}, {"title", "Quorvane"}, {"class", "flex shrink-0 items-center gap-2.5"}}, [&] {
          brandLogo(36, false)(w);
          w.Element("span", {{"class", "app-brand-name wordmark"}, {"role", "img"}, {"aria-label", "Quorvane"}});
        });
        w.Element("nav", {{"class", "app-nav"}, {"aria-label", T(ctx, "nav.main")}}, [&] {
          for (const NavEntry& item : kNavItems) {
            if (item.AdminOnly && !user.IsAdmin()) continue;
            navItem(std::string(item.Href), std::string(item.Icon), T(ctx, item.LabelKey), section == item.Section)(w);
          }
        });
        // On a phone the items do not fit beside their names: this button
        // opens them as a list (the stylesheet shows it at narrow widths
        // only, and hides the items while it is closed).
        w.Element("details", {{"class", "nav-menu"}}, [&] {
          w.Element("summary", {{"class", "btn btn-ghost nav-menu-btn"}}, [&] {
            WriteIcon(w, "menu", "h-4 w-4");
            w.Element("span", {}, T(ctx, "nav.menu"));
          });
        });
        w.Element("div", {{"class", "ml-auto flex shrink-0 items-center gap-2.5"}}, [&] {
          statusMenu(ctx, user)(w);
          userMenu(ctx, user)(w);
          if (user.CanOperate()) checkNowButton(ctx, user)(w);
        });
      });
    });
  };
}

html::Component statusMenu(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    const HeaderStatus& s = user.Status;
    std::string title = statusTitle(ctx, s);
    w.Element("details", {{"class", "user-menu"}}, [&] {
      w.Element("summary", {{"class", "btn btn-ghost h-9 w-9 !p-0"}, {"title", title}, {"aria-label", title}}, [&] {
        w.Element("svg",
                  {{"class", StatusDotClass(s.Level())},
                   {"xmlns", "http://www.w3.org/2000/svg"},
                   {"viewBox", "0 0 24 24"},
                   {"aria-hidden", "true"}},
                  [&] { w.Element("circle", {{"cx", "12"}, {"cy", "12"}, {"r", "8"}, {"fill", "currentColor"}}); });
      });
      w.Element("div", {{"class", "user-panel status-panel"}}, [&] {
        w.Element("div", {{"class", "user-head"}}, [&] { w.Element("span", {{"class", "user-name"}}, title); });
        w.Element("dl", {{"class", "status-rows"}}, [&] {
          WriteStatusRow(w, T(ctx, "svc.last_scan"), scanTime(ctx, s.LastScan));
          WriteStatusRow(w, T(ctx, "svc.next_scan"), scanTime(ctx, s.NextScan));
          WriteStatusRow(w, T(ctx, "svc.certificates"), std::to_string(s.Certificates));
          if (s.AgentsTotal > 0) {
            WriteStatusRow(w, T(ctx, "svc.agents"),
                           std::to_string(s.AgentsOnline) + " / " + std::to_string(s.AgentsTotal));
          }
        });
        if (s.Errored > 0) {
          w.Element("a", {{"class", "menu-item status-err"}, {"href", "/certificates"}},
                    T(ctx, "svc.with_errors", s.Errored));
        }
      });
    });
  };
}

html::Component checkNowButton(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    std::string label = T(ctx, "svc.check_now");
    w.Element("form", {{"method", "post"}, {"action", "/check-now"}}, [&] {
      WriteCSRF(w, user);
      w.Element("button",
                {{"type", "submit"},
                 {"class", "btn btn-primary btn-icon"},
                 {"title", label},
                 {"aria-label", label},
                 {"disabled", user.Status.Renewing > 0}},
                [&] { WriteIcon(w, "refresh", "h-4 w-4"); });
    });
  };
}

html::Component userMenu(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    bool signed_in = !user.Username.empty();
    std::string menu_label = T(ctx, "header.user_menu");
    w.Element("details", {{"class", "user-menu"}}, [&] {
      w.Element("summary", {{"class", "btn btn-ghost h-9 w-9 !p-0"}, {"title", menu_label}, {"aria-label", menu_label}},
                [&] { WriteIcon(w, "user", "h-[18px] w-[18px]"); });
      w.Element("div", {{"class", "user-panel"}}, [&] {
        if (signed_in) {
          w.Element("div", {{"class", "user-head"}}, [&] {
            w.Element("span", {{"class", "user-name"}}, user.Username);
            w.Element("span", {{"class", "user-role"}}, roleLabel(ctx, user.Role));
          });
        }
        std::string lang_label = T(ctx, "lang.switch");
        WriteMenuSection(w, "globe", lang_label);
        w.Element("div", {{"role", "group"}, {"aria-label", lang_label}}, [&] {
          for (const std::string& code : i18n::Languages()) {
            w.Element("a",
                      {{"class", "menu-item lang-opt"},
                       {"href", langHref(code)},
                       {"hx-boost", "false"},
                       {"hreflang", code},
                       {"lang", code},
                       {"aria-current", langCurrent(ctx, code)}},
                      [&] {
                        w.Text(T(ctx, "lang." + code));
                        w.Text(" ");
                        w.Element("span", {{"class", "lang-code"}}, Upper(code));
                      });
          }
        });
        std::string theme_label = T(ctx, "theme.label");
        WriteMenuSection(w, "contrast", theme_label);
        w.Element("div", {{"role", "group"}, {"aria-label", theme_label}}, [&] {
          struct ThemeOption {
            std::string_view Theme, Icon, LabelKey;
          };
          for (const ThemeOption& opt : {ThemeOption{"light", "sun", "theme.light"}, ThemeOption{"dark", "moon", "theme.dark"}}) {
            // The theme script marks the current one pressed.
            w.Element("button",
                      {{"type", "button"}, {"class", "menu-item lang-opt theme-opt"}, {"data-theme-opt", opt.Theme},
                       {"aria-pressed", "false"}},
                      [&] {
                        WriteIcon(w, opt.Icon, "h-4 w-4");
                        w.Element("span", {}, T(ctx, opt.LabelKey));
                      });
          }
        });
        if (!signed_in) return;
        w.Element("div", {{"class", "menu-sep"}});
        if (user.IsAdmin()) {
          w.Element("a", {{"class", "menu-item"}, {"href", "/settings"}, {"data-settings", ""}, {"hx-boost", "false"}},
                    [&] {
                      WriteIcon(w, "settings", "h-4 w-4");
                      w.Element("span", {}, T(ctx, "nav.settings"));
                    });
          w.Element("div", {{"class", "menu-sep"}});
        }
        w.Element("a", {{"class", "menu-item"}, {"href", "/account/password"}}, [&] {
          WriteIcon(w, "lock", "h-4 w-4");
          w.Element("span", {}, T(ctx, "header.password"));
        });
        w.Element("form", {{"method", "post"}, {"action", "/logout"}}, [&] {
          WriteCSRF(w, user);
          w.Element("button", {{"type", "submit"}, {"class", "menu-item w-full"}}, [&] {
            WriteIcon(w, "logout", "h-4 w-4");
            w.Element("span", {}, T(ctx, "header.logout"));
          });
        });
      });
    });
  };
}

html::Component langSwitch(const base::Context& ctx) {
  return [ctx](html::Writer& w) {
    std::string label = T(ctx, "lang.switch");
    w.Element("nav", {{"class", "lang-switch"}, {"aria-label", label}}, [&] {
      WriteIcon(w, "globe", "h-3.5 w-3.5");
      for (std::string_view code : {"de", "en"}) {
        w.Element("a",
                  {{"href", langHref(code)},
                   {"hx-boost", "false"},
                   {"hreflang", code},
                   {"lang", code},
                   {"title", T(ctx, "lang." + std::string(code))},
                   {"aria-current", langCurrent(ctx, code)}},
                  Upper(code));
      }
    });
  };
}

html::Component themeToggle(const base::Context& ctx) {
  return [ctx](html::Writer& w) {
    std::string label = T(ctx, "header.theme");
    w.Element("button",
              {{"type", "button"},
               {"class", "btn btn-ghost h-[30px] w-[30px] !p-0"},
               {"title", label},
               {"aria-label", label},
               {"onclick", "dorvikToggleTheme()"}},
              [&] {
                w.Element("span", {{"class", "theme-icon-dark"}}, [&] { WriteIcon(w, "sun", "h-4 w-4"); });
                w.Text(" ");
                w.Element("span", {{"class", "theme-icon-light"}}, [&] { WriteIcon(w, "moon", "h-4 w-4"); });
              });
  };
}

}  // namespace quorvane::web::views
