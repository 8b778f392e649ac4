// The certificate detail page's own parts. The ids "problem-" + task ID and
// the data attributes of the dialogs are what the button, the reopening
// script and the problem-report handler rely on.

#include "web/views/detail_internal.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "web/views/cert_pages.h"
#include "web/views/certificates_internal.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/localca_internal.h"
#include "web/views/revocation_internal.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

namespace {

constexpr const char kOpenProblem[] =
    "var d=document.getElementById('problem-'+this.getAttribute('data-problem-open'));if(d&&!d.open)d.showModal()";
constexpr const char kCloseDialog[] = "var d=this.closest('dialog');if(d)d.close()";
// The preview shows what is sent: the redacted report while the box is
// checked, the plain one otherwise.
constexpr const char kSwapPreview[] =
    "var f=this.form;f.querySelector('[data-redacted]').hidden=!this.checked;"
    "f.querySelector('[data-plain]').hidden=this.checked";
// After a failed send the dialog comes back open beside the page's error.
constexpr html::Script kReopenProblem =
    "(function(){var d=document.querySelector('dialog[data-reopen]');if(d&&!d.open)d.showModal();})();";

constexpr std::string_view kEmDash = "\u2014";

void writeBadge(html::Writer& w, const std::string& title, std::string_view text) {
  w.Element("span", {{"class", "badge whitespace-nowrap bg-white/10 text-slate-300"}, {"title", title}}, text);
}

void writeProblemDialog(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& detail,
                        const TaskRow& task) {
  const ProblemDialog& problem = *task.Problem;
  std::string id = "problem-" + task.ID;
  std::string title_id = "problem-title-" + task.ID;
  std::string comment_id = "problem-comment-" + task.ID;
  w.Element("dialog",
            {{"id", id},
             {"aria-labelledby", title_id},
             {"class", "act-dlg"},
             html::Attr::If(!detail.ProblemReopen.empty() && detail.ProblemReopen == task.ID, {"data-reopen", ""})},
            [&] {
              w.Element("form",
                        {{"method", "post"},
                         {"action", "/certificates/" + detail.Cert.ID + "/tasks/" + task.ID + "/problem-report"},
                         {"hx-boost", "false"},
                         {"class", "space-y-4"}},
                        [&] {
                          writeCSRF(w, user);
                          w.Element("div", {{"class", "flex items-start justify-between gap-4"}}, [&] {
                            w.Element("div", [&] {
                              w.Element("h2", {{"id", title_id}, {"class", "text-lg font-semibold"}},
                                        T(ctx, "problem.title"));
                              w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "problem.intro"));
                            });
                            std::string close = T(ctx, "problem.close");
                            w.Element("button",
                                      {{"type", "button"},
                                       {"class", "btn btn-ghost btn-icon"},
                                       {"title", close},
                                       {"aria-label", close},
                                       {"onclick", kCloseDialog}},
                                      [&] { WriteIcon(w, "x", "h-4 w-4"); });
                          });
                          w.Element("label", {{"class", "flex items-start gap-2 text-sm"}}, [&] {
                            w.Void("input", {{"type", "checkbox"},
                                             {"name", "replace"},
                                             {"value", "1"},
                                             {"checked", true},
                                             {"class", "mt-1"},
                                             {"onchange", kSwapPreview}});
                            w.Element("span", [&] {
                              w.Element("span", {{"class", "block"}}, T(ctx, "problem.replace"));
                              w.Element("span", {{"class", "block text-xs text-slate-400"}}, T(ctx, "problem.replace_hint"));
                            });
                          });
                          w.Element("div", [&] {
                            w.Element("label", {{"for", comment_id}, {"class", "label"}}, T(ctx, "problem.comment"));
                            w.Element("textarea",
                                      {{"id", comment_id},
                                       {"name", "comment"},
                                       {"rows", 3},
                                       {"maxlength", 1000},
                                       {"placeholder", T(ctx, "problem.comment_hint")},
                                       {"class", "input"}});
                          });
                          w.Element("div", [&] {
                            w.Element("div", {{"class", "label"}}, T(ctx, "problem.preview"));
                            w.Element("pre",
                                      {{"data-redacted", ""},
                                       {"class", "max-h-64 overflow-auto whitespace-pre-wrap break-words text-xs"}},
                                      problem.Redacted);
                            w.Element("pre",
                                      {{"data-plain", ""},
                                       {"hidden", true},
                                       {"class", "max-h-64 overflow-auto whitespace-pre-wrap break-words text-xs"}},
                                      problem.Plain);
                            w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "problem.preview_hint"));
                          });
                          w.Element("div", {{"class", "flex flex-wrap justify-end gap-2"}}, [&] {
                            w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost"}, {"onclick", kCloseDialog}},
                                      T(ctx, "common.cancel"));
                            w.Element("button",
                                      {{"type", "submit"}, {"name", "action"}, {"value", "download"}, {"class", "btn btn-ghost"}},
                                      [&] {
                                        WriteIcon(w, "download", "h-4 w-4");
                                        w.Text(T(ctx, "problem.download"));
                                      });
                            w.Element("button",
                                      {{"type", "submit"}, {"name", "action"}, {"value", "send"}, {"class", "btn btn-primary"}},
                                      T(ctx, "problem.send"));
                          });
                        });
            });
}

}  // namespace

