// The settings section "crl": switching the revocation-list service on and
// off with its address and port, how the running service fares, and the
// lifetimes of the signed lists.

#include <string>
#include <utility>

#include "web/views/detail_internal.h"
#include "web/views/icons.h"
#include "web/views/localca.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kOkBadge = "badge bg-ok-bg text-ok ring-ok/25";
constexpr std::string_view kCritBadge = "badge bg-crit-bg text-crit ring-crit/25";
constexpr std::string_view kNeutralCRLBadge = "badge bg-white/10 text-slate-200";

void writeCRLStateBadge(const base::Context& ctx, html::Writer& w, const CRLSettings& s) {
  if (s.Enabled && s.Listening) {
    w.Element("span", {{"class", kOkBadge}}, [&] {
      WriteIcon(w, "check", "h-3.5 w-3.5");
      w.Element("span", {}, T(ctx, "crl.state.on"));
    });
  } else if (s.Enabled) {
    w.Element("span", {{"class", kCritBadge}}, T(ctx, "crl.state.error"));
  } else {
    w.Element("span", {{"class", kNeutralCRLBadge}}, T(ctx, "crl.state.off"));
  }
}

void writeCRLForm(const base::Context& ctx, html::Writer& w, const User& user, const CRLSettings& s) {
  w.Element("form", {{"id", "crl-form"}, {"method", "post"}, {"action", "/settings/crl"}, {"class", "space-y-4"}}, [&] {
    settingsHidden(w, "csrf_token", user.CSRF);
    w.Element("label", {{"class", "flex items-start gap-2 text-sm"}}, [&] {
      w.Void("input", {{"type", "checkbox"},
                       {"name", "enabled"},
                       {"value", "1"},
                       {"checked", s.Enabled},
                       {"class", "mt-0.5 h-4 w-4 rounded accent-accent"}});
      w.Element("span", {{"class", "min-w-0"}}, [&] {
        w.Element("span", {{"class", "block font-semibold text-white"}}, T(ctx, "crl.enable"));
        w.Element("span", {{"class", "block text-xs text-slate-400"}}, T(ctx, "crl.enable_hint"));
      });
    });
    w.Element("div", [&] {
      settingsLabel(w, "crl_url", T(ctx, "crl.url"));
      w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
        w.Void("input", {{"type", "text"},
                         {"id", "crl_url"},
                         {"name", "base_url"},
                         {"value", s.URLValue()},
                         {"spellcheck", "false"},
                         {"autocomplete", "off"},
                         {"class", "input min-w-0 flex-1 font-mono"}});
        if (!s.Suggestion.empty()) {
          w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost"}, {"data-url", s.Suggestion}},
                    T(ctx, "crl.use_server_name"));
        }
      });
      w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "crl.url_hint", s.Suggestion));
    });
    w.Element("div", {{"class", "flex items-start gap-2 rounded-lg border border-warn/40 bg-warn-bg px-3 py-2 text-sm text-warn"}},
              [&] {
                WriteIcon(w, "alert", "mt-0.5 h-4 w-4 shrink-0");
                w.Element("span", {}, T(ctx, "crl.url_permanent"));
              });
    if (!s.Example.empty()) {
      w.Element("div", [&] {
        w.Element("span", {{"class", "label"}}, T(ctx, "crl.example"));
        w.Element("div", {{"class", "break-all rounded-md border border-white/10 px-3 py-2 font-mono text-xs text-slate-200"}},
                  s.Example);
      });
    }
    w.Element("div", {{"class", "grid grid-cols-1 gap-4 sm:grid-cols-2"}}, [&] {
      w.Element("div", [&] {
        settingsLabel(w, "crl_port", T(ctx, "crl.port"));
        w.Void("input", {{"type", "text"},
                         {"id", "crl_port"},
                         {"name", "port"},
                         {"inputmode", "numeric"},
                         {"value", std::to_string(s.Port)},
                         {"class", "input w-32 font-mono"}});
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "crl.port_hint"));
      });
      w.Element("div", [&] {
        w.Element("span", {{"class", "label"}}, T(ctx, "crl.serves"));
        w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.serves_hint"));
      });
    });
  });
}

// One status row: label with an optional detail line on the left, the
// state on the right.
template <class Detail, class State>
void writeCRLStatusRow(html::Writer& w, const std::string& label, Detail&& detail, State&& state) {
  w.Element("li", {{"class", "flex flex-wrap items-start justify-between gap-3 py-3"}}, [&] {
    w.Element("div", {{"class", "min-w-0"}}, [&] {
      w.Element("div", {{"class", "text-sm text-white"}}, label);
      detail();
    });
    w.Element("div", {{"class", "flex shrink-0 items-center gap-2"}}, [&] { state(); });
  });
}

