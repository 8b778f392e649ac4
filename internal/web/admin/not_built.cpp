// The update routes and the problem reports: registered behind their real
// middleware, answering 501 until each is built; building one moves it out
// of this file.

#include "web/admin/admin.h"
#include "web/core/core.h"

namespace quorvane::web {

void Admin::handleUpdateStatus(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleUpdateCheck(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleUpdateApply(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleNextMajorDismiss(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleProblemReport(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }

}  // namespace quorvane::web
