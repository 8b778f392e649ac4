// The settings section "dns": the resolver presets and further resolvers
// of the DNS-01 checks, with the test of a choice and its results.

#include <utility>

#include "web/views/dns_section.h"
#include "web/views/icons.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

html::Component dnsProbe(const base::Context& ctx, const DNSProbe* probe) {
  return [ctx, probe = *probe](html::Writer& w) {
    if (probe.OK) {
      w.Element("span", {{"class", "inline-flex items-center gap-1 text-xs text-ok"}}, [&] {
        WriteIcon(w, "check", "h-3.5 w-3.5");
        w.Text(probe.Detail);
      });
      return;
    }
    w.Element("span", {{"class", "inline-flex items-center gap-1 text-xs text-crit"}}, [&] {
      WriteIcon(w, "x", "h-3.5 w-3.5");
      w.Text(probe.DetailIn(ctx));
    });
  };
}

namespace {

void WritePreset(const base::Context& ctx, html::Writer& w, const DNSPreset& p) {
  w.Element("li", [&] {
    w.Element("label", {{"class", "flex items-start gap-2 rounded-lg border border-white/5 px-3 py-2 text-sm"}}, [&] {
      w.Void("input", {{"type", "checkbox"},
                       {"name", "preset"},
                       {"value", p.Code},
                       {"checked", p.Selected},
                       {"class", "mt-0.5 h-4 w-4 rounded accent-accent"}});
      w.Element("span", {{"class", "min-w-0"}}, [&] {
        w.Element("span", {{"class", "block truncate text-white"}}, p.Name);
        w.Element("span", {{"class", "block truncate text-xs text-slate-400"}}, p.Addrs);
        if (p.Probe) dnsProbe(ctx, &*p.Probe)(w);
      });
    });
  });
}

void WriteForm(const base::Context& ctx, html::Writer& w, const User& user, const DNSSettings& s) {
  w.Element("form", {{"id", "dns-form"}, {"method", "post"}, {"action", "/settings/dns"}, {"class", "space-y-4"}}, [&] {
    settingsHidden(w, "csrf_token", user.CSRF);
    w.Element("ul", {{"class", "grid grid-cols-1 gap-2 sm:grid-cols-2 xl:grid-cols-3"}}, [&] {
      for (const auto& p : s.Presets) WritePreset(ctx, w, p);
    });
    w.Element("div", [&] {
      settingsLabel(w, "dns_custom", T(ctx, "settings.dns_custom"));
      w.Void("input", {{"id", "dns_custom"},
                       {"name", "custom"},
                       {"value", s.CustomText()},
                       {"class", "input"},
                       {"placeholder", "192.168.1.10, 9.9.9.9:53, [2001:db8::53]"},
                       {"spellcheck", "false"}});
      w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "settings.dns_custom_help"));
      for (const auto& e : s.Custom) {
        if (!e.Probe) continue;
        w.Element("p", {{"class", "mt-1 flex flex-wrap items-center gap-2 text-xs"}}, [&] {
          w.Element("span", {{"class", "font-mono text-slate-200"}}, e.Entry);
          dnsProbe(ctx, &*e.Probe)(w);
        });
      }
    });
    if (s.None()) {
      w.Element("p", {{"class", "text-xs text-slate-400"}},
                T(ctx, s.Tested ? "settings.dns_nothing_tested" : "settings.dns_os"));
    }
    w.Element("div", {{"class", "flex flex-wrap items-center gap-3"}}, [&] {
      w.Element("button", {{"type", "submit"}, {"formaction", "/settings/dns/test"}, {"class", "btn btn-ghost"}},
                T(ctx, "settings.dns_test"));
      w.Element("span", {{"class", "text-xs text-slate-400"}}, T(ctx, "settings.dns_applies"));
    });
  });
}

}  // namespace

html::Component dnsSection(const base::Context& ctx, User user, DNSSettings settings) {
  return [ctx, user = std::move(user), s = std::move(settings)](html::Writer& w) {
    w.Element("div", {{"class", "set-section"}}, [&] {
      w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "settings.dns"));
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "settings.dns_desc"));
      if (!s.Available) {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "settings.dns_unavailable"));
        return;
      }
      WriteForm(ctx, w, user, s);
    });
  };
}

}  // namespace quorvane::web::views
