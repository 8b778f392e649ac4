#include "web/views/revocation_internal.h"

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/icons.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr const char kOpenRevoke[] = "var d=document.getElementById('revoke-dialog');if(d&&!d.open)d.showModal()";
constexpr const char kOpenDelete[] = "var d=document.getElementById('delete-dialog');if(d&&!d.open)d.showModal()";
constexpr const char kCloseRevocationDialog[] = "var d=this.closest('dialog');if(d)d.close()";
constexpr const char kSubmitSetting[] = "this.form.requestSubmit()";
// The unticked box keeps its reason in the form; the server reads it only
// with revoke=1. A class, not the hidden attribute, which a display class
// of the element would override.
constexpr const char kSwapRevokeFirst[] =
    "var f=this.form,c=this.checked;f.querySelectorAll('[data-reason],[data-with]').forEach(function(e){"
    "e.classList.toggle('hidden',!c)});f.querySelectorAll('[data-without]').forEach(function(e){"
    "e.classList.toggle('hidden',c)})";
constexpr html::Script kOpenByHash =
    "(function(){var h=location.hash.replace(/^#/,'');if(h!=='revoke'&&h!=='delete')return;"
    "var d=document.getElementById(h+'-dialog');if(d&&!d.open)d.showModal();})();";

constexpr std::array<std::int64_t, 5> kDialogReasons{1, 4, 5, 3, 0};
constexpr std::array<std::int64_t, 5> kDeleteReasons{5, 1, 4, 3, 0};

constexpr std::string_view kNeutralBadge = "badge whitespace-nowrap bg-white/10 text-slate-200";

bool revocable(const CertDetail& d) { return d.Revocation && d.Revocation->Possible && !d.Revocation->Valid().empty(); }

// Element names are compile-time constants of the writer.
enum class serialIn { Span, Description, Cell };

void writeSerial(html::Writer& w, serialIn in, std::string_view cls, const std::string& serial) {
  html::Attrs attrs{{"class", cls}, {"title", serial}};
  switch (in) {
    case serialIn::Span:
      return w.Element("span", std::move(attrs), ShortSerial(serial));
    case serialIn::Description:
      return w.Element("dd", std::move(attrs), ShortSerial(serial));
    case serialIn::Cell:
      return w.Element("td", std::move(attrs), ShortSerial(serial));
  }
}

void writeState(const base::Context& ctx, html::Writer& w, const IssuanceRow& row, base::Time now) {
  if (row.Revoked) {
    std::string tone = row.Reason == 1 || row.Reason == 2 ? "badge whitespace-nowrap bg-crit-bg text-crit"
                                                          : std::string(kNeutralBadge);
    w.Element("span", {{"class", tone}}, T(ctx, "crl.cert.revoked_for", T(ctx, reasonKey(row.Reason))));
  } else if (row.Expired(now)) {
    w.Element("span", {{"class", "text-xs text-slate-400"}}, T(ctx, "expiry.expired"));
  } else if (row.Current) {
    w.Element("span", {{"class", "badge whitespace-nowrap bg-ok-bg text-ok ring-ok/25"}}, T(ctx, "crl.cert.current"));
  } else {
    w.Element("span", {{"class", kNeutralBadge}}, T(ctx, "crl.cert.valid"));
  }
}

void writeCancel(const base::Context& ctx, html::Writer& w) {
  w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost"}, {"onclick", kCloseRevocationDialog}},
            T(ctx, "common.cancel"));
}

void writeOption(html::Writer& w, std::string_view cls, const std::function<void()>& input, const std::string& title,
                 const std::string& hint) {
  w.Element("label", {{"class", cls}}, [&] {
    input();
    w.Element("span", {{"class", "min-w-0"}}, [&] {
      w.Element("span", {{"class", "block font-semibold"}}, title);
      if (!hint.empty()) w.Element("span", {{"class", "block text-xs text-slate-400"}}, hint);
    });
  });
}

