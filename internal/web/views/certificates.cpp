// The certificate table and its task list. The classes, attributes and ids
// written here are what the page scripts, the stylesheet and the handlers
// rely on; class texts stay literal so the stylesheet build finds them.

#include "web/views/certificates_internal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/views/cert_pages.h"
#include "web/views/certform_internal.h"
#include "web/views/detail_internal.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/projects_internal.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

namespace {

// Opens or closes the deployment row that follows the toggle's own row and
// swaps the plus and minus icons.
constexpr const char kToggleDeployments[] =
    "var r=this.closest('tr').nextElementSibling;if(!r)return;r.hidden=!r.hidden;"
    "this.setAttribute('aria-expanded',r.hidden?'false':'true');"
    "this.querySelectorAll('svg').forEach(function(s){s.classList.toggle('hidden')})";

// The alternative names a list row shows before the count of the others.
constexpr std::size_t kSANsShown = 3;

std::string certPath(std::string_view id) { return "/certificates/" + std::string(id); }

// The texts every row repeats, looked up once per table rather than per row.
struct rowTexts {
  explicit rowTexts(const base::Context& ctx)
      : ShowDeployments(T(ctx, "certs.show_deployments")),
        ColStatus(T(ctx, "certs.col.status")),
        ColAgents(T(ctx, "certs.col.agents")),
        ColChallenge(T(ctx, "certs.col.challenge")),
        ColExpires(T(ctx, "certs.col.expires")),
        StagingHint(T(ctx, "ca.staging_hint")),
        StagingBadge(T(ctx, "ca.staging_badge")),
        DeploySummaryHint(T(ctx, "certs.deploy_summary_hint")),
        None(T(ctx, "certs.none")),
        ImportChallenge(T(ctx, "import.challenge")),
        LocalCAChallenge(T(ctx, "localca.challenge")),
        Replace(T(ctx, "import.replace")),
        OpenCA(T(ctx, "localca.open_ca")),
        Edit(T(ctx, "edit.button")),
        Issuing(T(ctx, "certs.issuing")),
        Renew(T(ctx, "certs.renew")),
        Delete(T(ctx, "certs.delete")),
        DeleteConfirm(T(ctx, "certs.delete_confirm")),
        TaskEdit(T(ctx, "common.edit")),
        Redeploy(T(ctx, "detail.redeploy")) {}
  std::string ShowDeployments, ColStatus, ColAgents, ColChallenge, ColExpires, StagingHint, StagingBadge,
      DeploySummaryHint, None, ImportChallenge, LocalCAChallenge, Replace, OpenCA, Edit, Issuing, Renew, Delete,
      DeleteConfirm, TaskEdit, Redeploy;
};

// One row's paths, built in a buffer the whole table reuses, so a row's
// links and forms cost no allocation of their own.
class rowPaths {
 public:
  // "/certificates/{id}" followed by suffix; valid until the next call.
  std::string_view Cert(std::string_view id, std::string_view suffix = {}) {
    buf_.assign("/certificates/").append(id).append(suffix);
    return buf_;
  }
  // "/certificates/{id}/tasks/{task}{suffix}".
  std::string_view Task(std::string_view id, std::string_view task, std::string_view suffix) {
    buf_.assign("/certificates/").append(id).append("/tasks/").append(task).append(suffix);
    return buf_;
  }
  std::string_view Join(std::string_view a, std::string_view b) {
    buf_.assign(a).append(b);
    return buf_;
  }

 private:
  std::string buf_;
};

// Markup every row of a table writes alike. The first use writes it
// through the writer as usual, so that an icon in it defines its drawing;
// the second keeps a copy of what it writes, and later uses write the copy.
class repeatedPiece {
 public:
  template <class F>
  void Write(html::Writer& w, F&& write) {
    if (kept_) return w.Write(*kept_);
    if (uses_++ == 0) return write();
    kept_ = w.Capture(write);
  }

