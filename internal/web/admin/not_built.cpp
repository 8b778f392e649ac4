// The configuration editor and the audit log: registered behind their real
// middleware, answering 501 until each is built; building one moves it out
// of this file.

#include "web/admin/admin.h"
#include "web/core/core.h"

namespace quorvane::web {

void Admin::handleConfigPage(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleConfigSave(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleConfigTestProxy(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleConfigRestart(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleConfigBack(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Admin::handleAuditPage(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }

}  // namespace quorvane::web
