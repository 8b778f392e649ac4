// The update section: the card with the request-forgery token and the swap
// target, the panel the update routes answer with, and the notice of a new
// major version that the panel and the page banner share.

#include "web/views/update.h"

#include <string>
#include <string_view>
#include <utility>

#include "version/version.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

namespace {

// The class of a note in one of the four tones.
std::string_view UpdateNoteClass(std::string_view tone) {
  if (tone == "ok") return "upd-note upd-note-ok";
  if (tone == "warn") return "upd-note upd-note-warn";
  if (tone == "crit") return "upd-note upd-note-crit";
  return "upd-note upd-note-info";
}

// A note whose inner div children fill, after an optional icon.
template <class F>
void WriteUpdateNote(html::Writer& w, std::string_view tone, std::string_view icon, std::string_view icon_class,
                     F&& children) {
  w.Element("div", {{"class", UpdateNoteClass(tone)}}, [&] {
    if (!icon.empty()) WriteIcon(w, icon, icon_class);
    w.Element("div", std::forward<F>(children));
  });
}

void WriteUpdateNote(html::Writer& w, std::string_view tone, std::string_view text) {
  WriteUpdateNote(w, tone, "", "", [&] { w.Text(text); });
}

void WriteUpdateActions(const base::Context& ctx, html::Writer& w, const UpdateStatus& s) {
  w.Element("div", {{"class", "ul-actions"}}, [&] {
    // No hx-swap: each answer replaces the panel's content, so the card and
    // its token field outside the target stay.
    w.Element("button",
              {{"type", "button"},
               {"class", "btn btn-ghost"},
               {"hx-post", "/settings/update/check"},
               {"hx-target", "#update-panel"},
               {"hx-include", "[name=csrf_token]"}},
              [&] {
                WriteIcon(w, "refresh", "h-4 w-4");
                w.Text(T(ctx, "update.check"));
              });
    if (!s.Available || s.Blocked == "not_writable") return;
    w.Element("button",
              {{"type", "button"},
               {"class", "btn btn-primary"},
               {"hx-post", "/settings/update/apply"},
               {"hx-target", "#update-panel"},
               {"hx-include", "[name=csrf_token]"},
               {"hx-confirm", T(ctx, "update.install_confirm")}},
              [&] {
                WriteIcon(w, "download", "h-4 w-4");
                w.Text(T(ctx, "update.install"));
              });
  });
}

void WriteUpdateFacts(const base::Context& ctx, html::Writer& w, const UpdateStatus& s) {
  w.Element("dl", {{"class", "kv"}}, [&] {
    w.Element("dt", {}, T(ctx, "update.current"));
    w.Element("dd", [&] { w.Element("span", {{"class", "mono"}}, version::Display(s.Current)); });
    if (s.Container) return;
    w.Element("dt", {}, T(ctx, "update.mode"));
    w.Element("dd", {}, T(ctx, "update.mode." + s.Mode));
    if (!s.Enabled) return;
    if (!s.Window.empty()) {
      w.Element("dt", {}, T(ctx, "update.window"));
      w.Element("dd", {}, s.Window);
    }
    w.Element("dt", {}, T(ctx, "update.checked"));
    w.Element("dd", {}, base::IsZero(s.Checked) ? T(ctx, "update.never") : dateTimeIn(ctx, s.Checked));
  });
}

// The note of the available release with the text of when it installs
// itself, the release notes and why it does not.
void WriteUpdateAvailable(const base::Context& ctx, html::Writer& w, const UpdateStatus& s) {
  WriteUpdateNote(w, "info", "", "", [&] {
    w.Text(T(ctx, "update.available", version::Display(s.Latest)));
    if (s.Mode != "auto" || !s.Blocked.empty()) return;
    w.Text(" ");
    w.Text(s.Window.empty() ? T(ctx, "update.pending_auto") : T(ctx, "update.pending_window", s.Window));
  });
  if (!s.Notes.empty()) w.Element("div", {{"class", "upd-notes"}}, s.Notes);
  if (!s.Blocked.empty() && s.Blocked != "dev_build") WriteUpdateNote(w, "warn", T(ctx, "update.blocked." + s.Blocked));
}

void WriteUpdateNotes(const base::Context& ctx, html::Writer& w, const UpdateStatus& s) {
  if (s.Container) {
    WriteUpdateNote(w, "info", "", "", [&] {
      w.Text(T(ctx, "update.container"));
      w.Text(" ");
      w.Element("code", {{"class", "mt-1 block text-xs"}}, "docker compose pull && docker compose up -d");
    });
    return;
  }
  if (!s.Enabled) {
    WriteUpdateNote(w, "info", T(ctx, "update.off"));
    return;
  }
  if (s.Done) WriteUpdateNote(w, "ok", T(ctx, "update.done", version::Display(s.Current)));
  if (s.Restarting) {
    // The version goes into the poll unchanged: its "+" must arrive as a
    // "+", not as the blank a bare "+" means in a query.
    std::string poll = "/settings/update/status?expect=" + queryEscape(s.Installed);
    w.Element("div",
              {{"class", "upd-note upd-note-info"},
               {"hx-get", poll},
               {"hx-trigger", "every 3s"},
               {"hx-target", "#update-panel"}},
              [&] {
                WriteIcon(w, "loader", "h-4 w-4 animate-spin");
                w.Element("div", {}, T(ctx, "update.restarting", version::Display(s.Installed)));
              });
  } else if (!s.Installed.empty()) {
    WriteUpdateNote(w, "ok", T(ctx, "update.installed", version::Display(s.Installed)));
  } else if (s.Available) {
    WriteUpdateAvailable(ctx, w, s);
  } else if (!base::IsZero(s.Checked) && s.Error.empty()) {
    WriteUpdateNote(w, "ok", "check", "h-4 w-4", [&] { w.Text(T(ctx, "update.latest")); });
  }
  if (s.NextMajor) WriteUpdateNote(w, "warn", "", "", NextMajorNote(ctx, *s.NextMajor));
  if (!s.Error.empty()) WriteUpdateNote(w, "crit", T(ctx, "update.error", s.Error));
}

}  // namespace