void writeImportBadges(const base::Context& ctx, html::Writer& w, const CertRow& cert) {
  if (w.Stopped()) return;
  if (cert.Imported) {
    writeBadge(w, T(ctx, "import.badge_hint"), T(ctx, "import.badge"));
    w.Text(" ");
  }
  if (cert.Internal) {
    writeBadge(w, T(ctx, "localca.badge_hint"), T(ctx, "localca.badge"));
    w.Text(" ");
  }
  // "CA" is the same word in every language.
  if (cert.IsCA) writeBadge(w, T(ctx, "import.ca_badge_hint"), "CA");
}

html::Component importBadges(const base::Context& ctx, CertRow cert) {
  return [ctx, cert = std::move(cert)](html::Writer& w) { writeImportBadges(ctx, w, cert); };
}

void writeStepper(const base::Context& ctx, html::Writer& w, std::span<const Step> steps) {
  if (w.Stopped()) return;
  w.Element("ol", {{"class", "flex flex-wrap items-center gap-x-3 gap-y-2"}}, [&] {
    for (std::size_t i = 0; i < steps.size(); i++) {
      const Step& step = steps[i];
      w.Element("li", {{"class", "flex items-center gap-2"}}, [&] {
        if (step.Done) {
          w.Element("span", {{"class", "flex h-6 w-6 items-center justify-center rounded-full bg-ok-bg text-ok"}},
                    [&] { WriteIcon(w, "check", "h-3.5 w-3.5"); });
        } else if (step.Error) {
          w.Element("span", {{"class", "flex h-6 w-6 items-center justify-center rounded-full bg-crit-bg text-crit"}},
                    [&] { WriteIcon(w, "x", "h-3.5 w-3.5"); });
        } else {
          w.Element("span",
                    {{"class", "flex h-6 w-6 items-center justify-center rounded-full bg-white/15 text-xs text-slate-400"}},
                    [&] { w.Text(static_cast<std::int64_t>(i + 1)); });
        }
        std::string_view label_class = step.Error ? "text-sm text-crit" : step.Done ? "text-sm text-ok" : "text-sm text-slate-400";
        w.Element("span", {{"class", label_class}}, T(ctx, "detail.step." + step.Key));
        if (i + 1 < steps.size()) w.Element("span", {{"class", "h-px w-6 bg-white/15"}, {"aria-hidden", "true"}});
      });
    }
  });
}

html::Component stepper(const base::Context& ctx, std::vector<Step> steps) {
  return [ctx, steps = std::move(steps)](html::Writer& w) { writeStepper(ctx, w, steps); };
}

namespace {

// The names separated by commas, each breaking only after its dots.
void writeHostNameList(html::Writer& w, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i > 0) w.Text(", ");
    writeHostName(w, names[i]);
  }
}

}  // namespace

void writeMeta(html::Writer& w, std::string_view label, std::string_view value) {
  if (w.Stopped()) return;
  w.Element("dt", {{"class", "text-xs text-slate-400"}}, label);
  w.Element("dd", {{"class", "break-words text-sm text-slate-200"}}, value.empty() ? kEmDash : value);
}