void writeCRLStatus(const base::Context& ctx, html::Writer& w, const User& user, const CRLSettings& s) {
  std::string port = std::to_string(s.Port);
  w.Element("div", {{"class", "set-section set-divider"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "crl.status"));
    w.Element("ul", {{"class", "divide-y divide-white/5"}}, [&] {
      writeCRLStatusRow(
          w, T(ctx, "crl.status.listener"),
          [&] {
            if (!s.ListenErr.empty()) w.Element("div", {{"class", "break-all text-xs text-crit"}}, s.ListenErr);
          },
          [&] {
            w.Element("span", {{"class", "font-mono text-xs text-slate-400"}}, ":" + port);
            if (s.Listening) {
              w.Element("span", {{"class", kOkBadge}}, T(ctx, "crl.status.running"));
            } else {
              w.Element("span", {{"class", kCritBadge}}, T(ctx, "crl.status.not_running"));
            }
          });
      writeCRLStatusRow(
          w, T(ctx, "crl.status.firewall"),
          [&] {
            if (!s.FirewallErr.empty()) {
              w.Element("div", {{"class", "break-all text-xs text-crit"}}, s.FirewallErr);
            } else if (!s.FirewallManaged) {
              w.Element("div", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.status.firewall_self", port));
            }
          },
          [&] {
            if (!s.FirewallManaged) {
              w.Element("span", {{"class", kNeutralCRLBadge}}, T(ctx, "crl.status.firewall_unmanaged"));
            } else if (!s.FirewallErr.empty()) {
              w.Element("span", {{"class", kCritBadge}}, T(ctx, "crl.status.failed"));
            } else {
              w.Element("span", {{"class", kOkBadge}}, T(ctx, "crl.status.firewall_ok"));
            }
          });
      writeCRLStatusRow(
          w, T(ctx, "crl.status.reach"),
          [&] {
            if (!s.Check) return;
            std::string text = T(ctx, "crl.status.checked", dateTimeIn(ctx, s.Check->At), s.Check->Detail);
            if (s.Check->OK) {
              w.Element("div", {{"class", "break-all text-xs text-slate-400"}}, text);
            } else {
              w.Element("div", {{"class", "break-all text-xs text-crit"}}, text);
            }
          },
          [&] {
            if (s.Check && s.Check->OK) {
              w.Element("span", {{"class", kOkBadge}}, T(ctx, "crl.status.reachable"));
            } else if (s.Check) {
              w.Element("span", {{"class", kCritBadge}}, T(ctx, "crl.status.unreachable"));
            }
            w.Element("form", {{"method", "post"}, {"action", "/settings/crl/check"}}, [&] {
              settingsHidden(w, "csrf_token", user.CSRF);
              w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "crl.status.check"));
            });
          });
    });
  });
}

void writeCRLLifetimes(const base::Context& ctx, html::Writer& w, const CRLSettings& s) {
  w.Element("div", {{"class", "set-section set-divider"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "crl.lifetimes"));
    w.Element("dl", {{"class", "grid grid-cols-1 gap-x-6 gap-y-3 sm:grid-cols-2"}}, [&] {
      writeMeta(w, T(ctx, "crl.lifetime.intermediate"), T(ctx, "crl.lifetime.intermediate_value", s.ListDays));
      writeMeta(w, T(ctx, "crl.lifetime.root"), T(ctx, "crl.lifetime.root_value", s.RootListDays));
    });
    w.Element("p", {{"class", "mt-3 text-xs text-slate-400"}}, T(ctx, "crl.lifetimes_hint"));
  });
}

}  // namespace

html::Component crlSection(const base::Context& ctx, User user, CRLSettings settings) {
  return [ctx, user = std::move(user), s = std::move(settings)](html::Writer& w) {
    w.Element("div", {{"class", "set-section"}}, [&] {
      w.Element("div", {{"class", "flex flex-wrap items-center justify-between gap-2"}}, [&] {
        w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "crl.title"));
        writeCRLStateBadge(ctx, w, s);
      });
      w.Element("p", {{"class", "text-sm text-slate-300"}}, T(ctx, "crl.intro"));
      if (!s.Available) {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "crl.unavailable"));
        return;
      }
      if (!s.Error.empty()) {
        w.Element("div", {{"class", "rounded-lg border border-crit/40 bg-crit-bg px-4 py-3 text-sm text-crit"}, {"role", "alert"}},
                  s.Error);
      }
      writeCRLForm(ctx, w, user, s);
    });
    if (!s.Available) return;
    if (s.Enabled) writeCRLStatus(ctx, w, user, s);
    writeCRLLifetimes(ctx, w, s);
    w.NameFailure("crl_section");
  };
}

}  // namespace quorvane::web::views
