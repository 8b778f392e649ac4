// Handlers of the certificate management, agent management, administration
// and sign-in subsystems, registered by the route table behind their real
// middleware, answering 501 until each is built; building one moves it out
// of this file.

#include "httpd/response.h"
#include "web/core/core.h"

namespace quorvane::web {

namespace {

void NotBuiltYet(httpd::Response& w) { httpd::TextError(w, "501 not implemented", 501); }

}  // namespace

void Server::handleImportCACertsPage(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleRevokeForm(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleRevokeSupersededForm(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleCRLSign(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleProblemReport(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleImportCACerts(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleSaveCRL(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleCheckCRL(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleAuditPage(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleImportCAPage(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleConfigPage(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleConfigSave(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleConfigTestProxy(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleConfigRestart(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleConfigBack(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleUpdateStatus(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleUpdateCheck(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleUpdateApply(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleNextMajorDismiss(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleImportCA(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }
void Server::handleRevokeCertificate(httpd::Request&, httpd::Response& w) { NotBuiltYet(w); }

}  // namespace quorvane::web
