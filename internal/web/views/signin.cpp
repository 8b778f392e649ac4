#include "web/views/signin.h"

#include <string_view>
#include <utility>

#include "web/views/frame_internal.h"
#include "web/views/icons_internal.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

// The text of an error key: only "pw.err.short" is a format (of the minimum length).
std::string ErrorKeyText(const base::Context& ctx, std::string_view key, std::int64_t min_len) {
  if (key == "pw.err.short") return T(ctx, key, min_len);
  return T(ctx, key);
}

void WriteAlert(html::Writer& w, std::string_view text) {
  w.Element("div",
            {{"role", "alert"},
             {"class", "mb-4 rounded-lg border border-crit/30 bg-crit-bg px-3 py-2 text-sm text-crit"}},
            text);
}

void WriteLabel(html::Writer& w, std::string_view for_id, std::string_view text) {
  w.Element("label", {{"for", for_id}, {"class", "label"}}, text);
}

// The new password and its repetition, as the first-run and password forms share them.
void WriteNewPasswordFields(const base::Context& ctx, html::Writer& w, std::int64_t min_len, bool autofocus) {
  w.Element("div", [&] {
    WriteLabel(w, "new_password", T(ctx, "pw.new"));
    w.Void("input", {{"id", "new_password"},
                     {"name", "new_password"},
                     {"type", "password"},
                     {"class", "input"},
                     {"autocomplete", "new-password"},
                     {"minlength", min_len},
                     html::Attr::If(autofocus, {"autofocus", true}),
                     {"required", true}});
    w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "pw.hint", min_len));
  });
  w.Element("div", [&] {
    WriteLabel(w, "confirm_password", T(ctx, "pw.confirm"));
    w.Void("input", {{"id", "confirm_password"},
                     {"name", "confirm_password"},
                     {"type", "password"},
                     {"class", "input"},
                     {"autocomplete", "new-password"},
                     {"minlength", min_len},
                     {"required", true}});
  });
}

}  // namespace

void WriteCardDocument(const base::Context& ctx, html::Writer& w, std::string_view title_key,
                       const std::function<void()>& content) {
  w.Doctype();
  w.Element("html", {{"lang", uiLang(ctx)}, {"class", "h-full"}, {"data-theme", "light"}}, [&] {
    w.Element("head", [&] {
      w.Void("meta", {{"charset", "utf-8"}});
      w.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
      w.Element("title", {}, T(ctx, title_key) + " \u2013 Quorvane");
      themeHead()(w);
    });
    w.Element("body", {{"class", "flex h-full items-center justify-center p-6"}}, [&] {
      w.Element("div", {{"class", "card login-card"}}, [&] {
        w.Element("div", {{"class", "login-tools"}}, [&] {
          langSwitch(ctx)(w);
          themeToggle(ctx)(w);
        });
        w.Element("div", {{"class", "login-brand"}}, [&] {
          brandLogo(72, true)(w);
          w.Element("h1", [&] { w.Element("span", {{"class", "wordmark"}, {"role", "img"}, {"aria-label", "Quorvane"}}); });
        });
        w.Element("div", [&] { content(); });
      });
    });
  });
}

std::string setupError(const base::Context& ctx, const SetupData& data) {
  return ErrorKeyText(ctx, data.ErrKey, data.MinLen);
}

std::string passwordError(const base::Context& ctx, const PasswordData& data) {
  return ErrorKeyText(ctx, data.ErrKey, data.MinLen);
}

html::Component setupElsewhere(const base::Context& ctx, std::string address) {
  return [ctx, address = std::move(address)](html::Writer& w) {
    w.Element("div",
              {{"role", "status"},
               {"class", "rounded-lg border border-accent/30 bg-accent/10 px-3 py-2 text-sm text-slate-200"}},
              [&] {
                w.Element("p", {{"class", "font-semibold text-white"}}, T(ctx, "setup.pending"));
                w.Element("p", {{"class", "mt-1"}}, T(ctx, "setup.elsewhere"));
                w.Element("p", {{"class", "mt-2 break-all font-mono text-xs"}}, address);
              });
  };
}

