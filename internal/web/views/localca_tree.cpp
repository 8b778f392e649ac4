// The local CA tree: one card per root, its own certificates first, then
// its intermediate CAs, each a node that opens on its certificates. The
// classes ca-tree, ca-tree-row, ca-tree-node and ca-tree-chevron are the
// stylesheet's tree rules.

#include <string>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/localca_internal.h"
#include "web/views/localca_pages.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kNeutralBadge = "badge whitespace-nowrap bg-white/10 text-slate-300";

void writeTreeCert(const base::Context& ctx, const base::Clock& clock, html::Writer& w, std::string_view back,
                   const User& user, const CertRow& cert) {
  w.Element("li", [&] {
    w.Element("div", {{"class", "ca-tree-row"}}, [&] {
      w.Element("div", {{"class", "min-w-0"}}, [&] {
        w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
          WriteIcon(w, "cert", "h-4 w-4 shrink-0 text-slate-400");
          w.Element("a", {{"href", "/certificates/" + cert.ID}, {"class", "break-all font-semibold text-white"}},
                    cert.CommonName);
          if (cert.Imported) {
            w.Element("span", {{"class", kNeutralBadge}, {"title", T(ctx, "localca.certs.imported_hint")}},
                      T(ctx, "localca.imported"));
          } else if (revokedForGood(cert)) {
            writeRevokedBadge(ctx, w, cert);
          } else {
            w.Element("span", {{"class", kNeutralBadge}, {"title", T(ctx, "localca.certs.auto_hint")}},
                      T(ctx, "localca.certs.auto"));
          }
        });
        if (!cert.SANs.empty()) {
          std::string names;
          for (const auto& san : cert.SANs) names += (names.empty() ? "" : ", ") + san;
          w.Element("div", {{"class", "break-all text-xs text-slate-400"}}, names);
        }
      });
      w.Element("div", {{"class", "flex shrink-0 items-center gap-2"}}, [&] {
        writeIssuedExpiry(ctx, clock, w, cert);
        writeCertDeleteButton(ctx, w, back, user, cert);
      });
    });
  });
}

void writeTreeIntermediate(const base::Context& ctx, html::Writer& w, bool collapsible, const User& user,
                           const LocalCARow& ca) {
  w.Element("div", {{"class", "min-w-0"}}, [&] {
    w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
      if (collapsible) WriteIcon(w, "chevron", "ca-tree-chevron h-4 w-4 text-slate-400");
      WriteIcon(w, "shield", "h-4 w-4 text-accent");
      w.Element("a", {{"href", "/ca/" + ca.ID}, {"class", "font-semibold text-accent"}}, ca.Name);
      w.Element("span", {{"class", kNeutralBadge}}, T(ctx, "localca.purpose." + ca.Purpose));
      writeCABadges(ctx, w, ca);
    });
    w.Element("div", {{"class", "text-xs text-slate-400"}},
              T(ctx, "localca.valid_until", dateIn(ctx, ca.NotAfter)) + " \u00b7 " +
                  T(ctx, "localca.issued_count", ca.Issued));
  });
  if (user.CanOperate() && ca.HasKey) {
    writeCALink(w, "/ca/" + ca.ID + "/issue", "btn btn-primary", "", T(ctx, "localca.issue"));
  }
}

void writeRootCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                   const LocalCARow& root) {
  w.Element("section", {{"class", "card p-5"}}, [&] {
    w.Element("div", {{"class", "flex flex-wrap items-start justify-between gap-3"}}, [&] {
      w.Element("div", {{"class", "min-w-0"}}, [&] {
        w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
          WriteIcon(w, "shield", "h-5 w-5 text-accent");
          w.Element("a", {{"href", "/ca/" + root.ID}, {"class", "text-lg font-semibold text-accent"}}, root.Name);
          w.Element("span", {{"class", kNeutralBadge}}, T(ctx, "localca.root"));
          writeCABadges(ctx, w, root);
        });
        std::string line = T(ctx, "localca.valid_until", dateIn(ctx, root.NotAfter));
        if (!root.Constraints.empty()) {
          std::string joined;
          for (const auto& c : root.Constraints) joined += (joined.empty() ? "" : ", ") + c;
          line += " \u00b7 " + T(ctx, "localca.constraints_short", joined);
        }
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, line);
      });
      w.Element("div", {{"class", "flex shrink-0 flex-wrap items-center gap-2"}}, [&] {
        if (user.IsAdmin() && root.HasKey) {
          writeCALink(w, "/ca/" + root.ID + "/intermediate", "btn btn-ghost", "plus",
                          T(ctx, "localca.new_intermediate"));
        }
        if (user.CanOperate() && root.HasKey && root.Imported) {
          writeCALink(w, "/ca/" + root.ID + "/issue", "btn btn-primary", "", T(ctx, "localca.issue"));
        }
      });
    });
    if (root.Children.empty() && root.Certs.empty()) {
      w.Element("p", {{"class", "mt-4 text-sm text-slate-400"}}, T(ctx, "localca.no_intermediates"));
      return;
    }
    w.Element("ul", {{"class", "ca-tree mt-4"}}, [&] {
      for (const CertRow& cert : root.Certs) {
        if (w.Stopped()) return;
        writeTreeCert(ctx, clock, w, "/ca", user, cert);
      }
      for (const LocalCARow& child : root.Children) {
        if (w.Stopped()) return;
        w.Element("li", [&] {
          if (child.Certs.empty()) {
            w.Element("div", {{"class", "ca-tree-row"}}, [&] { writeTreeIntermediate(ctx, w, false, user, child); });
            return;
          }
          w.Element("details", {{"class", "ca-tree-node"}, {"open", caTreeOpen(child)}}, [&] {
            w.Element("summary", {{"class", "ca-tree-row"}}, [&] { writeTreeIntermediate(ctx, w, true, user, child); });
            w.Element("ul", {{"class", "ca-tree"}}, [&] {
              for (const CertRow& cert : child.Certs) {
                if (w.Stopped()) return;
                writeTreeCert(ctx, clock, w, "/ca", user, cert);
              }
            });
          });
        });
      }
    });
  });
}

}  // namespace