 private:
  int uses_ = 0;
  std::optional<html::Fragment> kept_;
};

// The pieces of a row that depend on the table (its language and user) only.
enum class piece : std::uint8_t {
  Toggle,
  Spacer,
  StagingBadge,
  NoAgents,
  ImportChallenge,
  LocalCAChallenge,
  EditIcon,  // the navigation slot's icons
  ReplaceIcon,
  OpenCAIcon,
  RenewPlaceholder,
  Issuing,
  RenewForm,  // inside the form: the CSRF field and the button
  DeleteForm,
  RedeployForm,
  TaskEditIcon,
  Count,
};

// All of one table: texts, a scratch buffer and the repeated pieces.
struct rowScope {
  explicit rowScope(const base::Context& ctx) : Texts(ctx) {}
  void Write(html::Writer& w, piece p, auto&& write) {
    pieces_[static_cast<std::size_t>(p)].Write(w, write);
  }
  // A task's summary, written from a copy when an earlier task of the
  // table had the same logo, type, label and agent (most share these).
  void WriteTaskSummary(const base::Context& ctx, html::Writer& w, const TaskRow& task) {
    summary_key_.clear();
    for (std::string_view field : {task.Logo, task.Type, task.Label, task.Agent}) {
      summary_key_.append(std::to_string(field.size())).append(1, ':').append(field);
    }
    if (auto kept = summaries_.find(summary_key_); kept != summaries_.end()) return w.Write(kept->second);
    // A bound on the copies: a table of tasks that all differ gains nothing.
    if (summaries_.size() >= kSummariesKept) return writeTaskSummary(ctx, w, task);
    summaries_.emplace(summary_key_, w.Capture([&] { writeTaskSummary(ctx, w, task); }));
  }
  rowTexts Texts;
  rowPaths Paths;

