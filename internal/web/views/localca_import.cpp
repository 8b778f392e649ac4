// The page that takes over an existing root or intermediate CA with its
// key. It is sent by the page script, so a refusal stands in its error box
// and the chosen files and pasted text stay.

#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/import_internal.h"
#include "web/views/layout.h"
#include "web/views/localca_pages.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

void writeCAImportForm(const base::Context& ctx, html::Writer& w, const User& user) {
  writeUploadForm(w, "/ca/import", user, [&] {
              writeUploadFields(ctx, w, "localca.import_files_hint", "import.password_hint");
              w.Element("ul", {{"class", "list-disc space-y-1 pl-5 text-xs text-slate-400"}}, [&] {
                for (const char* key : {"localca.import_note_root", "localca.import_note_offline",
                                        "localca.import_note_single", "localca.import_note_adcs"}) {
                  w.Element("li", {}, T(ctx, key));
                }
              });
              formError()(w);
              w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}},
                        T(ctx, "localca.import_submit"));
  });
}

}  // namespace

html::Component LocalCAImportPage(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    Layout(ctx, NavSection::CA, "Local CA", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        writeBackLink(out, "/ca", T(ctx, "localca.title"));
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}}, T(ctx, "localca.import_title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "localca.import_subtitle"));
      });
      out.Element("div", {{"class", "card max-w-2xl p-6"}}, [&] { writeCAImportForm(ctx, out, user); });
    })(w);
    w.NameFailure("localca_import");
  };
}

}  // namespace quorvane::web::views