bool caTreeOpen(const LocalCARow& ca) { return ca.Certs.size() <= 10; }

bool revokedForGood(const CertRow& cert) { return cert.Status == "revoked"; }

void writeRevokedBadge(const base::Context& ctx, html::Writer& w, const CertRow& cert) {
  w.Element("span", {{"class", "badge whitespace-nowrap bg-crit-bg text-crit ring-crit/25"}}, statusLabel(ctx, cert.Status));
}

void writeIssuedExpiry(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const CertRow& cert) {
  if (revokedForGood(cert)) {
    w.Element("span", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.ca.not_renewed"));
    return;
  }
  std::string cls = "whitespace-nowrap text-xs " + std::string(cert.ExpiryUrgencyClass(clock));
  w.Element("span", {{"class", cls}}, cert.ExpiryLabelIn(ctx));
}

void writeCADownload(html::Writer& w, const LocalCARow& ca, std::string_view format, const std::string& label) {
  w.Element("a",
            {{"href", "/ca/" + ca.ID + "/download/" + std::string(format)},
             {"download", ""},
             {"hx-boost", "false"},
             {"class", "btn btn-ghost"}},
            [&] {
              WriteIcon(w, "download", "h-4 w-4");
              w.Element("span", {}, label);
            });
}

void writeCALink(html::Writer& w, const std::string& href, std::string_view cls, std::string_view icon,
                 const std::string& text, const std::string& title) {
  w.Element("a",
            {{"href", href}, {"class", cls}, {"hx-boost", "false"}, html::Attr::If(!title.empty(), {"title", title})},
            [&] {
              if (!icon.empty()) WriteIcon(w, icon, "h-4 w-4");
              w.Element("span", {}, text);
            });
}

void writeCertDeleteButton(const base::Context& ctx, html::Writer& w, std::string_view back, const User& user,
                           const CertRow& cert) {
  if (w.Stopped() || !user.CanOperate()) return;
  w.Element("form",
            {{"method", "post"},
             {"action", "/certificates/" + cert.ID + "/delete"},
             {"data-confirm", T(ctx, "certs.delete_confirm")}},
            [&] {
              writeCSRF(w, user);
              w.Void("input", {{"type", "hidden"}, {"name", "next"}, {"value", back}});
              std::string label = T(ctx, "certs.delete");
              w.Element("button",
                        {{"type", "submit"},
                         {"class", "btn btn-ghost btn-icon text-crit"},
                         {"title", label},
                         {"aria-label", label}},
                        [&] { WriteIcon(w, "trash", "h-4 w-4"); });
            });
}

html::Component certDeleteButton(const base::Context& ctx, std::string back, User user, CertRow cert) {
  return [ctx, back = std::move(back), user = std::move(user), cert = std::move(cert)](html::Writer& w) {
    writeCertDeleteButton(ctx, w, back, user, cert);
  };
}

html::Component LocalCAPage(const base::Context& ctx, const base::Clock& clock, User user, LocalCAListData data) {
  return [ctx, clock = &clock, user = std::move(user), data = std::move(data)](html::Writer& w) {
    Layout(ctx, NavSection::CA, "Local CA", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "page-head mb-6 flex flex-wrap items-start justify-between gap-4"}}, [&] {
        out.Element("div", {{"class", "min-w-0"}}, [&] {
          out.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "localca.title"));
          out.Element("p", {{"class", "mt-1 max-w-3xl text-sm text-slate-400"}}, T(ctx, "localca.subtitle"));
        });
        out.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
          if (user.CanOperate() && !data.Roots.empty()) {
            writeCALink(out, "/ca/certificates/import", "btn btn-ghost", "upload", T(ctx, "localca.certs.import"),
                            T(ctx, "localca.certs.import_hint"));
          }
          if (user.IsAdmin()) {
            writeCALink(out, "/ca/import", "btn btn-ghost", "upload", T(ctx, "localca.import"),
                            T(ctx, "localca.import_hint"));
            writeCALink(out, "/ca/new", "btn btn-primary", "plus", T(ctx, "localca.new_root"));
          }
        });
      });
      if (!data.Flash.empty()) {
        out.Element("div",
                    {{"role", "status"},
                     {"class", "mb-6 rounded-md border border-accent/40 bg-accent/10 px-4 py-3 text-sm text-slate-200"}},
                    data.Flash);
      }
      if (data.Roots.empty()) {
        out.Element("section", {{"class", "card mb-6 p-5"}}, [&] {
          out.Element("h2", {{"class", "section-title"}}, T(ctx, "localca.steps_title"));
          out.Element("ol", {{"class", "mt-3 list-decimal space-y-2 pl-5 text-sm text-slate-300"}}, [&] {
            for (std::string_view step : {"localca.step1", "localca.step2", "localca.step3", "localca.step4"}) {
              out.Element("li", {}, T(ctx, step));
            }
          });
        });
      }
      out.Element("div", {{"class", "space-y-4"}, {"data-ca-tree", ""}}, [&] {
        for (const LocalCARow& root : data.Roots) {
          if (out.Stopped()) return;
          writeRootCard(ctx, *clock, out, user, root);
        }
      });
    })(w);
    w.NameFailure("localca_tree");
  };
}

}  // namespace quorvane::web::views