html::Component meta(std::string label, std::string value) {
  return [label = std::move(label), value = std::move(value)](html::Writer& w) { writeMeta(w, label, value); };
}

void writeAcmeMeta(const base::Context& ctx, html::Writer& w, const CertDetail& detail) {
  if (w.Stopped()) return;
  writeMeta(w, T(ctx, "certs.col.challenge"), detail.Cert.Challenge);
  if (!detail.HTTPValidation.empty()) writeMeta(w, T(ctx, "detail.http_answered"), detail.HTTPValidation);
  writeMeta(w, T(ctx, "detail.account"), detail.Account);
  writeMeta(w, T(ctx, "detail.key_type"), detail.KeyType);
  writeMeta(w, T(ctx, "form.ca"), detail.CADir);
  w.Element("dt", {{"class", "text-xs text-slate-400"}}, T(ctx, "detail.dns_provider"));
  w.Element("dd", {{"class", "flex items-center gap-2 text-sm text-slate-200"}}, [&] {
    if (detail.DNS.empty()) {
      w.Text(kEmDash);
      return;
    }
    w.Element("span", {{"class", "logo-chip"}},
              [&] { w.Void("img", {{"src", logoPath(detail.DNS)}, {"alt", ""}, {"class", "h-4 w-4"}}); });
    w.Text(detail.DNS);
  });
}

html::Component acmeMeta(const base::Context& ctx, CertDetail detail) {
  return [ctx, detail = std::move(detail)](html::Writer& w) { writeAcmeMeta(ctx, w, detail); };
}

void writeTaskForm(const base::Context& ctx, html::Writer& w, const User& /*user*/, const CertDetail& detail) {
  if (w.Stopped()) return;
  w.Element("div", {{"class", "mt-4 border-t border-white/10 pt-4"}}, [&] {
    w.Element("a",
              {{"href", "/certificates/" + detail.Cert.ID + "/tasks/new"}, {"hx-boost", "false"}, {"class", "btn btn-primary"}},
              T(ctx, "detail.add_guided"));
  });
}

html::Component taskForm(const base::Context& ctx, User user, CertDetail detail) {
  return [ctx, user = std::move(user), detail = std::move(detail)](html::Writer& w) {
    writeTaskForm(ctx, w, user, detail);
  };
}

void writeProblemButton(const base::Context& ctx, html::Writer& w, const TaskRow& task) {
  if (w.Stopped() || !task.Problem) return;
  const ProblemDialog& problem = *task.Problem;
  if (!problem.ReportedID.empty()) {
    std::string reported = T(ctx, "problem.reported", dateIn(ctx, problem.ReportedAt), problem.ReportedID);
    w.Element("span",
              {{"class", "inline-flex text-ok"}, {"data-problem-reported", ""}, {"title", reported}, {"aria-label", reported}},
              [&] { WriteIcon(w, "check", "h-4 w-4"); });
    return;
  }
  std::string label = T(ctx, "problem.button");
  w.Element("button",
            {{"type", "button"},
             {"class", "btn btn-ghost btn-icon text-crit"},
             {"title", label},
             {"aria-label", label},
             {"data-problem-open", task.ID},
             {"onclick", kOpenProblem}},
            [&] { WriteIcon(w, "bug", "h-4 w-4"); });
}

html::Component problemButton(const base::Context& ctx, TaskRow task) {
  return [ctx, task = std::move(task)](html::Writer& w) { writeProblemButton(ctx, w, task); };
}

void writeProblemDialogs(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& detail) {
  if (w.Stopped()) return;
  for (const TaskRow& task : detail.Tasks) {
    if (!task.Problem || !task.Problem->ReportedID.empty()) continue;
    writeProblemDialog(ctx, w, user, detail, task);
  }
  if (!detail.ProblemReopen.empty()) w.InlineScript(kReopenProblem);
}

html::Component problemDialogs(const base::Context& ctx, User user, CertDetail detail) {
  return [ctx, user = std::move(user), detail = std::move(detail)](html::Writer& w) {
    writeProblemDialogs(ctx, w, user, detail);
  };
}