 private:
  static constexpr std::size_t kSummariesKept = 512;
  std::array<repeatedPiece, static_cast<std::size_t>(piece::Count)> pieces_;
  std::unordered_map<std::string, html::Fragment> summaries_;
  std::string summary_key_;
};

void writeIconLinkWith(html::Writer& w, std::string_view href, std::string_view label, std::string_view icon,
                       bool full_page, rowScope* scope = nullptr, piece icon_piece = piece::EditIcon) {
  w.Element("a",
            {{"href", href},
             {"class", "btn btn-ghost btn-icon"},
             {"title", label},
             {"aria-label", label},
             html::Attr::If(full_page, {"hx-boost", "false"})},
            [&] {
              if (scope == nullptr) return WriteIcon(w, icon, "h-4 w-4");
              // In a table the stylesheet sizes the icons of its buttons.
              scope->Write(w, icon_piece, [&] { WriteBareIcon(w, icon); });
            });
}

void writeRedeployWith(html::Writer& w, std::string_view action, std::string_view back, std::string_view label,
                       const User& user, rowScope* scope = nullptr);

void writeCertTasksWith(const base::Context& ctx, html::Writer& w, const CertRow& cert, const User& user,
                        rowScope& scope);

void writeColumns(html::Writer& w, bool actions) {
  w.Element("colgroup", [&] {
    w.Void("col");
    w.Void("col", {{"class", "w-36 lg:w-48"}});
    w.Void("col", {{"class", "w-24 lg:w-28"}});
    w.Void("col", {{"class", "w-32 lg:w-36"}});
    w.Void("col", {{"class", "w-28 lg:w-32"}});
    if (actions) w.Void("col", {{"class", "w-[9.5rem]"}});
  });
}

void writeHead(const base::Context& ctx, html::Writer& w, bool actions) {
  w.Element("thead", [&] {
    w.Element("tr", {{"class", "whitespace-nowrap border-b border-white/10 text-xs text-slate-400"}}, [&] {
      for (std::string_view key :
           {"certs.col.domain", "certs.col.status", "certs.col.agents", "certs.col.challenge", "certs.col.expires"}) {
        w.Element("th", {{"class", "px-3 py-2 font-medium"}}, T(ctx, key));
      }
      // No inner space on the right: the row buttons end flush with a card head's.
      if (actions) w.Element("th", {{"class", "py-2 pl-3 pr-0 text-right font-medium"}}, T(ctx, "certs.col.actions"));
    });
  });
}

void writeDomainCell(const base::Context& ctx, html::Writer& w, const CertRow& row, rowScope& scope) {
  w.Element("td", [&] {
    w.Element("div", {{"class", "cert-name"}}, [&] {
      if (!row.Tasks.empty()) {
        scope.Write(w, piece::Toggle, [&] {
          const std::string& label = scope.Texts.ShowDeployments;
          w.Element("button",
                    {{"type", "button"},
                     {"class", "task-toggle mt-0.5 shrink-0"},
                     {"aria-expanded", "false"},
                     {"title", label},
                     {"aria-label", label},
                     {"onclick", kToggleDeployments}},
                    [&] {
                      WriteIcon(w, "plus", "h-3.5 w-3.5");
                      WriteIcon(w, "minus", "hidden h-3.5 w-3.5");
                    });
        });
      } else {
        scope.Write(w, piece::Spacer, [&] { w.Element("span", {{"class", "cert-spacer"}}); });
      }
      w.Element("div", {{"class", "min-w-0 break-words"}}, [&] {
        w.Element("a", {{"href", scope.Paths.Cert(row.ID)}, {"class", "cert-link"}},
                  [&] { writeHostName(w, row.CommonName); });
        if (row.SANs.empty()) return;
        auto joined = [](std::span<const std::string> names) {
          std::string out;
          for (const auto& san : names) {
            if (!out.empty()) out += ", ";
            out += san;
          }
          return out;
        };
        std::span<const std::string> sans(row.SANs);
        // A long list shows its first names and a count that opens the rest,
        // so one certificate of many names does not fill the screen.
        if (sans.size() <= kSANsShown + 1) {
          w.Element("div", {{"class", "mt-0.5 text-xs text-slate-400"}}, [&] { writeHostName(w, joined(sans)); });
          return;
        }
        w.Element("div", {{"class", "mt-0.5 text-xs text-slate-400"}}, [&] {
          writeHostName(w, joined(sans.first(kSANsShown)));
          w.Element("details", {{"class", "san-more"}}, [&] {
            w.Element("summary", {},
                      T(ctx, "certs.more_names", static_cast<std::int64_t>(sans.size() - kSANsShown)));
            w.Element("div", {}, [&] { writeHostName(w, joined(sans.subspan(kSANsShown))); });
          });
        });
      });
    });
  });
}

void writeStatusCell(const base::Context& ctx, html::Writer& w, const CertRow& row, rowScope& scope) {
  const rowTexts& t = scope.Texts;
  w.Element("td", {{"data-label", t.ColStatus}}, [&] {
    w.Element("div", {{"class", "cert-badges"}}, [&] {
      w.Element("span", {{"class", scope.Paths.Join("badge whitespace-nowrap ", statusClass(row.Status))}},
                statusLabel(ctx, row.Status));
      if (!row.LastError.empty()) writeErrorPopover(ctx, w, row.LastErrorIn(ctx));
      if (row.Staging) {
        scope.Write(w, piece::StagingBadge, [&] {
          w.Element("span", {{"class", "badge whitespace-nowrap bg-warn-bg text-warn"}, {"title", t.StagingHint}},
                    t.StagingBadge);
        });
      }
      writeImportBadges(ctx, w, row);
      if (!row.Tasks.empty()) {
        w.Element("span",
                  {{"class", scope.Paths.Join("badge whitespace-nowrap ", row.DeploySummaryClass())},
                   {"title", t.DeploySummaryHint}},
                  T(ctx, "certs.deploy_summary", row.DeployedCount(), static_cast<std::int64_t>(row.Tasks.size())));
      }
    });
  });
}

void writeAgentsCell(const base::Context& ctx, html::Writer& w, const CertRow& row, rowScope& scope) {
  w.Element("td", {{"data-label", scope.Texts.ColAgents}}, [&] {
    if (row.AgentCount < 1) {
      scope.Write(w, piece::NoAgents, [&] { w.Element("span", {{"class", "text-xs text-slate-500"}}, scope.Texts.None); });
      return;
    }
    w.Element("a",
              {{"href", scope.Paths.Cert(row.ID)}, {"class", "badge whitespace-nowrap bg-white/10 text-slate-300"}},
              row.AgentLabelIn(ctx));
  });
}

void writeChallengeCell(html::Writer& w, const CertRow& row, rowScope& scope) {
  w.Element("td", {{"class", "font-light"}, {"data-label", scope.Texts.ColChallenge}}, [&] {
    w.Element("div", {{"class", "cert-challenge"}}, [&] {
      if (std::string code = row.ChallengeLogoCode(); !code.empty()) {
        w.Element("span", {{"class", "logo-chip"}},
                  [&] { w.Void("img", {{"src", logoPath(code)}, {"alt", ""}, {"class", "h-5 w-5"}}); });
      }
      if (row.Imported) {
        scope.Write(w, piece::ImportChallenge, [&] {
          w.Element("span", {{"class", "whitespace-nowrap text-slate-400"}}, scope.Texts.ImportChallenge);
        });
      } else if (row.Internal) {
        scope.Write(w, piece::LocalCAChallenge, [&] {
          w.Element("span", {{"class", "whitespace-nowrap text-slate-400"}}, scope.Texts.LocalCAChallenge);
        });
      } else {
        w.Element("span", {{"class", "whitespace-nowrap"}}, row.Challenge);
      }
    });
  });
}

void writeExpiryCell(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const CertRow& row,
                     rowScope& scope) {
  w.Element("td", {{"data-label", scope.Texts.ColExpires}}, [&] {
    std::string_view urgency = row.ExpiryUrgencyClass(clock);
    w.Element("span", {{"class", scope.Paths.Join("whitespace-nowrap ", urgency)}}, row.ExpiryLabelIn(ctx));
    if (row.HasExpiry()) {
      w.Element("div", {{"class", scope.Paths.Join("text-xs ", urgency)}}, row.ExpiryRelativeIn(ctx, clock));
    }
  });
}

void writeActionsCell(html::Writer& w, const CertRow& row, const User& user, rowScope& scope) {
  const rowTexts& t = scope.Texts;
  rowPaths& paths = scope.Paths;
  w.Element("td", [&] {
    w.Element("div", {{"class", "cert-actions"}}, [&] {
      if (row.Imported) {
        writeIconLinkWith(w, paths.Cert(row.ID, "/import"), t.Replace, "upload", true, &scope, piece::ReplaceIcon);
      } else if (row.Internal) {
        writeIconLinkWith(w, paths.Join("/ca/", row.LocalCAID), t.OpenCA, "shield", false, &scope, piece::OpenCAIcon);
      } else {
        writeIconLinkWith(w, paths.Cert(row.ID, "/edit"), t.Edit, "pencil", true, &scope, piece::EditIcon);
      }

      if (row.Imported || (row.Internal && row.IsCA)) {
        // As wide as an icon button, so the delete buttons stay aligned.
        scope.Write(w, piece::RenewPlaceholder, [&] { w.Element("span", {{"class", "inline-block w-9 shrink-0"}}); });
      } else if (row.Issuing()) {
        scope.Write(w, piece::Issuing, [&] {
          w.Element("button",
                    {{"type", "button"},
                     {"disabled", true},
                     {"class", "btn btn-ghost btn-icon cursor-wait opacity-60"},
                     {"title", t.Issuing},
                     {"aria-label", t.Issuing}},
                    [&] { WriteIcon(w, "loader", "h-4 w-4 animate-spin"); });
        });
      } else {
        w.Element("form", {{"method", "post"}, {"action", paths.Cert(row.ID, "/renew")}}, [&] {
          scope.Write(w, piece::RenewForm, [&] {
            writeCSRF(w, user);
            w.Element(
                "button",
                {{"type", "submit"}, {"class", "btn btn-ghost btn-icon"}, {"title", t.Renew}, {"aria-label", t.Renew}},
                [&] { WriteBareIcon(w, "refresh"); });
          });
        });
      }

      w.Element("form",
                {{"method", "post"}, {"action", paths.Cert(row.ID, "/delete")}, {"data-confirm", t.DeleteConfirm}},
                [&] {
                  scope.Write(w, piece::DeleteForm, [&] {
                    writeCSRF(w, user);
                    w.Element("button",
                              {{"type", "submit"},
                               {"class", "btn btn-ghost btn-icon text-crit"},
                               {"title", t.Delete},
                               {"aria-label", t.Delete}},
                              [&] { WriteBareIcon(w, "trash"); });
                  });
                });
    });
  });
}

void writeCertTasksWith(const base::Context& ctx, html::Writer& w, const CertRow& cert, const User& user,
                        rowScope& scope) {
  if (w.Stopped()) return;
  bool operate = user.CanOperate();
  w.Element("ul", {{"class", "divide-y divide-white/5"}}, [&] {
    for (const TaskRow& task : cert.Tasks) {
      w.Element("li", {{"class", "flex items-center justify-between gap-3 py-2"}}, [&] {
        w.Element("div", {{"class", "min-w-0"}}, [&] { scope.WriteTaskSummary(ctx, w, task); });
        w.Element("div", {{"class", "flex shrink-0 items-center gap-1"}}, [&] {
          writeTaskStatus(ctx, w, task);
          if (!operate) return;
          writeRedeployWith(w, scope.Paths.Task(cert.ID, task.ID, "/redeploy"), "", scope.Texts.Redeploy, user, &scope);
          if (!task.Editable()) return;
          writeIconLinkWith(w, scope.Paths.Task(cert.ID, task.ID, "/edit"), scope.Texts.TaskEdit, "pencil", true, &scope,
                            piece::TaskEditIcon);
        });
      });
    }
  });
}

// In a table (a scope given, no back) the form's content is a repeated piece.
void writeRedeployWith(html::Writer& w, std::string_view action, std::string_view back, std::string_view label,
                       const User& user, rowScope* scope) {
  auto content = [&] {
    writeCSRF(w, user);
    if (!back.empty()) w.Void("input", {{"type", "hidden"}, {"name", "back"}, {"value", back}});
    w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost btn-icon"}, {"title", label}, {"aria-label", label}},
              [&] { WriteIcon(w, "refresh", "h-4 w-4"); });
  };
  w.Element("form", {{"method", "post"}, {"action", action}}, [&] {
    if (scope == nullptr || !back.empty()) return content();
    scope->Write(w, piece::RedeployForm, content);
  });
}

}  // namespace

