// The revocation-list panel of one local CA's page: whether the CA can sign
// a list, the list's state, number, dates and address, its download and
// signing anew, and the certificates on it.

#include <string>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/detail_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/icons.h"
#include "web/views/localca.h"
#include "web/views/localca_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kPanelNeutral = "badge whitespace-nowrap bg-white/10 text-slate-200";

void writeCRLPanelBadge(const base::Context& ctx, html::Writer& w, const CRLInfo& info, base::Time now) {
  if (info.Unable) {
    w.Element("span", {{"class", kPanelNeutral}}, T(ctx, "crl.ca.unable_badge"));
  } else if (!info.Signed) {
    // Switched on but not signed yet (a root's list waits for the next
    // pass): "Off" would contradict the settings.
    w.Element("span", {{"class", kPanelNeutral}}, T(ctx, info.Served ? "crl.ca.unsigned" : "crl.state.off"));
  } else if (info.Expired(now)) {
    w.Element("span", {{"class", "badge whitespace-nowrap bg-crit-bg text-crit ring-crit/25"}}, T(ctx, "crl.ca.expired"));
  } else if (!info.Served) {
    w.Element("span", {{"class", "badge whitespace-nowrap bg-warn-bg text-warn ring-warn/25"}}, T(ctx, "crl.ca.not_served"));
  } else {
    w.Element("span", {{"class", "badge whitespace-nowrap bg-ok-bg text-ok ring-ok/25"}}, T(ctx, "crl.ca.current"));
  }
}

void writeCRLSigned(const base::Context& ctx, html::Writer& w, const User& user, const LocalCARow& ca,
                    const CRLInfo& info) {
  w.Element("dl", {{"class", "grid grid-cols-2 gap-x-6 gap-y-3 lg:grid-cols-4"}}, [&] {
    writeMeta(w, T(ctx, "crl.ca.number"), std::to_string(info.Number));
    writeMeta(w, T(ctx, "crl.ca.signed"), dateTimeIn(ctx, info.ThisUpdate));
    writeMeta(w, T(ctx, "crl.ca.next"), dateTimeIn(ctx, info.NextUpdate));
    writeMeta(w, T(ctx, "crl.ca.entries"), std::to_string(info.Revoked.size()));
  });
  if (!info.URL.empty()) {
    w.Element("div", [&] {
      w.Element("span", {{"class", "label"}}, T(ctx, "crl.ca.url"));
      w.Element("div", {{"class", "flex items-center gap-2 rounded-md border border-white/10 px-3 py-2"}}, [&] {
        w.Element("span", {{"class", "min-w-0 flex-1 break-all font-mono text-xs text-slate-200"}}, info.URL);
        std::string copy = T(ctx, "crl.ca.copy");
        w.Element("button",
                  {{"type", "button"},
                   {"class", "btn btn-ghost btn-icon shrink-0"},
                   {"data-url", info.URL},
                   {"title", copy},
                   {"aria-label", copy}},
                  [&] { WriteIcon(w, "copy", "h-4 w-4"); });
      });
    });
  }
  w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
    writeCADownload(w, ca, "crl", T(ctx, "crl.ca.download"));
    if (user.CanOperate() && ca.HasKey) {
      // Sent by the page script: a refused signing (expired CA, no key) is
      // a 4xx answer the boosted navigation would drop.
      w.Element("form",
                {{"method", "post"},
                 {"action", "/ca/" + ca.ID + "/crl/sign"},
                 {"data-fetch-submit", ""},
                 {"class", "flex flex-col items-start gap-1"}},
                [&] {
                  writeCSRF(w, user);
                  w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, [&] {
                    WriteIcon(w, "refresh", "h-4 w-4");
                    w.Element("span", {}, T(ctx, "crl.ca.sign"));
                  });
                  formError()(w);
                });
    }
  });
  w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.ca.refresh_hint"));
}