namespace {

void writeDetailHead(const base::Context& ctx, html::Writer& w, const CertDetail& d, const User& user,
                     const RevocationPieces& pieces) {
  const CertRow& cert = d.Cert;
  w.Element("div", {{"class", "page-head mb-6 flex items-start justify-between gap-4"}}, [&] {
    w.Element("div", {{"class", "min-w-0"}}, [&] {
      writeBackLink(w, "/certificates", T(ctx, "nav.domains"));
      w.Element("div", {{"class", "mt-2 flex flex-wrap items-center gap-2"}}, [&] {
        // Long names break after their dots, not inside a label.
        w.Element("h1", {{"class", "break-words text-2xl font-semibold text-white"}},
                  [&] { writeHostName(w, cert.CommonName); });
        w.Element("span", {{"class", "badge whitespace-nowrap " + std::string(statusClass(cert.Status))}},
                  statusLabel(ctx, cert.Status));
        if (cert.Staging) {
          w.Element("span", {{"class", "badge whitespace-nowrap bg-warn-bg text-warn"}, {"title", T(ctx, "ca.staging_hint")}},
                    T(ctx, "ca.staging_badge"));
        }
        writeImportBadges(ctx, w, cert);
      });
      if (!cert.SANs.empty()) {
        w.Element("p", {{"class", "mt-1 break-words text-sm text-slate-400"}, {"data-sans", ""}},
                  [&] { writeHostNameList(w, cert.SANs); });
      }
    });
    if (!user.CanOperate()) return;
    w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
      std::string path = "/certificates/" + cert.ID;
      if (cert.Imported) {
        w.Element("a", {{"href", path + "/import"}, {"hx-boost", "false"}, {"class", "btn btn-ghost"}}, [&] {
          WriteIcon(w, "upload", "h-4 w-4");
          w.Text(T(ctx, "import.replace"));
        });
      } else if (cert.Internal) {
        w.Element("a", {{"href", "/ca/" + pathEscape(cert.LocalCAID)}, {"class", "btn btn-ghost"}}, [&] {
          WriteIcon(w, "shield", "h-4 w-4");
          w.Text(T(ctx, "localca.open_ca"));
        });
      } else {
        w.Element("a", {{"href", path + "/edit"}, {"hx-boost", "false"}, {"class", "btn btn-ghost"}}, T(ctx, "edit.button"));
      }
      if (d.Revocation) pieces.actions(ctx, w, user, d);
    });
  });
}

void writeAlerts(const base::Context& ctx, html::Writer& w, const CertDetail& d) {
  if (!d.Flash.empty()) {
    if (d.FlashError) {
      w.Element("div", {{"role", "alert"}, {"class", "mb-4 rounded-lg bg-crit-bg px-4 py-3 text-sm text-crit"}}, d.Flash);
    } else {
      w.Element("div", {{"class", "mb-4 rounded-lg border border-accent/40 bg-accent/10 px-4 py-3 text-sm"}}, d.Flash);
    }
  }
  if (d.Cert.LastError.empty()) return;
  w.Element("div",
            {{"role", "alert"},
             {"class", "mb-4 flex items-start gap-2 rounded-lg bg-crit-bg px-4 py-3 text-sm text-crit"}},
            [&] {
              WriteIcon(w, "alert", "mt-0.5 h-4 w-4 shrink-0");
              w.Element("span", {{"class", "min-w-0 break-words"}}, d.Cert.LastErrorIn(ctx));
            });
}