void writeBackLink(html::Writer& w, const std::string& href, std::string_view text) {
  w.Element("a", {{"href", href}, {"class", "text-sm text-slate-400 hover:text-slate-200"}}, [&] {
    w.Text("\u2190 ");
    w.Text(text);
  });
}

void writeCSRF(html::Writer& w, const User& user) {
  w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
}

void writeIconLink(html::Writer& w, const std::string& href, const std::string& label, std::string_view icon,
                   bool full_page) {
  writeIconLinkWith(w, href, label, icon, full_page);
}

void writeHostName(html::Writer& w, std::string_view name) {
  if (w.Stopped()) return;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot + 1;
    w.Text(name.substr(start, end - start));
    w.Void("wbr");
    if (dot == std::string_view::npos || end == name.size()) return;
    start = end;
  }
}

html::Component hostName(std::string name) {
  return [name = std::move(name)](html::Writer& w) { writeHostName(w, name); };
}

void writeErrorPopover(const base::Context& ctx, html::Writer& w, std::string_view text) {
  if (w.Stopped()) return;
  std::string label = T(ctx, "certs.error_show");
  w.Element("details", {{"class", "user-menu err-pop"}}, [&] {
    w.Element("summary", {{"class", "err-pop-btn"}, {"title", label}, {"aria-label", label}},
              [&] { WriteIcon(w, "alert", "h-[18px] w-[18px]"); });
    w.Element("div", {{"class", "err-pop-panel"}, {"role", "alert"}}, text);
  });
}

