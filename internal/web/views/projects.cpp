// The project cards and the local CA card of the certificates page. The
// card ids "project-" + ID and "local-ca" are the anchors the project
// handler redirects to; "ca-group" is what the stylesheet turns the
// chevron by. The project select of the forms comes with its island and
// the script that lets a chosen project take over the form's settings.

#include "web/views/projects_internal.h"

#include <string>
#include <string_view>
#include <utility>

#include "web/views/cert_pages.h"
#include "web/views/certificates_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/icons.h"
#include "web/views/islands_internal.h"
#include "web/views/layout.h"
#include "web/views/localca_internal.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

namespace {

#include "page_scripts.inc"

constexpr html::Script kProjectSelect = kProjectSelectScript;
constexpr html::Script kProjectPrefill = kProjectPrefillScript;

void writeCountBadge(html::Writer& w, std::int64_t n) {
  w.Element("span", {{"class", "badge whitespace-nowrap bg-white/10 text-slate-300"}}, [&] { w.Text(n); });
}

void writeProjectActions(const base::Context& ctx, html::Writer& w, const User& user, const ProjectOption& project) {
  std::string path = "/projects/" + project.ID;
  w.Element("div", {{"class", "flex shrink-0 items-center gap-1"}}, [&] {
    writeIconLink(w, "/certificates/new?project=" + queryEscape(project.ID), T(ctx, "projects.add_domain"), "plus", true);
    writeIconLink(w, path + "/edit", T(ctx, "projects.edit"), "pencil", false);
    w.Element("form",
              {{"method", "post"}, {"action", path + "/delete"}, {"data-confirm", T(ctx, "projects.delete_confirm", project.Name)}},
              [&] {
                writeCSRF(w, user);
                std::string label = T(ctx, "projects.delete");
                w.Element("button",
                          {{"type", "submit"}, {"class", "btn btn-danger btn-icon"}, {"title", label}, {"aria-label", label}},
                          [&] { WriteIcon(w, "trash", "h-4 w-4"); });
              });
  });
}

void writeCAGroup(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                  const CAGroup& group) {
  std::string_view cls = group.Depth > 0 ? "ca-group ml-6 rounded-lg border border-white/10"
                                         : "ca-group rounded-lg border border-white/10";
  w.Element("details", {{"class", cls}}, [&] {
    w.Element("summary", {{"class", "flex flex-wrap items-center gap-2 px-3 py-2"}}, [&] {
      WriteIcon(w, "chevron", "ca-tree-chevron h-4 w-4");
      WriteIcon(w, "shield", "h-4 w-4 text-accent");
      w.Element("span", {{"class", "font-semibold"}}, group.CA.Name);
      w.Element("span", {{"class", "badge whitespace-nowrap bg-white/10 text-slate-300"}},
                group.CA.Root ? T(ctx, "localca.root") : T(ctx, "localca.purpose." + group.CA.Purpose));
      writeCABadges(ctx, w, group.CA);
      w.Element("span", {{"class", "text-xs text-slate-400"}},
                T(ctx, "localca.issued_count", group.Certs()) + " \u00b7 " +
                    T(ctx, "localca.valid_until", dateIn(ctx, group.CA.NotAfter)));
      if (group.Expiring > 0) {
        w.Element("span", {{"class", "badge whitespace-nowrap bg-warn-bg text-warn"}},
                  T(ctx, "certs.ca_group.expiring", group.Expiring));
      }
    });
    w.Element("div", {{"class", "border-t border-white/10 px-1 pb-2"}},
              [&] { writeCertTable(ctx, clock, w, group.Rows, true, user); });
  });
}

}  // namespace

std::string projectAction(const ProjectOption& project) {
  if (project.ID.empty()) return "/projects";
  return "/projects/" + project.ID;
}

void writeProjectCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                      const ProjectGroup& group, bool grouped) {
  if (w.Stopped()) return;
  const ProjectOption& project = group.Project;
  bool stored = !project.ID.empty();
  w.Element("section", {{"id", "project-" + project.ID}, {"class", "card p-5"}}, [&] {
    w.Element("div", {{"class", "mb-4 flex items-start justify-between gap-3"}}, [&] {
      w.Element("div", {{"class", "min-w-0"}}, [&] {
        w.Element("h2", {{"class", "section-title flex flex-wrap items-center gap-2"}}, [&] {
          if (stored) {
            WriteIcon(w, "folder", "h-4 w-4 shrink-0");
            w.Element("span", {{"class", "break-words"}}, project.Name);
          } else {
            w.Element("span", {}, grouped ? T(ctx, "projects.without") : T(ctx, "certs.managed"));
          }
          if (grouped) writeCountBadge(w, static_cast<std::int64_t>(group.Rows.size()));
        });
        if (!project.HasDNS()) return;
        w.Element("div", {{"class", "mt-1 flex items-center gap-2 text-xs text-slate-400"}}, [&] {
          w.Element("span", {{"class", "logo-chip"}},
                    [&] { w.Void("img", {{"src", logoPath(project.DNSProvider)}, {"alt", ""}, {"class", "h-4 w-4"}}); });
          w.Element("span", {}, T(ctx, "projects.dns_line", project.DNSProvider, project.DNSCredential));
        });
      });
      if (stored && user.CanOperate()) writeProjectActions(ctx, w, user, project);
    });
    if (!group.Rows.empty()) {
      writeCertTable(ctx, clock, w, group.Rows, true, user);
      return;
    }
    w.Element("p", {{"class", "text-sm text-slate-400"}}, stored ? T(ctx, "projects.empty") : T(ctx, "certs.empty"));
  });
}

html::Component projectCard(const base::Context& ctx, const base::Clock& clock, User user, ProjectGroup group,
                            bool grouped) {
  return [ctx, clock = &clock, user = std::move(user), group = std::move(group), grouped](html::Writer& w) {
    writeProjectCard(ctx, *clock, w, user, group, grouped);
  };
}

void writeCAGroupCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                      const ProjectGroup& group) {
  if (w.Stopped()) return;
  w.Element("section", {{"id", "local-ca"}, {"class", "card p-5"}}, [&] {
    w.Element("div", {{"class", "mb-4 flex items-start justify-between gap-3"}}, [&] {
      w.Element("div", {{"class", "min-w-0"}}, [&] {
        w.Element("h2", {{"class", "section-title flex flex-wrap items-center gap-2"}}, [&] {
          WriteIcon(w, "shield", "h-4 w-4 shrink-0");
          w.Element("span", {}, T(ctx, "certs.ca_group.title"));
          writeCountBadge(w, domainCount(std::span(&group, 1)));
        });
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "certs.ca_group.hint"));
      });
      writeIconLink(w, "/ca", T(ctx, "localca.open_ca"), "shield", false);
    });
    w.Element("div", {{"class", "space-y-2"}}, [&] {
      for (const CAGroup& ca : group.CAs) {
        if (w.Stopped()) return;
        writeCAGroup(ctx, clock, w, user, ca);
      }
    });
  });
}

html::Component caGroupCard(const base::Context& ctx, const base::Clock& clock, User user, ProjectGroup group) {
  return [ctx, clock = &clock, user = std::move(user), group = std::move(group)](html::Writer& w) {
    writeCAGroupCard(ctx, *clock, w, user, group);
  };
}

std::int64_t domainCount(std::span<const ProjectGroup> groups) {
  std::int64_t n = 0;
  for (const ProjectGroup& g : groups) {
    n += static_cast<std::int64_t>(g.Rows.size());
    for (const CAGroup& ca : g.CAs) n += static_cast<std::int64_t>(ca.Rows.size());
  }
  return n;
}