// A dialog around one form with its title: the form is sent by the page
// script, as the boosted navigation would drop a refusal.
void writeDialogForm(html::Writer& w, const User& user, std::string_view name, const std::string& action,
                     const std::string& title, const std::string& subtitle, const std::function<void()>& body) {
  std::string title_id = std::string(name) + "-title";
  w.Element("dialog", {{"id", std::string(name) + "-dialog"}, {"class", "act-dlg"}, {"aria-labelledby", title_id}}, [&] {
    w.Element("form",
              {{"method", "post"},
               {"action", action},
               {"data-fetch-submit", ""},
               {"hx-boost", "false"},
               {"class", "flex flex-col gap-4"}},
              [&] {
                writeCSRF(w, user);
                w.Element("div", [&] {
                  w.Element("h2", {{"id", title_id}, {"class", "act-title"}}, title);
                  w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, subtitle);
                });
                body();
              });
  });
}

void writeRevokeDialog(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d,
                       const std::vector<IssuanceRow>& valid) {
  const CertRevocation& rev = *d.Revocation;
  writeDialogForm(w, user, "revoke", "/certificates/" + d.Cert.ID + "/revoke", T(ctx, "crl.revoke.title"),
                  T(ctx, "crl.revoke.subtitle", d.Cert.CommonName, rev.CAName), [&] {
    w.Element("fieldset", {{"class", "flex flex-col gap-2"}}, [&] {
      w.Element("legend", {{"class", "mb-2 text-sm font-semibold"}}, T(ctx, "crl.revoke.reason"));
      for (std::int64_t code : kDialogReasons) {
        std::string key = reasonKey(code);
        writeOption(
            w, "act-opt",
            [&] {
              w.Void("input", {{"type", "radio"},
                               {"name", "reason"},
                               {"value", std::to_string(code)},
                               html::Attr::If(code == 1, {"checked", true})});
            },
            T(ctx, key), tOr(ctx, key + "_hint", ""));
      }
    });
    w.Element("div", [&] {
      w.Element("p", {{"class", "mb-2 text-sm font-semibold"}},
                T(ctx, "crl.revoke.scope", static_cast<std::int64_t>(valid.size())));
      w.Element("ul", {{"class", "divide-y divide-white/10 rounded-md border border-white/10"}}, [&] {
        for (const auto& row : valid) {
          w.Element("li", {{"class", "flex items-center justify-between gap-3 px-3 py-2"}}, [&] {
            writeSerial(w, serialIn::Span, "font-mono text-xs", row.Serial);
            w.Element("span", {{"class", "text-xs text-slate-400"}},
                      T(ctx, row.Current ? "crl.revoke.current_until" : "crl.revoke.earlier_until",
                        dateIn(ctx, row.NotAfter)));
          });
        }
      });
    });
    if (rev.CanReissue) {
      writeOption(
          w, "act-opt act-opt-accent",
          [&] {
            w.Void("input", {{"type", "checkbox"}, {"name", "reissue"}, {"value", "1"}, {"checked", true}});
          },
          T(ctx, "crl.revoke.reissue"), T(ctx, "crl.revoke.reissue_hint"));
    }
    w.Element("div", {{"class", "flex items-start gap-2 rounded-md bg-warn-bg px-3 py-2 text-sm text-warn"}},
              [&] {
                WriteIcon(w, "alert", "h-4 w-4 shrink-0");
                w.Element("span", {}, T(ctx, "crl.revoke.warn", dateIn(ctx, rev.ListNextUpdate)));
              });
    formError()(w);
    w.Element("div", {{"class", "flex justify-end gap-2"}}, [&] {
      writeCancel(ctx, w);
      w.Element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, T(ctx, "crl.revoke.submit"));
    });
  });
}

