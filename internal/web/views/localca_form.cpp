// The form of the local CA in its three modes: a new root, a new
// intermediate below a root, and a certificate issued by a CA. It is sent
// by the page script, so a refusal stands in its error box and every value
// entered stays.

#include <string>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/layout.h"
#include "web/views/localca_internal.h"
#include "web/views/localca_pages.h"
#include "web/views/projects_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kFormHint = "mt-1 text-xs text-slate-400";

void writeLabel(html::Writer& w, std::string_view id, const std::string& text) {
  w.Element("label", {{"for", id}, {"class", "label"}}, text);
}

void writeNameField(const base::Context& ctx, html::Writer& w, const std::string& mode) {
  w.Element("div", [&] {
    if (mode == "issue") {
      writeLabel(w, "names", T(ctx, "localca.names"));
      w.Element("textarea",
                {{"id", "names"},
                 {"name", "names"},
                 {"rows", 3},
                 {"spellcheck", "false"},
                 {"required", true},
                 {"placeholder", T(ctx, "localca.names_placeholder")},
                 {"class", "input font-mono text-sm"}});
      w.Element("p", {{"class", kFormHint}}, T(ctx, "localca.names_hint"));
      return;
    }
    writeLabel(w, "name", T(ctx, "localca.name"));
    w.Void("input", {{"type", "text"},
                     {"id", "name"},
                     {"name", "name"},
                     {"required", true},
                     {"placeholder", T(ctx, "localca.name_placeholder." + mode)},
                     {"class", "input"}});
  });
}

void writePurposes(const base::Context& ctx, html::Writer& w, const std::vector<std::string>& purposes) {
  if (purposes.empty()) return;
  w.Element("fieldset", {{"class", "space-y-2"}}, [&] {
    w.Element("legend", {{"class", "label"}}, T(ctx, "localca.purpose"));
    bool first = true;
    for (const std::string& purpose : purposes) {
      w.Element("label",
                {{"class", "flex cursor-pointer items-start gap-3 rounded-md border border-white/10 px-3 py-2"}}, [&] {
                  w.Void("input", {{"type", "radio"}, {"name", "purpose"}, {"value", purpose}, {"checked", first},
                                   {"class", "mt-1"}});
                  w.Element("span", [&] {
                    w.Element("span", {{"class", "block font-semibold"}}, T(ctx, "localca.purpose." + purpose));
                    w.Element("span", {{"class", "block text-xs text-slate-400"}},
                              T(ctx, "localca.purpose_desc." + purpose));
                  });
                });
      first = false;
    }
  });
}

void writeLifetime(const base::Context& ctx, html::Writer& w, const LocalCAFormData& data) {
  w.Element("div", [&] {
    if (data.Mode == "issue") {
      writeLabel(w, "days", T(ctx, "localca.days"));
      w.Void("input", {{"type", "number"},
                       {"id", "days"},
                       {"name", "days"},
                       {"min", 1},
                       {"max", 3650},
                       {"value", 397},
                       {"required", true},
                       {"class", "input"}});
      w.Element("p", {{"class", kFormHint}}, T(ctx, "localca.days_hint"));
      return;
    }
    std::int64_t preselected = data.Mode == "root" ? 10 : std::min<std::int64_t>(5, data.MaxYears);
    writeLabel(w, "years", T(ctx, "localca.years"));
    w.Element("select", {{"id", "years"}, {"name", "years"}, {"class", "input"}}, [&] {
      for (std::int64_t n : caYears(data.MaxYears)) {
        w.Element("option", {{"value", n}, {"selected", n == preselected}}, T(ctx, "localca.years_option", n));
      }
    });
    w.Element("p", {{"class", kFormHint}}, T(ctx, "localca.years_hint." + data.Mode));
  });
}

void writeKeyType(const base::Context& ctx, html::Writer& w, const LocalCAFormData& data) {
  w.Element("div", [&] {
    writeLabel(w, "key_type", T(ctx, "detail.key_type"));
    w.Element("select", {{"id", "key_type"}, {"name", "key_type"}, {"class", "input"}}, [&] {
      for (const std::string& key : data.KeyTypes) {
        w.Element("option", {{"value", key}, {"selected", key == data.DefaultKey}}, T(ctx, "localca.key." + key));
      }
    });
  });
}

}  // namespace

std::string caFormAction(const LocalCAFormData& data) {
  if (data.Mode == "issue") return "/ca/" + data.Parent.ID + "/issue";
  if (data.Mode == "intermediate") return "/ca/" + data.Parent.ID + "/intermediate";
  return "/ca";
}

std::vector<std::int64_t> caYears(std::int64_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = n; i >= 1; --i) out.push_back(i);
  return out;
}

html::Component LocalCAFormPage(const base::Context& ctx, LocalCAFormData data, User user) {
  return [ctx, data = std::move(data), user = std::move(user)](html::Writer& w) {
    const std::string& mode = data.Mode;
    std::string stem = "localca.form." + mode;
    Layout(ctx, NavSection::CA, "Local CA", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        if (mode == "root") {
          writeBackLink(out, "/ca", T(ctx, "localca.title"));
        } else {
          writeBackLink(out, "/ca/" + data.Parent.ID, data.Parent.Name);
        }
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}}, T(ctx, stem + ".title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, stem + ".subtitle"));
      });
      out.Element("div", {{"class", "card max-w-2xl p-6"}}, [&] {
        out.Element("form",
                    {{"method", "post"},
                     {"action", caFormAction(data)},
                     {"hx-boost", "false"},
                     {"data-fetch-submit", ""},
                     {"class", "space-y-4"}},
                    [&] {
                      writeCSRF(out, user);
                      writeNameField(ctx, out, mode);
                      if (mode == "root") {
                        out.Element("div", [&] {
                          writeLabel(out, "organization", T(ctx, "localca.organization"));
                          out.Void("input", {{"type", "text"},
                                             {"id", "organization"},
                                             {"name", "organization"},
                                             {"placeholder", T(ctx, "localca.organization_placeholder")},
                                             {"class", "input"}});
                        });
                      }
                      writePurposes(ctx, out, data.Purposes);
                      writeLifetime(ctx, out, data);
                      writeKeyType(ctx, out, data);
                      if (mode == "root") {
                        out.Element("div", [&] {
                          writeLabel(out, "permitted", T(ctx, "localca.constraints"));
                          out.Void("input", {{"type", "text"},
                                             {"id", "permitted"},
                                             {"name", "permitted"},
                                             {"placeholder", T(ctx, "localca.constraints_placeholder")},
                                             {"class", "input"}});
                          out.Element("p", {{"class", kFormHint}}, T(ctx, "localca.constraints_hint"));
                        });
                      }
                      if (mode == "issue") writeProjectSelect(ctx, out, data.Projects, "");
                      out.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, stem + ".note"));
                      formError()(out);
                      out.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}},
                                  T(ctx, stem + ".submit"));
                    });
      });
    })(w);
    w.NameFailure("localca_form");
  };
}

}  // namespace quorvane::web::views