html::Component errorPopover(const base::Context& ctx, std::string text) {
  return [ctx, text = std::move(text)](html::Writer& w) { writeErrorPopover(ctx, w, text); };
}

void writeCertTable(const base::Context& ctx, const base::Clock& clock, html::Writer& w, std::span<const CertRow> rows,
                    bool actions, const User& user) {
  if (w.Stopped()) return;
  std::string_view table_class = actions ? "stack-table w-full min-w-[47.5rem] table-fixed text-left text-sm"
                                         : "stack-table w-full min-w-[38rem] table-fixed text-left text-sm";
  w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
    w.Element("table", {{"class", table_class}}, [&] {
      writeColumns(w, actions);
      writeHead(ctx, w, actions);
      w.Element("tbody", [&] {
        rowScope scope(ctx);
        for (const CertRow& row : rows) {
          if (w.Stopped()) return;
          w.Element("tr", [&] {
            writeDomainCell(ctx, w, row, scope);
            writeStatusCell(ctx, w, row, scope);
            writeAgentsCell(ctx, w, row, scope);
            writeChallengeCell(w, row, scope);
            writeExpiryCell(ctx, clock, w, row, scope);
            if (actions) writeActionsCell(w, row, user, scope);
          });
          if (row.Tasks.empty()) continue;
          w.Element("tr", {{"hidden", true}}, [&] {
            w.Element("td", {{"colspan", tableSpan(actions)}, {"class", "px-3 pb-3"}},
                      [&] { writeCertTasksWith(ctx, w, row, user, scope); });
          });
        }
      });
    });
  });
}

