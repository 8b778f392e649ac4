#pragma once

// The update section of the settings dialog: the panel's status, the feed
// check and the install on demand, and the dismissal of the next-major
// banner.

#include "base/mutex.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane::web::views {
struct UpdateStatus;
}

namespace quorvane::web {

// Thread-safe.
class UpdatePanel final : public core::Wing {
 public:
  explicit UpdatePanel(core::Deps& deps) : core::Wing(deps) {}

  // The panel's fragment for the poll, a feed check, an install.
  void handleUpdateStatus(httpd::Request& r, httpd::Response& w);
  void handleUpdateCheck(httpd::Request& r, httpd::Response& w);
  void handleUpdateApply(httpd::Request& r, httpd::Response& w);
  // Raises the dismissed major to the posted "major"; never lowers it.
  void handleNextMajorDismiss(httpd::Request& r, httpd::Response& w);

 private:
  // The panel fragment in the request's language; status 200.
  void renderUpdatePanel(httpd::Response& w, httpd::Request& r, const views::UpdateStatus& status);

  // Serialises dismissals, so the stored major only rises.
  base::Mutex dismissMu_;
};

}  // namespace quorvane::web
