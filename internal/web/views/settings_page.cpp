// Components of the settings and administration pages that the page frame
// places: the settings dialog and the next-major notice.

#include <utility>

#include "web/views/frame_internal.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

html::Component settingsDialog(const base::Context& ctx, html::Component body) {
  return [ctx, body = std::move(body)](html::Writer& w) {
    bool standalone = static_cast<bool>(body);
    // The dialog's own links and forms load into its body and leave the address alone.
    w.Element("dialog",
              {{"id", "settings-dialog"},
               {"class", "set-dlg"},
               {"aria-labelledby", "set-title"},
               {"hx-target", "#set-body"},
               {"hx-push-url", "false"},
               html::Attr::If(standalone, {"data-standalone", ""})},
              [&] {
                w.Element("div", {{"class", "set-head"}}, [&] {
                  WriteIcon(w, "settings", "h-5 w-5");
                  w.Element("h2", {{"id", "set-title"}, {"class", "set-title"}}, T(ctx, "settings.title"));
                  std::string close = T(ctx, "settings.close");
                  w.Element("button",
                            {{"type", "button"},
                             {"class", "btn btn-ghost ml-auto h-9 w-9 !p-0"},
                             {"data-settings-close", ""},
                             {"title", close},
                             {"aria-label", close}},
                            [&] { WriteIcon(w, "x", "h-4 w-4"); });
                });
                w.Element("div", {{"id", "set-body"}}, [&] {
                  if (standalone) {
                    body(w);
                  } else {
                    w.Element("div", {{"class", "set-layout"}});
                  }
                });
              });
  };
}

html::Component NextMajorNote(const base::Context& ctx, NextMajorNotice notice) {
  return [ctx, notice = std::move(notice)](html::Writer& w) {
    w.Element("p", {}, T(ctx, "update.next_major", notice.Version, notice.Current, notice.Major));
    if (!notice.Notes.empty()) w.Element("p", {{"class", "mt-1 whitespace-pre-line"}}, notice.Notes);
    if (notice.NotesURL.empty() && notice.InfoURL.empty()) return;
    w.Element("p", {{"class", "mt-1 flex flex-wrap gap-4"}}, [&] {
      if (!notice.NotesURL.empty()) {
        w.Element("a", {{"href", notice.NotesURL}, {"target", "_blank"}, {"rel", "noopener noreferrer"}, {"class", "underline"}},
                  T(ctx, "update.next_major_notes"));
      }
      if (!notice.InfoURL.empty()) {
        w.Element("a", {{"href", notice.InfoURL}, {"target", "_blank"}, {"rel", "noopener noreferrer"}, {"class", "underline"}},
                  T(ctx, "update.next_major_upgrade"));
      }
    });
  };
}

}  // namespace quorvane::web::views
