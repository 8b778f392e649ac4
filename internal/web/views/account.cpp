// The settings dialog's account section: the local administrator's password
// link and the set-up, confirmation, replacement and switch-off of the
// second factor.

#include <utility>

#include "web/views/icons.h"
#include "web/views/settings.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

// A labelled field for a one-time code, sent as "code". No pattern or length
// limit: the server ignores blanks typed anywhere in the code.
void WriteCodeField(html::Writer& w, std::string_view id, std::string_view label) {
  w.Element("div", {{"class", "max-w-xs"}}, [&] {
    settingsLabel(w, id, label);
    w.Void("input", {{"id", id},
                     {"name", "code"},
                     {"inputmode", "numeric"},
                     {"autocomplete", "one-time-code"},
                     {"class", "input"},
                     {"placeholder", "123456"},
                     {"required", true}});
  });
}

}  // namespace

html::Component twoFactorCodeForm(const base::Context& ctx, std::string id, User user) {
  return [ctx, id = std::move(id), user = std::move(user)](html::Writer& w) {
    w.Element("form", {{"method", "post"}, {"action", "/settings/2fa/enable"}, {"class", "space-y-4"}}, [&] {
      settingsHidden(w, "csrf_token", user.CSRF);
      WriteCodeField(w, id, T(ctx, "twofa.code"));
      w.Element("div", {{"class", "flex items-center gap-3"}}, [&] {
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "twofa.activate"));
        w.Element("a", {{"href", "/settings?s=account"}, {"class", "btn btn-ghost"}}, T(ctx, "common.cancel"));
      });
    });
  };
}

html::Component twoFactorSetup(const base::Context& ctx, TwoFactorSetup setup, User user) {
  return [ctx, setup = std::move(setup), user = std::move(user)](html::Writer& w) {
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "twofa.subtitle"));
    w.Element("div", {{"class", "flex flex-wrap items-center gap-6"}}, [&] {
      w.Void("img", {{"src", setup.QRDataURI},
                     {"alt", T(ctx, "twofa.qr_alt")},
                     {"class", "h-56 w-56 rounded-lg bg-white p-2 ring-1 ring-white/20"}});
      // At least as wide as the code field needs: beside the QR code on a
      // wide screen, under it on a phone.
      w.Element("div", {{"class", "min-w-[15rem] flex-1 space-y-4"}}, [&] {
        w.Element("div", [&] {
          w.Element("div", {{"class", "text-xs uppercase tracking-wide text-slate-500"}}, T(ctx, "twofa.manual_key"));
          w.Element("code", {{"class", "break-all font-mono text-sm text-slate-200"}}, setup.Secret);
        });
        twoFactorCodeForm(ctx, "code", user)(w);
      });
    });
  };
}

html::Component twoFactorPending(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "twofa.pending"));
    twoFactorCodeForm(ctx, "pending_code", user)(w);
  };
}

html::Component twoFactorChange(const base::Context& ctx, User user, const SettingsData& data) {
  return [ctx, user = std::move(user), on = data.TwoFactorEnabled, admin = data.LocalAdminUser](html::Writer& w) {
    w.Element("form", {{"method", "post"}, {"action", "/settings/2fa/setup"}, {"class", "space-y-4"}}, [&] {
      settingsHidden(w, "csrf_token", user.CSRF);
      w.Element("p", {{"class", "text-sm text-slate-400"}},
                T(ctx, on ? "twofa.confirm_hint_code" : "twofa.confirm_hint", admin));
      w.Element("div", {{"class", "max-w-xs"}}, [&] {
        settingsLabel(w, "twofa_password", T(ctx, "pw.current"));
        w.Void("input", {{"id", "twofa_password"},
                         {"name", "current_password"},
                         {"type", "password"},
                         {"autocomplete", "current-password"},
                         {"class", "input"},
                         {"required", true}});
      });
      if (on) {
        WriteCodeField(w, "twofa_code", T(ctx, "login.totp"));
        w.Element("div", {{"class", "flex flex-wrap items-center gap-3"}}, [&] {
          w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "twofa.replace"));
          w.Element("button", {{"type", "submit"}, {"formaction", "/settings/2fa/disable"}, {"class", "btn btn-ghost text-crit"}},
                    T(ctx, "settings.2fa_disable"));
        });
      } else {
        w.Element("div", [&] {
          w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "settings.2fa_setup"));
        });
      }
    });
  };
}

html::Component accountSection(const base::Context& ctx, User user, const SettingsData& data) {
  return [ctx, user = std::move(user), data](html::Writer& w) {
    w.Element("div", {{"class", "set-section"}}, [&] {
      w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "settings.password"));
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "settings.password_desc", data.LocalAdminUser));
      w.Element("div", [&] {
        // A whole page: the password form is no part of the dialog.
        w.Element("a", {{"href", "/account/password"}, {"hx-boost", "false"}, {"class", "btn btn-ghost inline-flex"}}, [&] {
          WriteIcon(w, "lock", "h-4 w-4");
          w.Text(T(ctx, "settings.change_password"));
        });
      });
    });
    w.Element("div", {{"class", "set-section set-divider"}, {"id", "twofa"}}, [&] {
      w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "settings.2fa"));
      if (data.TwoFactorSetup) {
        twoFactorSetup(ctx, *data.TwoFactorSetup, user)(w);
        return;
      }
      if (data.TwoFactorEnabled) {
        w.Element("p", {{"class", "text-sm text-ok"}}, T(ctx, "settings.2fa_enabled"));
      } else {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "settings.2fa_desc"));
      }
      if (data.TwoFactorPending) twoFactorPending(ctx, user)(w);
      twoFactorChange(ctx, user, data)(w);
    });
  };
}

}  // namespace quorvane::web::views