void writeDeleteDialog(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d,
                       const std::vector<IssuanceRow>& valid, bool can_revoke) {
  writeDialogForm(w, user, "delete", "/certificates/" + d.Cert.ID + "/delete", T(ctx, "crl.delete.title"),
                  T(ctx, "crl.delete.text", d.Cert.CommonName), [&] {
    if (can_revoke) {
      writeOption(
          w, "act-opt",
          [&] {
            w.Void("input", {{"type", "checkbox"},
                             {"name", "revoke"},
                             {"value", "1"},
                             {"checked", true},
                             {"onchange", kSwapRevokeFirst}});
          },
          T(ctx, "crl.delete.revoke"),
          T(ctx, "crl.delete.revoke_hint", static_cast<std::int64_t>(valid.size()), d.Revocation->CAName));
      w.Element("div", {{"data-reason", ""}, {"class", "flex flex-col gap-1"}}, [&] {
        w.Element("label", {{"for", "delete_reason"}, {"class", "text-sm font-semibold"}},
                  T(ctx, "crl.revoke.reason"));
        w.Element("select", {{"id", "delete_reason"}, {"name", "reason"}, {"class", "input"}}, [&] {
          for (std::int64_t code : kDeleteReasons) {
            w.Element("option", {{"value", std::to_string(code)}}, T(ctx, reasonKey(code)));
          }
        });
      });
    }
    formError()(w);
    w.Element("div", {{"class", "flex justify-end gap-2"}}, [&] {
      writeCancel(ctx, w);
      w.Element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, [&] {
        if (can_revoke) {
          w.Element("span", {{"data-with", ""}}, T(ctx, "crl.delete.submit_revoke"));
          w.Element("span", {{"data-without", ""}, {"class", "hidden"}}, T(ctx, "certs.delete"));
        } else {
          w.Text(T(ctx, "certs.delete"));
        }
      });
    });
  });
}

}  // namespace

bool IssuanceRow::Expired(base::Time now) const { return now > NotAfter; }

std::vector<IssuanceRow> CertRevocation::Valid() const {
  std::vector<IssuanceRow> out;
  for (const auto& row : Issuances) {
    if (!row.Revoked && !row.Expired(Now)) out.push_back(row);
  }
  return out;
}

std::string ShortSerial(std::string_view serial) {
  if (serial.size() <= 12) return std::string(serial);
  return std::string(serial.substr(0, 4)) + "\u2026" + std::string(serial.substr(serial.size() - 4));
}

std::string reasonKey(std::int64_t reason) { return "crl.reason." + std::to_string(reason); }