html::Component certTable(const base::Context& ctx, const base::Clock& clock, std::vector<CertRow> rows, bool actions,
                          User user) {
  return [ctx, clock = &clock, rows = std::move(rows), actions, user = std::move(user)](html::Writer& w) {
    writeCertTable(ctx, *clock, w, rows, actions, user);
  };
}

void writeCertTasks(const base::Context& ctx, html::Writer& w, const CertRow& cert, const User& user) {
  rowScope scope(ctx);
  writeCertTasksWith(ctx, w, cert, user, scope);
}

html::Component certTasks(const base::Context& ctx, CertRow cert, User user) {
  return [ctx, cert = std::move(cert), user = std::move(user)](html::Writer& w) { writeCertTasks(ctx, w, cert, user); };
}

void writeTaskSummary(const base::Context& ctx, html::Writer& w, const TaskRow& task) {
  if (w.Stopped()) return;
  w.Element("div", {{"class", "flex min-w-0 items-center gap-2"}}, [&] {
    w.Element("span", {{"class", "logo-chip"}},
              [&] { w.Void("img", {{"src", logoPath(task.Logo)}, {"alt", ""}, {"class", "h-5 w-5"}}); });
    w.Element("div", {{"class", "min-w-0"}}, [&] {
      w.Element("div", {{"class", "text-sm text-slate-200"}}, deployText(ctx, task.Type, "", "label", task.Label));
      if (task.Agent.empty()) return;
      w.Element("div", {{"class", "truncate text-xs text-slate-400"}}, T(ctx, "detail.via", task.Agent));
    });
  });
}

html::Component taskSummary(const base::Context& ctx, TaskRow task) {
  return [ctx, task = std::move(task)](html::Writer& w) { writeTaskSummary(ctx, w, task); };
}

void writeTaskStatus(const base::Context& ctx, html::Writer& w, const TaskRow& task) {
  if (w.Stopped()) return;
  w.Element("span",
            {{"class", "badge badge-wrap text-xs " + std::string(task.DeployStatusClass())},
             {"title", task.DeployErrorIn(ctx)}},
            task.DeployShortIn(ctx));
}

html::Component taskStatus(const base::Context& ctx, TaskRow task) {
  return [ctx, task = std::move(task)](html::Writer& w) { writeTaskStatus(ctx, w, task); };
}

void writeRedeployButton(const base::Context& ctx, html::Writer& w, std::string_view cert_id, std::string_view task_id,
                         std::string_view back, const User& user) {
  if (w.Stopped()) return;
  writeRedeployWith(w, certPath(cert_id) + "/tasks/" + std::string(task_id) + "/redeploy", back,
                    T(ctx, "detail.redeploy"), user);
}

html::Component redeployButton(const base::Context& ctx, std::string cert_id, std::string task_id, std::string back,
                               User user) {
  return [ctx, cert_id = std::move(cert_id), task_id = std::move(task_id), back = std::move(back),
          user = std::move(user)](html::Writer& w) { writeRedeployButton(ctx, w, cert_id, task_id, back, user); };
}