void writeOriginRows(const base::Context& ctx, html::Writer& w, const CertDetail& d) {
  const CertRow& cert = d.Cert;
  if (cert.Imported) {
    writeMeta(w, T(ctx, "import.source"), T(ctx, "import.source_value"));
    writeMeta(w, T(ctx, "import.issuer"), d.Issuer);
    writeMeta(w, T(ctx, "detail.key_type"), d.KeyType);
    writeMeta(w, T(ctx, "import.key"), T(ctx, d.HasKey ? "import.key_yes" : "import.key_no"));
  } else if (cert.Internal && cert.IsCA) {
    writeMeta(w, T(ctx, "import.source"), T(ctx, "localca.source_ca"));
    writeMeta(w, T(ctx, "import.issuer"), d.Issuer);
    writeMeta(w, T(ctx, "detail.key_type"), d.KeyType);
  } else if (cert.Internal) {
    writeMeta(w, T(ctx, "import.source"), T(ctx, revokedForGood(cert) ? "localca.source_revoked" : "localca.source_value"));
    writeMeta(w, T(ctx, "localca.purpose"), T(ctx, "localca.purpose." + d.Purpose));
    writeMeta(w, T(ctx, "localca.days"), T(ctx, "localca.days_value", d.ValidityDays));
    writeMeta(w, T(ctx, "import.issuer"), d.Issuer);
    writeMeta(w, T(ctx, "detail.key_type"), d.KeyType);
  } else {
    writeAcmeMeta(ctx, w, d);
  }
}

void writeFacts(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const CertDetail& d,
                const RevocationPieces& pieces) {
  const CertRow& cert = d.Cert;
  w.Element("h2", {{"class", "section-title mb-3"}}, T(ctx, "detail.metadata"));
  // On a phone each label stands above its value, which then has the width of the card.
  w.Element("dl", {{"class", "grid grid-cols-1 gap-y-1 sm:grid-cols-[auto_minmax(0,1fr)] sm:gap-x-6 sm:gap-y-2"}}, [&] {
    w.Element("dt", {{"class", "text-xs text-slate-400"}}, "SANs");
    w.Element("dd", {{"class", "break-words text-sm text-slate-200"}, {"data-sans", ""}}, [&] {
      if (cert.SANs.empty()) {
        w.Text(kEmDash);
      } else {
        writeHostNameList(w, cert.SANs);
      }
    });
    writeOriginRows(ctx, w, d);
    pieces.meta(ctx, w, d.Revocation);
    w.Element("dt", {{"class", "text-xs text-slate-400"}}, T(ctx, "certs.col.expires"));
    w.Element("dd", {{"class", "text-sm"}}, [&] {
      std::string cls(cert.ExpiryUrgencyClass(clock));
      w.Element("span", {{"class", cls}}, cert.ExpiryLabelIn(ctx));
      if (cert.Internal && revokedForGood(cert)) {
        // Revoked and not issued anew: the days left say nothing about its use.
        w.Element("span", {{"class", "ml-1 text-xs text-crit"}}, "(" + statusLabel(ctx, cert.Status) + ")");
      } else if (cert.HasExpiry()) {
        w.Element("span", {{"class", "ml-1 text-xs " + cls}}, "(" + cert.ExpiryRelativeIn(ctx, clock) + ")");
      }
    });
  });
}

void writeTaskItem(const base::Context& ctx, html::Writer& w, const CertDetail& d, const TaskRow& task, const User& user) {
  bool operate = user.CanOperate();
  // The id is the target of the agent page's links to the deployment.
  w.Element("li",
            {{"id", "task-" + task.ID},
             {"class", "flex flex-wrap items-center justify-between gap-3 py-3"},
             {"data-task", task.ID}},
            [&] {
    w.Element("div", {{"class", "min-w-0"}}, [&] {
      writeTaskSummary(ctx, w, task);
      w.Element("div", {{"class", "mt-1 flex items-center gap-2"}}, [&] {
        w.Element("span", {{"class", "badge text-xs badge-wrap " + std::string(task.DeployStatusClass())}}, task.DeployLabelIn(ctx));
        if (operate && task.Problem) writeProblemButton(ctx, w, task);
      });
    });
    if (!operate) return;
    std::string path = "/certificates/" + d.Cert.ID + "/tasks/" + task.ID;
    w.Element("div", {{"class", "flex shrink-0 items-center gap-1"}}, [&] {
      writeRedeployButton(ctx, w, d.Cert.ID, task.ID, "/certificates/" + d.Cert.ID, user);
      if (task.Editable()) writeIconLink(w, path + "/edit", T(ctx, "common.edit"), "pencil", true);
      w.Element("form",
                {{"method", "post"}, {"action", path + "/delete"}, {"data-confirm", T(ctx, "detail.task_remove_confirm")}},
                [&] {
                  writeCSRF(w, user);
                  std::string label = T(ctx, "common.remove");
                  w.Element("button",
                            {{"type", "submit"}, {"class", "btn btn-ghost btn-icon"}, {"title", label}, {"aria-label", label}},
                            [&] { WriteIcon(w, "trash", "h-4 w-4"); });
                });
    });
  });
}

