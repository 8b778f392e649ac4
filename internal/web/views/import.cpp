#include "web/views/import_internal.h"

#include <functional>
#include <string>
#include <utility>

#include "web/views/cert_pages.h"
#include "web/views/certificates_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/layout.h"
#include "web/views/projects_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

std::string importAction(const ImportPageData& data) {
  if (data.Cert) return "/certificates/" + data.Cert->ID + "/import";
  if (data.ForCA) return "/ca/certificates/import";
  return "/certificates/import";
}

void writeUploadFields(const base::Context& ctx, html::Writer& w, std::string_view files_hint,
                       std::string_view password_hint) {
  w.Element("div", [&] {
    w.Element("label", {{"for", "files"}, {"class", "label"}}, T(ctx, "import.files"));
    w.Void("input", {{"type", "file"},
                     {"id", "files"},
                     {"name", "files"},
                     {"multiple", true},
                     {"accept", ".pem,.crt,.cer,.der,.key,.pfx,.p12,.txt"},
                     {"class", "input"}});
    w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}},
              T(ctx, files_hint));
  });
  w.Element("div", [&] {
    w.Element("label", {{"for", "pem"}, {"class", "label"}}, T(ctx, "import.pem"));
    w.Element("textarea",
              {{"id", "pem"},
               {"name", "pem"},
               {"rows", 6},
               {"spellcheck", "false"},
               {"placeholder", "-----BEGIN CERTIFICATE-----"},
               {"class", "input font-mono text-xs"}},
              "");
  });
  w.Element("div", [&] {
    w.Element("label", {{"for", "password"}, {"class", "label"}}, T(ctx, "import.password"));
    w.Void("input", {{"type", "password"},
                     {"id", "password"},
                     {"name", "password"},
                     {"autocomplete", "off"},
                     {"class", "input"}});
    w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}},
              T(ctx, password_hint));
  });
}

void writeUploadForm(html::Writer& w, const std::string& action, const User& user,
                     const std::function<void()>& fields) {
  w.Element("form",
            {{"method", "post"},
             {"action", action},
             {"enctype", "multipart/form-data"},
             {"hx-boost", "false"},
             {"data-fetch-submit", ""},
             {"class", "space-y-4"}},
            [&] {
              writeCSRF(w, user);
              fields();
            });
}

namespace {

enum class ImportUse { Import, Replace, LocalCA };

ImportUse useOf(const ImportPageData& data) {
  if (data.Cert) return ImportUse::Replace;
  return data.ForCA ? ImportUse::LocalCA : ImportUse::Import;
}

void writeImportHead(const base::Context& ctx, html::Writer& w, const ImportPageData& data, ImportUse use) {
  w.Element("div", {{"class", "mb-6"}}, [&] {
    std::string back_href = "/certificates";
    std::string back_text = T(ctx, "certs.title");
    std::string title = T(ctx, "import.title");
    std::string subtitle = T(ctx, "import.subtitle");
    if (use == ImportUse::Replace) {
      back_href = "/certificates/" + data.Cert->ID;
      back_text = data.Cert->CommonName;
      title = T(ctx, "import.replace_title");
      subtitle = T(ctx, "import.replace_subtitle");
    } else if (use == ImportUse::LocalCA) {
      back_href = "/ca";
      back_text = T(ctx, "localca.title");
      title = T(ctx, "localca.certs.title");
      subtitle = T(ctx, "localca.certs.subtitle");
    }
    writeBackLink(w, back_href, back_text);
    w.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}}, title);
    w.Element("p",
              {{"class", use == ImportUse::LocalCA ? "mt-1 max-w-2xl text-sm text-slate-400" : "mt-1 text-sm text-slate-400"}},
              subtitle);
  });
}

void writeImportNotes(const base::Context& ctx, html::Writer& w, ImportUse use) {
  if (use != ImportUse::LocalCA) {
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "import.ca_hint"));
    return;
  }
  w.Element("ul", {{"class", "list-disc space-y-1 pl-5 text-xs text-slate-400"}}, [&] {
    for (const char* key : {"localca.certs.note_match", "localca.certs.note_skip", "localca.certs.note_xca"}) {
      w.Element("li", {}, T(ctx, key));
    }
  });
}

void writeImportForm(const base::Context& ctx, html::Writer& w, const ImportPageData& data, const User& user,
                     ImportUse use) {
  bool local_ca = use == ImportUse::LocalCA;
  writeUploadForm(w, importAction(data), user, [&] {
              writeUploadFields(ctx, w, local_ca ? "localca.certs.files_hint" : "import.files_hint",
                                local_ca ? "localca.certs.password_hint" : "import.password_hint");
              if (use != ImportUse::Replace) {
                writeProjectSelect(ctx, w, data.Projects, "");
                if (data.CanRenew) {
                  w.Element("label",
                            {{"for", "renew"},
                             {"class", "flex cursor-pointer items-start gap-3 rounded-lg border border-white/10 p-3"}},
                            [&] {
                              w.Void("input", {{"type", "checkbox"},
                                               {"id", "renew"},
                                               {"name", "renew"},
                                               {"value", "1"},
                                               {"checked", true},
                                               {"class", "mt-1"}});
                              w.Element("span", [&] {
                                w.Element("span", {{"class", "block font-semibold"}}, T(ctx, "localca.certs.renew"));
                                w.Element("span", {{"class", "mt-1 block text-xs text-slate-400"}},
                                          T(ctx, "localca.certs.renew_hint"));
                              });
                            });
                }
              }
              writeImportNotes(ctx, w, use);
              formError()(w);
              const char* submit = use == ImportUse::Replace   ? "import.replace_submit"
                                   : use == ImportUse::LocalCA ? "localca.certs.submit"
                                                               : "import.submit";
              w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, submit));
  });
}

}  // namespace

html::Component CertificateImportPage(const base::Context& ctx, ImportPageData data, User user) {
  return [ctx, data = std::move(data), user = std::move(user)](html::Writer& w) {
    ImportUse use = useOf(data);
    // The local CA's bulk import is reached from the CA pages and belongs to them.
    NavSection section = use == ImportUse::LocalCA ? NavSection::CA : NavSection::Domains;
    Layout(ctx, section, "Import certificate", user, [&](html::Writer& out) {
      writeImportHead(ctx, out, data, use);
      out.Element("div", {{"class", "card max-w-2xl p-6"}}, [&] { writeImportForm(ctx, out, data, user, use); });
    })(w);
    w.NameFailure("import");
  };
}

}  // namespace quorvane::web::views