void writeRevokedTable(const base::Context& ctx, html::Writer& w, const CRLInfo& info) {
  w.Element("h3", {{"class", "text-sm font-semibold text-white"}}, T(ctx, "crl.ca.revoked"));
  w.Element("div", {{"class", "overflow-x-auto rounded-md border border-white/10"}}, [&] {
    w.Element("table", {{"class", "stack-table w-full text-sm"}}, [&] {
      w.Element("thead", {{"class", "text-left text-xs text-slate-400"}}, [&] {
        w.Element("tr", [&] {
          for (std::string_view key : {"crl.col.name", "crl.col.serial", "crl.col.revoked_at", "crl.col.reason",
                                       "crl.col.valid_to"}) {
            w.Element("th", {{"class", "px-3 py-2 font-medium"}}, T(ctx, key));
          }
        });
      });
      w.Element("tbody", {{"class", "divide-y divide-white/5"}}, [&] {
        for (const RevokedRow& row : info.Revoked) {
          if (w.Stopped()) return;
          w.Element("tr", [&] {
            w.Element("td", {{"class", "px-3 py-2"}}, [&] {
              if (!row.CertificateID.empty()) {
                w.Element("a", {{"href", "/certificates/" + row.CertificateID}, {"class", "font-semibold text-accent"}},
                          row.CommonName);
              } else {
                w.Element("span", {{"class", "font-semibold text-white"}}, row.CommonName);
              }
              if (row.Earlier) w.Element("span", {{"class", "block text-xs text-slate-400"}}, T(ctx, "crl.ca.earlier"));
            });
            w.Element("td",
                      {{"class", "px-3 py-2 font-mono text-xs"},
                       {"title", row.Serial},
                       {"data-label", T(ctx, "crl.col.serial")}},
                      ShortSerial(row.Serial));
            w.Element("td", {{"class", "whitespace-nowrap px-3 py-2"}, {"data-label", T(ctx, "crl.col.revoked_at")}},
                      dateIn(ctx, row.RevokedAt));
            w.Element("td", {{"class", "px-3 py-2"}, {"data-label", T(ctx, "crl.col.reason")}}, [&] {
              std::string_view tone = row.Reason == 1 || row.Reason == 2 ? "badge whitespace-nowrap bg-crit-bg text-crit"
                                                                         : kPanelNeutral;
              w.Element("span", {{"class", tone}}, T(ctx, reasonKey(row.Reason)));
            });
            w.Element("td", {{"class", "whitespace-nowrap px-3 py-2"}, {"data-label", T(ctx, "crl.col.valid_to")}},
                      dateIn(ctx, row.NotAfter));
          });
        }
      });
    });
  });
  w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.ca.expired_leave"));
}

}  // namespace

html::Component caCRLSection(const base::Context& ctx, const base::Clock& clock, User user, LocalCARow ca,
                             CRLInfo info) {
  return [ctx, clock = &clock, user = std::move(user), ca = std::move(ca), info = std::move(info)](html::Writer& w) {
    w.Element("div", {{"id", "crl"}, {"class", "space-y-4"}}, [&] {
      w.Element("div", {{"class", "flex flex-wrap items-center justify-between gap-2"}}, [&] {
        w.Element("h2", {{"class", "section-title"}}, T(ctx, "crl.ca.title"));
        writeCRLPanelBadge(ctx, w, info, clock->Now());
      });
      if (info.Unable) {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "crl.ca.unable"));
      } else if (info.Signed) {
        writeCRLSigned(ctx, w, user, ca, info);
      } else if (info.Served) {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "crl.ca.none_served"));
      } else {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, [&] {
          w.Text(T(ctx, "crl.ca.none"));
          if (user.IsAdmin()) {
            w.Text(" ");
            w.Element("a", {{"href", "/settings?s=crl"}, {"class", "text-accent hover:underline"}},
                      T(ctx, "crl.ca.to_settings"));
          }
        });
      }
      if (!info.Revoked.empty()) writeRevokedTable(ctx, w, info);
    });
    w.NameFailure("ca_crl_panel");
  };
}

}  // namespace quorvane::web::views
