// The settings section "https": whether the web interface runs over HTTPS
// and with which certificate, the choice of a managed certificate for it and
// the wizard for a new one.

#include <utility>

#include "base/strings.h"
#include "web/views/detail_internal.h"
#include "web/views/https_section.h"
#include "web/views/icons.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

void WriteStatus(const base::Context& ctx, html::Writer& w, const HTTPSSettings& s) {
  w.Element("div", {{"class", "set-section"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "settings.https"));
    if (s.Enabled) {
      w.Element("p", {{"class", "flex items-center gap-2 text-sm text-ok"}}, [&] {
        WriteIcon(w, "check", "h-4 w-4");
        w.Text(T(ctx, "settings.https_active"));
      });
      w.Element("dl", {{"class", "grid grid-cols-[auto_minmax(0,1fr)] gap-x-6 gap-y-2"}}, [&] {
        if (s.Current) {
          writeMeta(w, T(ctx, "settings.https_current"), s.Current->Subject);
          writeMeta(w, T(ctx, "settings.https_names"), base::Join(s.Current->Names, ", "));
          writeMeta(w, T(ctx, "settings.https_issuer"), s.Current->Issuer);
          writeMeta(w, T(ctx, "settings.https_valid_until"), dateIn(ctx, s.Current->NotAfter));
        }
        writeMeta(w, T(ctx, "settings.https_cert"), s.CertFile);
        writeMeta(w, T(ctx, "settings.https_key"), s.KeyFile);
      });
      return;
    }
    w.Element("p", {{"class", "text-sm text-slate-300"}}, T(ctx, "settings.https_off"));
    if (s.ManagedBy.empty()) return;
    w.Element("p", {{"class", "text-sm text-slate-400"}}, [&] {
      w.Text(T(ctx, "settings.https_managed_by"));
      w.Text(" ");
      w.Element("a",
                {{"href", "/certificates/" + s.ManagedByID},
                 {"hx-boost", "false"},
                 {"class", "text-accent hover:underline"}},
                s.ManagedBy);
    });
  });
}

void WriteUseExisting(const base::Context& ctx, html::Writer& w, const User& user, const HTTPSSettings& s) {
  w.Element("div", {{"class", "set-section set-divider"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "settings.https_use"));
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "settings.https_use_hint"));
    w.Element("form", {{"method", "post"}, {"action", "/settings/https/use"}, {"class", "flex flex-wrap items-end gap-3"}},
              [&] {
                settingsHidden(w, "csrf_token", user.CSRF);
                w.Element("div", {{"class", "min-w-0 flex-1"}}, [&] {
                  settingsLabel(w, "https_cert", T(ctx, "settings.https_pick"));
                  w.Element("select", {{"id", "https_cert"}, {"name", "certificate_id"}, {"class", "input"}}, [&] {
                    for (const auto& c : s.Candidates) {
                      w.Element("option", {{"value", c.ID}, {"selected", c.Selected}}, c.Label);
                    }
                  });
                });
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "settings.https_use_go"));
              });
  });
}

void WriteNewCertificate(const base::Context& ctx, html::Writer& w) {
  w.Element("div", {{"class", "set-section set-divider"}}, [&] {
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "settings.https_desc"));
    w.Element("form",
              {{"method", "get"}, {"action", "/certificates/new"}, {"hx-boost", "false"},
               {"class", "flex flex-wrap items-end gap-3"}},
              [&] {
                settingsHidden(w, "self", "1");
                w.Element("div", {{"class", "min-w-0 flex-1"}}, [&] {
                  settingsLabel(w, "https_name", T(ctx, "settings.https_name"));
                  w.Void("input", {{"id", "https_name"},
                                   {"name", "common_name"},
                                   {"class", "input"},
                                   {"placeholder", "quorvane.example.com"},
                                   {"spellcheck", "false"},
                                   {"required", true}});
                });
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "settings.https_go"));
              });
  });
}

}  // namespace

html::Component httpsSection(const base::Context& ctx, User user, HTTPSSettings settings) {
  return [ctx, user = std::move(user), s = std::move(settings)](html::Writer& w) {
    WriteStatus(ctx, w, s);
    if (!user.CanOperate()) return;
    if (!s.Candidates.empty()) WriteUseExisting(ctx, w, user, s);
    WriteNewCertificate(ctx, w);
  };
}

}  // namespace quorvane::web::views