void writeCertRevocationMeta(const base::Context& ctx, html::Writer& w, const std::optional<CertRevocation>& rev) {
  if (!rev) return;
  if (!rev->Serial.empty()) {
    w.Element("dt", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.cert.serial"));
    writeSerial(w, serialIn::Description, "break-all font-mono text-xs text-slate-200", rev->Serial);
  }
  w.Text(" ");
  if (!rev->CRLURL.empty()) {
    w.Element("dt", {{"class", "text-xs text-slate-400"}}, T(ctx, "crl.cert.list"));
    w.Element("dd", {{"class", "break-all font-mono text-xs text-slate-200"}}, rev->CRLURL);
  }
}

void writeCertRevocationSections(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d) {
  if (!d.Revocation) return;
  const CertRevocation& rev = *d.Revocation;
  if (rev.CanReissue && rev.Possible) {
    w.Element("div", {{"class", "mt-6"}}, [&] {
      w.Element("h2", {{"class", "section-title mb-3"}}, T(ctx, "crl.cert.renewal"));
      w.Element("form", {{"method", "post"}, {"action", "/certificates/" + d.Cert.ID + "/revoke-superseded"}}, [&] {
        writeCSRF(w, user);
        w.Void("input", {{"type", "hidden"}, {"name", "set"}, {"value", "1"}});
        w.Element("label", {{"class", "flex items-start gap-3"}}, [&] {
          w.Void("input", {{"type", "checkbox"},
                           {"name", "on"},
                           {"value", "1"},
                           {"class", "mt-1"},
                           {"onchange", kSubmitSetting},
                           html::Attr::If(rev.RevokeSuperseded, {"checked", true}),
                           html::Attr::If(!user.CanOperate(), {"disabled", true})});
          w.Element("span", [&] {
            w.Element("span", {{"class", "block text-sm font-semibold"}}, T(ctx, "crl.cert.supersede"));
            w.Element("span", {{"class", "block text-xs text-slate-400"}}, T(ctx, "crl.cert.supersede_hint"));
          });
        });
      });
    });
  }
  w.Text(" ");
  if (rev.Issuances.empty()) return;
  w.Element("div", {{"class", "mt-6"}}, [&] {
    w.Element("h2", {{"class", "section-title mb-3"}}, T(ctx, "crl.cert.issuances"));
    w.Element("div", {{"class", "overflow-x-auto rounded-md border border-white/10"}}, [&] {
      w.Element("table", {{"class", "stack-table w-full text-sm"}}, [&] {
        w.Element("thead", [&] {
          w.Element("tr", {{"class", "text-left text-xs text-slate-400"}}, [&] {
            for (std::string_view key : {"crl.col.serial", "crl.col.issued", "crl.col.valid_to", "crl.col.state"}) {
              w.Element("th", {{"class", "px-3 py-2 font-medium"}}, T(ctx, key));
            }
          });
        });
        w.Element("tbody", [&] {
          for (const auto& row : rev.Issuances) {
            w.Element("tr", {{"class", "border-t border-white/10"}}, [&] {
              writeSerial(w, serialIn::Cell, "px-3 py-2 font-mono text-xs", row.Serial);
              w.Element("td", {{"class", "whitespace-nowrap px-3 py-2"}, {"data-label", T(ctx, "crl.col.issued")}},
                        dateIn(ctx, row.IssuedAt));
              w.Element("td", {{"class", "whitespace-nowrap px-3 py-2"}, {"data-label", T(ctx, "crl.col.valid_to")}},
                        dateIn(ctx, row.NotAfter));
              w.Element("td", {{"class", "stack-wide px-3 py-2"}, {"data-label", T(ctx, "crl.col.state")}},
                        [&] { writeState(ctx, w, row, rev.Now); });
            });
          }
        });
      });
    });
    w.Element("p", {{"class", "mt-2 text-xs text-slate-400"}}, T(ctx, "crl.cert.issuances_hint"));
  });
}

void writeCertActions(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d) {
  if (!user.CanOperate()) return;
  if (d.Revocation) {
    const CertRevocation& rev = *d.Revocation;
    if (rev.Revoked && rev.CanReissue) {
      w.Element("form", {{"method", "post"}, {"action", "/certificates/" + d.Cert.ID + "/renew"}}, [&] {
        writeCSRF(w, user);
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost shrink-0"}}, [&] {
          WriteIcon(w, "refresh", "h-4 w-4");
          w.Element("span", {}, T(ctx, "crl.cert.reissue"));
        });
      });
    }
    w.Text(" ");
    if (revocable(d)) {
      w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost shrink-0 text-warn"}, {"onclick", kOpenRevoke}},
                [&] {
                  WriteIcon(w, "ban", "h-4 w-4");
                  w.Element("span", {}, T(ctx, "crl.cert.revoke"));
                });
    }
  }
  w.Text(" ");
  w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost shrink-0 text-crit"}, {"onclick", kOpenDelete}},
            [&] {
              WriteIcon(w, "trash", "h-4 w-4");
              w.Element("span", {}, T(ctx, "certs.delete"));
            });
}

void writeCertDialogs(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& d) {
  if (!user.CanOperate() || !d.Revocation) return;
  std::vector<IssuanceRow> valid = d.Revocation->Valid();
  bool can_revoke = d.Revocation->Possible && !valid.empty();
  if (can_revoke) writeRevokeDialog(ctx, w, user, d, valid);
  writeDeleteDialog(ctx, w, user, d, valid, can_revoke);
  w.InlineScript(kOpenByHash);
}

html::Component certRevocationMeta(const base::Context& ctx, std::optional<CertRevocation> revocation) {
  return [ctx, revocation = std::move(revocation)](html::Writer& w) { writeCertRevocationMeta(ctx, w, revocation); };
}

html::Component certRevocationSections(const base::Context& ctx, User user, CertDetail d) {
  return [ctx, user = std::move(user), d = std::move(d)](html::Writer& w) {
    writeCertRevocationSections(ctx, w, user, d);
  };
}

html::Component certActions(const base::Context& ctx, User user, CertDetail d) {
  return [ctx, user = std::move(user), d = std::move(d)](html::Writer& w) { writeCertActions(ctx, w, user, d); };
}

html::Component certDialogs(const base::Context& ctx, User user, CertDetail d) {
  return [ctx, user = std::move(user), d = std::move(d)](html::Writer& w) { writeCertDialogs(ctx, w, user, d); };
}

}  // namespace quorvane::web::views