namespace {

void writeListHead(const base::Context& ctx, html::Writer& w, const User& user) {
  w.Element("div", {{"class", "page-head mb-6 flex items-start justify-between gap-4"}}, [&] {
    w.Element("div", [&] {
      w.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "certs.title"));
      w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "certs.subtitle"));
    });
    w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
      w.Element("a", {{"href", "/certificates/found"}, {"class", "btn btn-ghost"}}, [&] {
        WriteIcon(w, "search", "h-4 w-4");
        w.Text(T(ctx, "found.open"));
        w.Element("span", {{"hx-get", "/certificates/found/badge"}, {"hx-trigger", "load"}, {"hx-swap", "outerHTML"}});
      });
      if (!user.CanOperate()) return;
      w.Element("a", {{"href", "/projects/new"}, {"class", "btn btn-ghost"}}, [&] {
        WriteIcon(w, "folder", "h-4 w-4");
        w.Text(T(ctx, "projects.new"));
      });
      w.Element("a", {{"href", "/certificates/new"}, {"hx-boost", "false"}, {"class", "btn btn-primary"}},
                T(ctx, "certs.wizard"));
    });
  });
}

void writeQuickForm(const base::Context& ctx, html::Writer& w, const User& user, bool open,
                    const std::vector<ProjectOption>& projects, const std::vector<CredOption>& creds,
                    const std::vector<DNSProviderOption>& providers, const std::vector<HTTPAgentOption>& agents) {
  w.Element("details", {{"class", "quick-new card mb-6 p-5"}, {"open", open}}, [&] {
    w.Element("summary", {{"class", "flex cursor-pointer items-center gap-2 font-semibold"}}, [&] {
      WriteIcon(w, "plus", "h-4 w-4 text-accent");
      w.Text(T(ctx, "certs.new"));
      w.Element("span", {{"class", "text-xs font-normal text-slate-400"}}, "\u2013 " + T(ctx, "certs.quick_hint"));
    });
    w.Element("div", {{"class", "mt-4 mb-4 flex flex-wrap items-center gap-3 text-sm text-slate-400"}}, [&] {
      w.Element("span", {}, T(ctx, "certs.import_hint"));
      w.Element("a",
                {{"href", "/certificates/import"},
                 {"hx-boost", "false"},
                 {"class", "btn btn-ghost"},
                 {"title", T(ctx, "import.button_hint")}},
                [&] {
                  WriteIcon(w, "upload", "h-4 w-4");
                  w.Text(T(ctx, "import.button"));
                });
    });
    createForm(ctx, CertFormValues{}, user, projects, providers, creds, agents)(w);
  });
}

}  // namespace

html::Component CertificatesPage(const base::Context& ctx, const base::Clock& clock, User user,
                                 CertificatesPageData data) {
  return [ctx, clock = &clock, user = std::move(user), data = std::move(data)](html::Writer& w) {
    const auto& [groups, projects, creds, providers, agents] = data;
    bool grouped = !projects.empty() || groups.size() > 1;
    Layout(ctx, NavSection::Domains, "Domains", user, [&](html::Writer& out) {
      writeListHead(ctx, out, user);
      if (user.CanOperate()) writeQuickForm(ctx, out, user, domainCount(groups) == 0, projects, creds, providers, agents);
      out.Element("div", {{"class", "flex flex-col gap-6"}}, [&] {
        for (const ProjectGroup& group : groups) {
          if (!group.CAs.empty()) {
            writeCAGroupCard(ctx, *clock, out, user, group);
          } else {
            writeProjectCard(ctx, *clock, out, user, group, grouped);
          }
        }
      });
    })(w);
    w.NameFailure("certificates");
  };
}

html::Component CertificateEditPage(const base::Context& ctx, CertFormValues values, User user,
                                    std::vector<ProjectOption> projects, std::vector<CredOption> creds,
                                    std::vector<DNSProviderOption> providers, std::vector<HTTPAgentOption> agents) {
  return [ctx, values = std::move(values), user = std::move(user), projects = std::move(projects),
          creds = std::move(creds), providers = std::move(providers), agents = std::move(agents)](html::Writer& w) {
    Layout(ctx, NavSection::Domains, "Edit certificate", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        writeBackLink(out, "/certificates/" + values.ID, values.Title);
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}}, T(ctx, "edit.title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "edit.subtitle"));
      });
      out.Element("div", {{"class", "card p-6"}},
                  [&] { createForm(ctx, values, user, projects, providers, creds, agents)(out); });
    })(w);
    w.NameFailure("certificates");
  };
}

}  // namespace quorvane::web::views