void writeProjectSelect(const base::Context& ctx, html::Writer& w, std::span<const ProjectOption> projects,
                        std::string_view selected) {
  if (w.Stopped() || projects.empty()) return;
  w.Element("div", [&] {
    w.Element("label", {{"for", "project_id"}, {"class", "label"}}, T(ctx, "projects.field"));
    w.Element("select",
              {{"id", "project_id"},
               {"name", "project_id"},
               {"class", "input"},
               {"data-project-select", ""},
               {"data-l-cred", T(ctx, "projects.cred_option")},
               {"title", T(ctx, "projects.field_hint")}},
              [&] {
                w.Element("option", {{"value", ""}}, T(ctx, "projects.none"));
                for (const ProjectOption& p : projects) {
                  w.Element("option", {{"value", p.ID}, {"selected", p.ID == selected}}, p.Name);
                }
              });
  });
  w.JSONIsland("quorvane-projects", projectOptionsValue(projects));
  projectScript()(w);
}

html::Component projectSelect(const base::Context& ctx, std::vector<ProjectOption> projects, std::string selected) {
  return [ctx, projects = std::move(projects), selected = std::move(selected)](html::Writer& w) {
    writeProjectSelect(ctx, w, projects, selected);
  };
}

html::Component projectScript() {
  return [](html::Writer& w) { w.InlineScript(kProjectSelect); };
}

html::Component ProjectFormPage(const base::Context& ctx, ProjectFormData data, User user) {
  return [ctx, data = std::move(data), user = std::move(user)](html::Writer& w) {
    const ProjectOption& project = data.Project;
    bool stored = !project.ID.empty();
    Layout(ctx, NavSection::Domains, "Project", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        writeBackLink(out, "/certificates", T(ctx, "certs.title"));
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}},
                    stored ? project.Name : T(ctx, "projects.new"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "projects.subtitle"));
      });
      out.Element("div", {{"class", "card max-w-2xl p-6"}}, [&] {
        out.Element("form",
                    {{"method", "post"},
                     {"action", projectAction(project)},
                     {"hx-boost", "false"},
                     {"data-fetch-submit", ""},
                     {"class", "space-y-4"}},
                    [&] {
                      writeCSRF(out, user);
                      out.Element("div", [&] {
                        out.Element("label", {{"for", "name"}, {"class", "label"}}, T(ctx, "projects.name"));
                        out.Void("input", {{"type", "text"},
                                           {"id", "name"},
                                           {"name", "name"},
                                           {"value", project.Name},
                                           {"placeholder", T(ctx, "projects.name_placeholder")},
                                           {"required", true},
                                           {"class", "input"}});
                      });
                      out.Element("div", [&] {
                        out.Element("h2", {{"class", "font-semibold"}}, T(ctx, "projects.dns_title"));
                        out.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "projects.dns_hint"));
                      });
                      dnsFields(ctx, data.Providers, data.Creds, user)(out);
                      out.Element("div", [&] {
                        out.Element("label", {{"for", "ca"}, {"class", "label"}}, T(ctx, "projects.ca"));
                        out.Element("select", {{"id", "ca"}, {"name", "ca"}, {"class", "input"}}, [&] {
                          out.Element("option", {{"value", ""}}, T(ctx, "projects.ca_none"));
                          for (const CAChoice& choice : kCAChoices) {
                            out.Element("option", {{"value", choice.Key}, {"selected", choice.Key == project.CA}},
                                        choice.Label);
                          }
                        });
                      });
                      out.Element("div", [&] {
                        out.Element("label", {{"for", "account_email"}, {"class", "label"}}, T(ctx, "form.account_email"));
                        out.Void("input", {{"type", "email"},
                                           {"id", "account_email"},
                                           {"name", "account_email"},
                                           {"value", project.AccountEmail},
                                           {"placeholder", "admin@example.com"},
                                           {"class", "input"}});
                        out.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "projects.defaults_hint"));
                      });
                      formError()(out);
                      out.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}},
                                  T(ctx, "settings.save"));
                      if (stored) {
                        out.JSONIsland("quorvane-project-prefill", projectOptionsValue({&project, 1})[0]);
                        out.InlineScript(kProjectPrefill);
                      }
                    });
      });
    })(w);
    w.NameFailure("projects");
  };
}

}  // namespace quorvane::web::views