html::Component UpdateCard(const base::Context& ctx, User user, UpdateStatus status) {
  return [ctx, user = std::move(user), status = std::move(status)](html::Writer& w) {
    w.Element("section", {{"id", "update"}, {"class", "ul-card"}}, [&] {
      // Outside the swap target, so every panel the routes answer with finds it.
      w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
      w.Element("div", {{"id", "update-panel"}, {"class", "ul-body"}}, UpdatePanel(ctx, status));
    });
  };
}

html::Component UpdatePanel(const base::Context& ctx, UpdateStatus status) {
  return [ctx, s = std::move(status)](html::Writer& w) {
    w.Element("div", {{"class", "ul-head"}}, [&] {
      w.Element("h3", {{"class", "ul-title"}}, [&] {
        WriteIcon(w, "download", "");
        w.Text(T(ctx, "update.title"));
      });
      if (s.Enabled && !s.Container && !s.Restarting && s.Installed.empty()) WriteUpdateActions(ctx, w, s);
    });
    WriteUpdateFacts(ctx, w, s);
    WriteUpdateNotes(ctx, w, s);
  };
}

html::Component NextMajorNote(const base::Context& ctx, NextMajorNotice notice) {
  return [ctx, notice = std::move(notice)](html::Writer& w) {
    w.Element("p", {}, T(ctx, "update.next_major", notice.Version, notice.Current, notice.Major));
    if (!notice.Notes.empty()) w.Element("p", {{"class", "mt-1 text-xs"}}, notice.Notes);
    // The addresses come from the signed feed, but still pass the writer's
    // URL check: a "javascript:" or "data:" address is never written.
    auto link = [&](std::string_view href, std::string_view key) {
      w.Element("a", {{"href", href}, {"target", "_blank"}, {"rel", "noopener noreferrer"}, {"class", "underline"}},
                T(ctx, key));
    };
    w.Element("p", {{"class", "mt-1 flex flex-wrap gap-3 text-xs"}}, [&] {
      if (!notice.NotesURL.empty()) {
        link(notice.NotesURL, "update.next_major_notes");
        w.Text(" ");
      }
      link(notice.InfoURL, "update.next_major_upgrade");
    });
  };
}

}  // namespace quorvane::web::views