html::Component Login(const base::Context& ctx, std::string setup_url, std::string err_key,
                      std::string first_run_user, std::string default_password_url, std::string csrf_token) {
  return [ctx, setup_url = std::move(setup_url), err_key = std::move(err_key),
          first_run_user = std::move(first_run_user), default_password_url = std::move(default_password_url),
          csrf_token = std::move(csrf_token)](html::Writer& w) {
    WriteCardDocument(ctx, w, "login.title", [&] {
      if (!setup_url.empty()) {
        setupElsewhere(ctx, setup_url)(w);
        return;
      }
      if (!err_key.empty()) WriteAlert(w, T(ctx, err_key));
      w.Element("form", {{"method", "post"}, {"action", "/login"}, {"class", "space-y-4"}}, [&] {
        w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", csrf_token}});
        w.Element("div", [&] {
          WriteLabel(w, "username", T(ctx, "login.username"));
          w.Void("input", {{"id", "username"},
                           {"name", "username"},
                           {"class", "input"},
                           {"autocomplete", "username"},
                           {"autofocus", true},
                           {"required", true}});
        });
        w.Element("div", [&] {
          WriteLabel(w, "password", T(ctx, "login.password"));
          w.Void("input", {{"id", "password"},
                           {"name", "password"},
                           {"type", "password"},
                           {"class", "input"},
                           {"autocomplete", "current-password"},
                           {"required", true}});
        });
        w.Element("div", [&] {
          w.Element("label", {{"for", "totp"}, {"class", "label"}}, [&] {
            w.Text(T(ctx, "login.totp"));
            w.Text(" ");
            w.Element("span", {{"class", "text-slate-500"}}, T(ctx, "login.totp_hint"));
          });
          w.Void("input", {{"id", "totp"},
                           {"name", "totp"},
                           {"class", "input"},
                           {"inputmode", "numeric"},
                           {"autocomplete", "one-time-code"},
                           {"placeholder", "123456"}});
        });
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, "login.submit"));
      });
      if (!first_run_user.empty()) {
        w.Element("p", {{"class", "mt-4 text-center text-xs text-slate-500"}},
                  T(ctx, "login.first_run_hint", first_run_user));
      }
      if (!default_password_url.empty()) {
        w.Element("div",
                  {{"role", "status"},
                   {"class", "mt-4 rounded-lg border border-warn/30 bg-warn-bg px-3 py-2 text-xs text-warn"}},
                  [&] {
                    w.Element("p", {}, T(ctx, "login.default_password_hint"));
                    w.Element("p", {{"class", "mt-2 break-all font-mono"}}, default_password_url);
                  });
      }
    });
  };
}

html::Component Setup(const base::Context& ctx, SetupData data) {
  return [ctx, data = std::move(data)](html::Writer& w) {
    WriteCardDocument(ctx, w, "setup.title", [&] {
      if (!data.Local) {
        setupElsewhere(ctx, data.URL)(w);
        return;
      }
      w.Element("h2", {{"class", "mb-2 text-lg font-semibold text-white"}}, T(ctx, "setup.title"));
      w.Element("p", {{"class", "mb-4 text-sm text-slate-400"}}, T(ctx, "setup.intro", data.User));
      if (!data.ErrKey.empty()) WriteAlert(w, setupError(ctx, data));
      w.Element("form", {{"method", "post"}, {"action", "/setup"}, {"class", "space-y-4"}}, [&] {
        w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", data.Token}});
        w.Element("div", [&] {
          WriteLabel(w, "username", T(ctx, "login.username"));
          w.Void("input", {{"id", "username"},
                           {"name", "username"},
                           {"class", "input"},
                           {"value", data.User},
                           {"autocomplete", "username"},
                           {"readonly", true}});
        });
        WriteNewPasswordFields(ctx, w, data.MinLen, /*autofocus=*/true);
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, "setup.submit"));
      });
    });
  };
}

html::Component PasswordPage(const base::Context& ctx, User user, PasswordData data) {
  html::Component body = [ctx, user, data](html::Writer& w) {
    w.Element("div", {{"class", "mx-auto w-full max-w-md"}}, [&] {
      w.Element("h1", {{"class", "mb-6 text-2xl font-semibold text-white"}}, T(ctx, "pw.title"));
      w.Element("div", {{"class", "card p-6"}}, [&] {
        if (data.Forced) {
          w.Element("div",
                    {{"role", "status"},
                     {"class", "mb-4 rounded-lg border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn"}},
                    T(ctx, "pw.forced"));
        }
        if (!data.ErrKey.empty()) WriteAlert(w, passwordError(ctx, data));
        if (!data.Local) {
          w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "pw.not_local"));
          return;
        }
        if (!data.Supported) {
          w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "pw.err.unsupported"));
          return;
        }
        w.Element("form",
                  {{"method", "post"}, {"action", "/account/password"}, {"class", "space-y-4"}, {"hx-boost", "false"}},
                  [&] {
                    w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
                    w.Void("input", {{"type", "text"},
                                     {"name", "username"},
                                     {"value", user.Username},
                                     {"autocomplete", "username"},
                                     {"class", "hidden"},
                                     {"readonly", true}});
                    w.Element("div", [&] {
                      WriteLabel(w, "current_password", T(ctx, "pw.current"));
                      w.Void("input", {{"id", "current_password"},
                                       {"name", "current_password"},
                                       {"type", "password"},
                                       {"class", "input"},
                                       {"autocomplete", "current-password"},
                                       {"required", true}});
                    });
                    WriteNewPasswordFields(ctx, w, data.MinLen, /*autofocus=*/false);
                    w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, "pw.submit"));
                  });
      });
    });
  };
  return Layout(ctx, NavSection::None, "Change password", std::move(user), std::move(body));
}

}  // namespace quorvane::web::views