void writeTasks(const base::Context& ctx, html::Writer& w, const CertDetail& d, const User& user) {
  w.Element("h2", {{"class", "section-title mt-6 mb-3"}}, T(ctx, "detail.tasks"));
  if (d.Tasks.empty()) {
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "detail.no_tasks"));
  } else {
    w.Element("ul", {{"class", "divide-y divide-white/10"}}, [&] {
      for (const TaskRow& task : d.Tasks) writeTaskItem(ctx, w, d, task, user);
    });
  }
  if (user.CanOperate()) writeTaskForm(ctx, w, user, d);
}

void writeHistory(const base::Context& ctx, html::Writer& w, const CertDetail& d) {
  w.Element("h2", {{"class", "section-title mb-3"}}, T(ctx, "detail.history"));
  if (d.History.empty()) {
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "detail.no_history"));
    return;
  }
  // Every failed attempt is recorded as "renew_failed"; the ones before the
  // certificate's first issue renewed nothing and are named for what failed.
  std::optional<base::Time> first_issue;
  for (const HistoryRow& row : d.History) {
    bool issue = row.Event == "issued" || row.Event == "renewed" || row.Event == "imported" || row.Event == "replaced";
    if (issue && (!first_issue || row.CreatedAt < *first_issue)) first_issue = row.CreatedAt;
  }
  auto label = [&](const HistoryRow& row) {
    bool before_issue = !d.Cert.HasExpiry() || (first_issue && row.CreatedAt < *first_issue);
    if (row.Event == "renew_failed" && before_issue) return T(ctx, "history.issue_failed");
    return historyLabel(ctx, row.Event);
  };
  w.Element("ol", {{"class", "relative ml-2 border-l border-white/10"}}, [&] {
    for (const HistoryRow& row : d.History) {
      w.Element("li", {{"class", "relative mb-4 pl-4"}}, [&] {
        w.Element("span", {{"class", "absolute -left-1 top-1.5 h-2 w-2 rounded-full bg-accent"}}, "");
        w.Element("div", {{"class", "text-sm text-slate-200"}}, label(row));
        w.Element("div", {{"class", "text-xs text-slate-400"}}, dateTimeIn(ctx, row.CreatedAt));
        if (!row.Detail.empty()) w.Element("div", {{"class", "break-all text-xs text-slate-300"}}, row.DetailIn(ctx));
      });
    }
  });
}

}  // namespace

html::Component certificateDetailPage(const base::Context& ctx, const base::Clock& clock, CertDetail d, User user,
                                      RevocationPieces pieces) {
  return [ctx, clock = &clock, d = std::move(d), user = std::move(user), pieces = std::move(pieces)](html::Writer& w) {
    Layout(ctx, NavSection::Domains, d.Cert.CommonName, user, [&](html::Writer& out) {
      writeDetailHead(ctx, out, d, user, pieces);
      writeAlerts(ctx, out, d);
      writeStepper(ctx, out, d.Steps());
      out.Element("div", {{"class", "mt-6 grid grid-cols-1 gap-6 lg:grid-cols-3"}}, [&] {
        out.Element("div", {{"class", "card p-5 lg:col-span-2"}}, [&] {
          writeFacts(ctx, *clock, out, d, pieces);
          pieces.sections(ctx, out, user, d);
          writeTasks(ctx, out, d, user);
        });
        out.Element("div", {{"class", "card p-5"}}, [&] { writeHistory(ctx, out, d); });
      });
      if (d.Revocation) pieces.dialogs(ctx, out, user, d);
      if (user.CanOperate()) writeProblemDialogs(ctx, out, user, d);
    })(w);
    w.NameFailure("detail");
  };
}

html::Component CertificateDetailPage(const base::Context& ctx, const base::Clock& clock, CertDetail d, User user) {
  return certificateDetailPage(ctx, clock, std::move(d), std::move(user), RevocationPieces{});
}

}  // namespace quorvane::web::views
