// The update section of the settings dialog: the panel's status, the feed
// check and the install on demand with the poll that follows it, and the
// dismissal of the next-major banner.

#include <cstdint>
#include <optional>
#include <string>

#include "base/strings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "selfupdate/updates.h"
#include "store/settings_repo.h"
#include "version/version.h"
#include "web/admin/update_panel.h"
#include "web/core/http.h"
#include "web/views/settings.h"
#include "web/views/update.h"

namespace quorvane::web {

void UpdatePanel::renderUpdatePanel(httpd::Response& w, httpd::Request& r, const views::UpdateStatus& status) {
  renderPage(w, r, [&](const base::Context& ctx, html::Writer& out) { views::UpdatePanel(ctx, status)(out); });
}

void UpdatePanel::handleUpdateStatus(httpd::Request& r, httpd::Response& w) {
  views::UpdateStatus status = updateStatus();
  std::string_view expect = r.Query().Get("expect");
  status.Done = !expect.empty() && expect == deps_.version;
  renderUpdatePanel(w, r, status);
}

void UpdatePanel::handleUpdateCheck(httpd::Request& r, httpd::Response& w) {
  // The manager keeps the check's outcome in its status, which the panel shows.
  if (deps_.updates != nullptr) (void)deps_.updates->Check(r.Context());
  renderUpdatePanel(w, r, updateStatus());
}

void UpdatePanel::handleUpdateApply(httpd::Request& r, httpd::Response& w) {
  if (deps_.updates != nullptr) {
    bool waiting = !deps_.updates->Status().Installed.empty();
    selfupdate::Outcome out = deps_.updates->Install(r.Context());
    if (!out.Err && !out.Status.Installed.empty() && !waiting) {
      recordAudit(r.Context(), "self_update", "quorvane-server",
                  version::Display(deps_.version) + " -> " + version::Display(out.Status.Installed));
    }
  }
  renderUpdatePanel(w, r, updateStatus());
}

void UpdatePanel::handleNextMajorDismiss(httpd::Request& r, httpd::Response& w) {
  std::optional<std::int64_t> major = base::ParseInt(r.FormValue("major"));
  if (!major || *major <= 0) {
    uiError(w, r, 400, "err.invalid_major");
    return;
  }
  if (deps_.settings == nullptr) {
    uiError(w, r, 500, "err.settings_unavailable");
    return;
  }
  {
    // Compare and write as one step: two dismissals at once leave the higher.
    base::MutexLock lock(dismissMu_);
    if (dismissedMajor(r.Context()) < *major) {
      if (auto saved = deps_.settings->Set(r.Context(), store::kSettingUpdateDismissedMajor, std::to_string(*major));
          !saved) {
        deps_.logger->Error("save dismissed major version", {{"error", saved.error()}});
        uiError(w, r, 500, "err.internal");
        return;
      }
    }
  }
  httpd::Redirect(r, w, localReturnPath(r), 303);
}

}  // namespace quorvane::web
