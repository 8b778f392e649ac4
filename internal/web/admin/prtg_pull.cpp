// The public address that PRTG's "HTTP Data Advanced" sensor polls.

#include "httpd/response.h"
#include "notify/dispatcher.h"
#include "web/admin/notification_pages.h"
#include "web/core/http.h"

namespace quorvane::web {

// Every miss (a key of the wrong form, an unknown, disabled or push channel)
// gets the web port's own not-found answer, so nothing tells which keys exist.
void NotificationPages::handlePRTGPull(httpd::Request& r, httpd::Response& w) {
  auto miss = [&] { notFound_ ? notFound_(r, w) : httpd::NotFound(w); };
  if (notifier_ == nullptr) return miss();
  auto [body, found] = notifier_->PullStatus(r.Context(), r.PathValue("key"));
  if (!found) return miss();
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(body);
}

}  // namespace quorvane::web
