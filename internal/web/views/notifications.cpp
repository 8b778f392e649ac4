#include "web/views/notifications.h"

#include <string>
#include <utility>

#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/notify_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

#include "page_scripts.inc"

constexpr html::Script kNotify = kNotifyScript;

// The state line of a channel: the first rule that applies wins, so a
// paused channel reads "paused" even after a failed delivery.
void WriteTargetState(const base::Context& ctx, html::Writer& w, const TargetRow& row) {
  auto line = [&](std::string_view dot, std::string_view text) {
    w.Element("span", {{"class", "ntf-state"}}, [&] {
      w.Element("span", {{"class", dot}});
      w.Text(text);
    });
  };
  if (!row.Enabled) {
    line("ntf-dot text-slate-500", T(ctx, "notif.state.paused"));
  } else if (!row.LastError.empty()) {
    w.Element("span", {{"class", "ntf-state text-crit"}, {"title", row.LastError}}, [&] {
      w.Element("span", {{"class", "ntf-dot"}});
      w.Text(T(ctx, "notif.state.failed", dateTimeIn(ctx, row.LastErrorAt)));
    });
  } else if (!base::IsZero(row.LastSent)) {
    std::string_view key = row.Pull ? "notif.state.fetched" : "notif.state.sent";
    line("ntf-dot text-ok", T(ctx, key, dateTimeIn(ctx, row.LastSent)));
  } else if (row.Pull) {
    line("ntf-dot text-slate-500", T(ctx, "notif.state.never_fetched"));
  } else {
    line("ntf-dot text-slate-500", T(ctx, "notif.state.never"));
  }
}

}  // namespace

std::string_view typeIcon(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kIcons[] = {
      {"prtg", "gauge"}, {"email", "mail"}, {"teams", "message"}, {"webhook", "webhook"}, {"telegram", "send"},
  };
  for (const auto& [t, icon] : kIcons) {
    if (t == type) return icon;
  }
  return "bell";
}

std::string_view chatIcon(std::string_view kind) { return kind == "private" ? "user" : "users"; }

std::string presetLabel(const base::Context& ctx, const TargetRow& row) {
  if (row.Type == "prtg") return T(ctx, "notif.preset.state");
  if (row.Preset != "custom") return T(ctx, "notif.preset." + row.Preset);
  return T(ctx, "notif.preset.count", std::to_string(row.Events));
}

void targetRow(const base::Context& ctx, html::Writer& w, bool selected, const TargetRow& row) {
  w.Element("a",
            {{"href", "/notifications?edit=" + row.ID},
             {"class", selected ? "ntf-target ntf-target-sel" : "ntf-target"}},
            [&] {
              w.Element("span", {{"class", "ntf-icon"}}, [&] { WriteIcon(w, typeIcon(row.Type), "h-4 w-4"); });
              w.Element("span", {{"class", "flex min-w-0 flex-1 flex-col gap-0.5"}}, [&] {
                w.Element("span", {{"class", "truncate font-semibold text-white"}}, row.Name);
                w.Element("span", {{"class", "truncate text-xs text-slate-400"}},
                          T(ctx, "notif.type." + row.Type) + " \u00b7 " + presetLabel(ctx, row));
                WriteTargetState(ctx, w, row);
              });
            });
}

html::Component NotificationsPage(const base::Context& ctx, User user, NotificationsData data) {
  return [ctx, user, data = std::move(data)](html::Writer& w) {
    html::Component body = [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        out.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "notif.title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "notif.subtitle"));
      });
      out.Element("div", {{"class", "grid grid-cols-1 items-start gap-6 lg:grid-cols-[20rem_minmax(0,1fr)]"}}, [&] {
        out.Element("div", {{"class", "card p-4"}}, [&] {
          out.Element("h2", {{"class", "set-subtitle"}}, T(ctx, "notif.targets"));
          if (data.Targets.empty()) {
            out.Element("p", {{"class", "mb-3 text-sm text-slate-400"}}, T(ctx, "notif.no_targets"));
          }
          out.Element("ul", {{"class", "mb-3 flex flex-col gap-1"}}, [&] {
            for (const TargetRow& row : data.Targets) {
              out.Element("li", [&] { targetRow(ctx, out, row.ID == data.Form.ID, row); });
            }
          });
          out.Element("a", {{"href", "/notifications"}, {"class", data.Form.New ? "ntf-add ntf-add-sel" : "ntf-add"}}, [&] {
            WriteIcon(out, "plus", "h-4 w-4");
            out.Text(T(ctx, "notif.add_target"));
          });
        });
        out.Element("div", {{"class", "card p-6"}}, [&] { targetForm(ctx, out, user, data); });
      });
      notifyScript(out);
    };
    Layout(ctx, NavSection::Notifications, "Notifications", user, body)(w);
  };
}

html::Component ChannelTestResult(bool ok, std::string text, std::string detail) {
  return [ok, text = std::move(text), detail = std::move(detail)](html::Writer& w) {
    if (ok) {
      w.Element("div", {{"class", "flex items-start gap-2 rounded-lg bg-ok-bg px-3 py-2 text-sm text-ok"}}, [&] {
        WriteIcon(w, "check", "mt-0.5 h-4 w-4 shrink-0");
        w.Element("span", {}, text);
      });
      return;
    }
    w.Element("div", {{"class", "rounded-lg bg-crit-bg px-3 py-2 text-sm text-crit"}}, [&] {
      w.Element("div", {{"class", "flex items-start gap-2"}}, [&] {
        WriteIcon(w, "x", "mt-0.5 h-4 w-4 shrink-0");
        w.Element("span", {}, text);
      });
      if (!detail.empty()) {
        w.Element("div", {{"class", "mt-1 pl-6 font-mono text-xs break-all opacity-80"}}, detail);
      }
    });
  };
}

html::Component TelegramChatResults(const base::Context& ctx, std::string err, std::string detail, std::string bot,
                                    std::vector<TelegramChatRow> chats) {
  if (!err.empty()) return ChannelTestResult(false, std::move(err), std::move(detail));
  return [ctx, bot = std::move(bot), chats = std::move(chats)](html::Writer& w) {
    w.Element("p", {{"class", "text-ok"}}, T(ctx, "notif.telegram.bot", bot));
    if (chats.empty()) w.Element("p", {{"class", "text-slate-400"}}, T(ctx, "notif.telegram.no_chats"));
    for (const TelegramChatRow& chat : chats) {
      w.Element("button", {{"type", "button"}, {"class", "ntf-chat"}, {"data-chat-id", chat.ID}, {"data-chat-name", chat.Title}},
                [&] {
                  WriteIcon(w, chatIcon(chat.Kind), "h-4 w-4 shrink-0 text-slate-400");
                  w.Element("span", {{"class", "min-w-0 flex-1 truncate"}}, chat.Title);
                  w.Element("span", {{"class", "badge text-slate-400"}}, T(ctx, "notif.telegram.kind." + chat.Kind));
                  w.Element("span", {{"class", "ml-auto font-mono text-xs text-slate-400"}}, chat.ID);
                });
    }
  };
}

void notifyScript(html::Writer& w) { w.InlineScript(kNotify); }

}  // namespace quorvane::web::views
