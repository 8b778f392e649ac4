// One CA of the local CA: its actions, metadata, downloads, issued
// certificates and how to make systems trust its root.

#include <array>
#include <string>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/detail_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/localca_internal.h"
#include "web/views/localca_pages.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kDetailBadge = "badge whitespace-nowrap bg-white/10 text-slate-300";
constexpr std::array<std::string_view, 9> kTrustPlatforms{"gpo",   "ad",     "windows", "intune", "linux",
                                                          "macos", "firefox", "java",   "mobile"};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

void writeActions(const base::Context& ctx, html::Writer& w, const User& user, const LocalCARow& ca) {
  bool issues = !ca.Root || ca.Imported;
  std::string path = "/ca/" + ca.ID;
  w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
    if (ca.Root && ca.HasKey && user.IsAdmin()) {
      writeCALink(w, path + "/intermediate", "btn btn-primary", "", T(ctx, "localca.new_intermediate"));
    }
    if (issues && user.CanOperate()) {
      writeCALink(w, "/ca/certificates/import", "btn btn-ghost", "upload", T(ctx, "localca.certs.import"),
                      T(ctx, "localca.certs.import_hint"));
    }
    if (ca.HasKey && issues && user.CanOperate()) {
      writeCALink(w, path + "/issue", "btn btn-primary", "", T(ctx, "localca.issue"));
    }
    if (user.IsAdmin() && !ca.InUse) {
      // Sent by the page script: a refusal (still in use, still listed) is
      // a 4xx answer the boosted navigation would drop.
      w.Element("form",
                {{"method", "post"},
                 {"action", path + "/delete"},
                 {"data-confirm", T(ctx, "localca.delete_confirm")},
                 {"data-fetch-submit", ""},
                 {"hx-boost", "false"},
                 {"class", "flex flex-col items-end gap-1"}},
                [&] {
                  writeCSRF(w, user);
                  w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost text-crit"}}, [&] {
                    WriteIcon(w, "trash", "h-4 w-4");
                    w.Element("span", {}, T(ctx, "localca.delete"));
                  });
                  formError()(w);
                });
    }
  });
}

void writeIssuedRow(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                    const LocalCADetailData& data, const CertRow& cert) {
  w.Element("li", {{"class", "flex flex-wrap items-center justify-between gap-3 rounded-md border border-white/10 px-3 py-2"}},
            [&] {
              w.Element("div", {{"class", "min-w-0"}}, [&] {
                w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
                  w.Element("a", {{"href", "/certificates/" + cert.ID}, {"class", "font-semibold text-white"}},
                            cert.CommonName);
                  if (cert.Imported) {
                    w.Element("span", {{"class", kDetailBadge}, {"title", T(ctx, "localca.certs.imported_hint")}},
                              T(ctx, "localca.imported"));
                  }
                  if (revokedForGood(cert)) writeRevokedBadge(ctx, w, cert);
                });
                if (!cert.SANs.empty()) {
                  w.Element("div", {{"class", "break-all text-xs text-slate-400"}}, joined(cert.SANs));
                }
              });
              w.Element("div", {{"class", "flex shrink-0 items-center gap-2"}}, [&] {
                writeIssuedExpiry(ctx, clock, w, cert);
                if (user.CanOperate() && canRevokeFrom(data, cert)) {
                  std::string label = T(ctx, "crl.cert.revoke");
                  w.Element("a",
                            {{"href", "/certificates/" + cert.ID + "#revoke"},
                             {"class", "btn btn-ghost btn-icon text-warn"},
                             {"title", label},
                             {"aria-label", label}},
                            [&] { WriteIcon(w, "ban", "h-4 w-4"); });
                }
                writeCertDeleteButton(ctx, w, "/ca/" + data.CA.ID, user, cert);
              });
            });
}

void writeLeftCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                   const LocalCADetailData& data) {
  const LocalCARow& ca = data.CA;
  w.Element("section", {{"class", "card space-y-6 p-5 lg:col-span-2"}}, [&] {
    w.Element("div", [&] {
      w.Element("h2", {{"class", "section-title"}}, T(ctx, "detail.metadata"));
      w.Element("dl", {{"class", "mt-3 grid grid-cols-1 gap-x-6 gap-y-3 sm:grid-cols-2"}}, [&] {
        writeMeta(w, T(ctx, "localca.subject"), ca.Subject);
        writeMeta(w, T(ctx, "import.issuer"), ca.Issuer);
        writeMeta(w, T(ctx, "localca.valid_to"), dateIn(ctx, ca.NotAfter));
        writeMeta(w, T(ctx, "detail.key_type"), ca.KeyType);
        writeMeta(w, T(ctx, "import.key"), ca.HasKey ? T(ctx, "localca.key_here") : T(ctx, "localca.key_offline"));
        writeMeta(w, T(ctx, "localca.thumbprint"), ca.Thumbprint);
        if (ca.Root) writeMeta(w, T(ctx, "localca.constraints_label"), joined(ca.Constraints));
      });
    });
    w.Element("div", [&] {
      w.Element("h2", {{"class", "section-title"}}, T(ctx, "localca.download"));
      w.Element("div", {{"class", "mt-3 flex flex-wrap gap-2"}}, [&] {
        writeCADownload(w, ca, "cer", ca.FileBase + ".cer");
        writeCADownload(w, ca, "pem", ca.FileBase + ".pem");
        if (!ca.Root) writeCADownload(w, ca, "chain", T(ctx, "localca.download_chain"));
      });
      w.Element("p", {{"class", "mt-2 text-xs text-slate-400"}}, T(ctx, "localca.download_hint"));
    });
    if (data.CRL) caCRLSection(ctx, clock, user, ca, *data.CRL)(w);
    if (!ca.Root || ca.Imported) {
      w.Element("div", [&] {
        w.Element("h2", {{"class", "section-title"}}, T(ctx, "localca.issued"));
        if (data.Issued.empty()) {
          w.Element("p", {{"class", "mt-2 text-sm text-slate-400"}}, T(ctx, "localca.issued_none"));
          return;
        }
        w.Element("ul", {{"class", "mt-3 space-y-2"}}, [&] {
          for (const CertRow& cert : data.Issued) {
            if (w.Stopped()) return;
            writeIssuedRow(ctx, clock, w, user, data, cert);
          }
        });
      });
    }
  });
}

void writeTrustCard(const base::Context& ctx, html::Writer& w, const LocalCADetailData& data) {
  const LocalCARow& ca = data.CA;
  w.Element("section", {{"class", "card space-y-4 p-5"}}, [&] {
    w.Element("h2", {{"class", "section-title"}}, T(ctx, "localca.trust_title"));
    w.Element("p", {{"class", "text-sm text-slate-300"}},
              ca.Root ? T(ctx, "localca.trust_intro_root") : T(ctx, "localca.trust_intro_intermediate", data.Root.Name));
    if (!ca.CertificateID.empty()) {
      w.Element("a", {{"href", "/certificates/" + ca.CertificateID}, {"class", "btn btn-ghost w-full"}}, [&] {
        WriteIcon(w, "server", "h-4 w-4");
        w.Element("span", {}, T(ctx, "localca.trust_agents"));
      });
    }
    writeTrustHints(ctx, w, data.Root.FileBase);
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "localca.backup_note"));
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "localca.revocation_note"));
  });
}

}  // namespace

bool canRevokeFrom(const LocalCADetailData& data, const CertRow& cert) {
  return data.CRL.has_value() && !data.CRL->Unable && cert.Status != "revoked";
}

void writeTrustHints(const base::Context& ctx, html::Writer& w, std::string_view base) {
  w.Element("div", {{"class", "space-y-2"}}, [&] {
    for (std::string_view platform : kTrustPlatforms) {
      std::string key = "localca.hint." + std::string(platform);
      w.Element("details", {{"class", "rounded-md border border-white/10 px-3 py-2"}}, [&] {
        w.Element("summary", {{"class", "cursor-pointer text-sm font-semibold"}}, T(ctx, key + ".title"));
        w.Element("p", {{"class", "mt-2 whitespace-pre-line break-all text-xs text-slate-300"}},
                  T(ctx, key + ".body", std::string(base)));
      });
    }
  });
}

html::Component LocalCADetailPage(const base::Context& ctx, const base::Clock& clock, User user,
                                  LocalCADetailData data) {
  return [ctx, clock = &clock, user = std::move(user), data = std::move(data)](html::Writer& w) {
    const LocalCARow& ca = data.CA;
    Layout(ctx, NavSection::CA, "Local CA", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6 flex flex-wrap items-start justify-between gap-4"}}, [&] {
        out.Element("div", {{"class", "min-w-0"}}, [&] {
          writeBackLink(out, "/ca", T(ctx, "localca.title"));
          out.Element("div", {{"class", "mt-2 flex flex-wrap items-center gap-2"}}, [&] {
            out.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, ca.Name);
            if (ca.Root) {
              out.Element("span", {{"class", kDetailBadge}}, T(ctx, "localca.root"));
            } else {
              out.Element("span", {{"class", kDetailBadge}}, T(ctx, "localca.intermediate"));
              out.Element("span", {{"class", kDetailBadge}}, T(ctx, "localca.purpose." + ca.Purpose));
            }
            writeCABadges(ctx, out, ca);
          });
        });
        writeActions(ctx, out, user, ca);
      });
      out.Element("div", {{"class", "grid grid-cols-1 gap-6 lg:grid-cols-3"}}, [&] {
        writeLeftCard(ctx, *clock, out, user, data);
        writeTrustCard(ctx, out, data);
      });
    })(w);
    w.NameFailure("localca_detail");
  };
}

}  // namespace quorvane::web::views
