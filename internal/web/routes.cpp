#include <fmt/format.h>

#include "httpd/router.h"
#include "web/core/core.h"

namespace quorvane::web {

// Request order is always pageHeaders, bodyLimit, then requireAuth, then requireRole.
const std::array<UIRoute, 107> RouteTable::kUI = {{
    {"GET /static/", Group::Open, &Server::serveStatic},
    {"GET /logo/{code}", Group::Open, &Server::handleLogo},
    {"GET /login", Group::Open, &Server::handleLoginPage},
    {"GET /setup", Group::Open, &Server::handleSetupPage},
    {"GET /lang/{code}", Group::Open, &Server::handleSetLang},
    {"POST /login", Group::SignIn, &Server::handleLogin},
    {"POST /setup", Group::SignIn, &Server::handleSetup},
    {"POST /logout", Group::Viewer, &Server::handleLogout},
    {"GET /account/password", Group::Viewer, &Server::handlePasswordPage},
    {"POST /account/password", Group::Viewer, &Server::handlePasswordChange},
    {"GET /{$}", Group::Viewer, &Server::handleDashboard},
    {"GET /events", Group::Viewer, &Server::handleEvents},
    {"GET /certificates", Group::Viewer, &Server::handleCertificatesPage},
    {"GET /certificates/new", Group::Viewer, &Server::handleWizardPage},
    {"GET /certificates/found", Group::Viewer, &Server::handleFoundCertificates},
    {"GET /certificates/found/badge", Group::Viewer, &Server::handleFoundBadge},
    {"GET /certificates/{id}", Group::Viewer, &Server::handleCertificateDetail},
    {"GET /credentials", Group::Viewer, &Server::handleCredentialsPage},
    {"GET /agents", Group::Viewer, &Server::handleAgentsPage},
    {"GET /agents/{id}", Group::Viewer, &Server::handleAgentDetail},
    {"GET /ca", Group::Viewer, &Server::handleLocalCAPage},
    {"GET /ca/{id}", Group::Viewer, &Server::handleLocalCADetail},
    {"GET /ca/{id}/download/{format}", Group::Viewer, &Server::handleCADownload},
    {"POST /certificates", Group::Operator, &Server::handleCreateCertificateForm},
    {"GET /certificates/import", Group::Operator, &Server::handleImportPage},
    {"GET /certificates/{id}/import", Group::Operator, &Server::handleReplacePage},
    {"GET /ca/certificates/import", Group::Operator, &Server::handleImportCACertsPage},
    {"GET /ca/{id}/issue", Group::Operator, &Server::handleIssueForm},
    {"POST /ca/{id}/issue", Group::Operator, &Server::handleIssue},
    {"POST /check-now", Group::Operator, &Server::handleCheckNow},
    {"POST /certificates/found/ranges", Group::Operator, &Server::handleScanRanges},
    {"POST /certificates/found/scan", Group::Operator, &Server::handleScanNow},
    {"GET /certificates/{id}/edit", Group::Operator, &Server::handleEditCertificatePage},
    {"POST /certificates/{id}/edit", Group::Operator, &Server::handleEditCertificateForm},
    {"POST /certificates/{id}/renew", Group::Operator, &Server::handleRenewForm},
    {"POST /certificates/{id}/delete", Group::Operator, &Server::handleDeleteForm},
    {"POST /certificates/{id}/revoke", Group::Operator, &Server::handleRevokeForm},
    {"POST /certificates/{id}/revoke-superseded", Group::Operator, &Server::handleRevokeSupersededForm},
    {"POST /ca/{id}/crl/sign", Group::Operator, &Server::handleCRLSign},
    {"GET /certificates/{id}/tasks/new", Group::Operator, &Server::handleDeployPickerPage},
    {"POST /certificates/{id}/tasks", Group::Operator, &Server::handleAddTaskForm},
    {"POST /certificates/{id}/tasks/{taskID}/delete", Group::Operator, &Server::handleDeleteTaskForm},
    {"GET /certificates/{id}/tasks/{taskID}/edit", Group::Operator, &Server::handleEditTaskPage},
    {"POST /certificates/{id}/tasks/{taskID}", Group::Operator, &Server::handleUpdateTaskForm},
    {"POST /certificates/{id}/tasks/{taskID}/redeploy", Group::Operator, &Server::handleRedeployTask},
    {"POST /certificates/{id}/tasks/{taskID}/problem-report", Group::Operator, &Server::handleProblemReport},
    {"POST /agents/{id}/scan", Group::Operator, &Server::handleScanAgentForm},
    {"POST /agents/{id}/apps/setup", Group::Operator, &Server::handleBulkSetup},
    {"POST /agents/{id}/apps/ignore", Group::Operator, &Server::handleIgnoreApp},
    {"GET /projects/new", Group::Operator, &Server::handleProjectPage},
    {"GET /projects/{id}/edit", Group::Operator, &Server::handleProjectPage},
    {"POST /projects", Group::Operator, &Server::handleSaveProject},
    {"POST /projects/{id}", Group::Operator, &Server::handleSaveProject},
    {"POST /projects/{id}/delete", Group::Operator, &Server::handleDeleteProject},
    {"GET /agents/{id}/deployments/new", Group::Operator, &Server::handleAgentDeploy},
    {"POST /certificates/import", Group::OperatorUpload, &Server::handleImportForm},
    {"POST /certificates/{id}/import", Group::OperatorUpload, &Server::handleReplaceForm},
    {"POST /ca/certificates/import", Group::OperatorUpload, &Server::handleImportCACerts},
    {"POST /credentials", Group::Admin, &Server::handleCreateCredentialForm},
    {"POST /credentials/{id}/delete", Group::Admin, &Server::handleDeleteCredentialForm},
    {"POST /credentials/{id}", Group::Admin, &Server::handleUpdateCredentialForm},
    {"POST /settings/https/use", Group::Admin, &Server::handleHTTPSUse},
    {"POST /settings/dns", Group::Admin, &Server::handleSaveDNS},
    {"POST /settings/dns/test", Group::Admin, &Server::handleTestDNS},
    {"POST /settings/crl", Group::Admin, &Server::handleSaveCRL},
    {"POST /settings/crl/check", Group::Admin, &Server::handleCheckCRL},
    {"GET /agents/setup/{platform}", Group::Admin, &Server::handleSetupDownload},
    {"POST /agents/install", Group::Admin, &Server::handleAgentInstall},
    {"POST /agents/install/{id}/hostkey", Group::Admin, &Server::handleAgentInstallHostKey},
    {"POST /agents/{id}/name", Group::Admin, &Server::handleRenameAgentForm},
    {"POST /agents/{id}/restart", Group::Admin, &Server::handleRestartAgentForm},
    {"POST /agents/{id}/update", Group::Admin, &Server::handleUpdateAgentForm},
    {"POST /agents/{id}/delete", Group::Admin, &Server::handleDeleteAgentForm},
    {"POST /agents/{id}/uninstall", Group::Admin, &Server::handleRemoveAgentForm},
    {"POST /agents/{id}/uninstall/cancel", Group::Admin, &Server::handleCancelRemoveForm},
    {"GET /notifications", Group::Admin, &Server::handleNotificationsPage},
    {"POST /notifications/channels", Group::Admin, &Server::handleSaveChannelForm},
    {"POST /notifications/channels/{id}", Group::Admin, &Server::handleSaveChannelForm},
    {"POST /notifications/channels/{id}/delete", Group::Admin, &Server::handleDeleteChannelForm},
    {"POST /notifications/test", Group::Admin, &Server::handleTestTarget},
    {"POST /notifications/telegram/chats", Group::Admin, &Server::handleTelegramChats},
    {"GET /audit", Group::Admin, &Server::handleAuditPage},
    {"GET /ca/new", Group::Admin, &Server::handleRootForm},
    {"GET /ca/import", Group::Admin, &Server::handleImportCAPage},
    {"POST /ca", Group::Admin, &Server::handleCreateRoot},
    {"GET /ca/{id}/intermediate", Group::Admin, &Server::handleIntermediateForm},
    {"POST /ca/{id}/intermediate", Group::Admin, &Server::handleCreateIntermediate},
    {"POST /ca/{id}/delete", Group::Admin, &Server::handleDeleteCA},
    {"GET /settings", Group::Admin, &Server::handleSettingsPage},
    {"GET /settings/ldap", Group::Admin, &Server::handleLDAPSettingsPage},
    {"GET /settings/config", Group::Admin, &Server::handleConfigPage},
    {"POST /settings/config", Group::Admin, &Server::handleConfigSave},
    {"POST /settings/config/test-proxy", Group::Admin, &Server::handleConfigTestProxy},
    {"POST /settings/config/restart", Group::Admin, &Server::handleConfigRestart},
    {"GET /settings/config/back", Group::Admin, &Server::handleConfigBack},
    {"POST /settings/ldap/test", Group::Admin, &Server::handleLDAPTest},
    {"POST /settings/ldap", Group::Admin, &Server::handleLDAPSave},
    {"POST /settings/ldap/groups", Group::Admin, &Server::handleLDAPGroups},
    {"POST /settings/ldap/check", Group::Admin, &Server::handleLDAPCheck},
    {"GET /settings/update/status", Group::Admin, &Server::handleUpdateStatus},
    {"POST /settings/update/check", Group::Admin, &Server::handleUpdateCheck},
    {"POST /settings/update/apply", Group::Admin, &Server::handleUpdateApply},
    {"POST /settings/update/dismiss", Group::Admin, &Server::handleNextMajorDismiss},
    {"POST /settings/2fa/setup", Group::Admin, &Server::handleTwoFactorSetup},
    {"POST /settings/2fa/enable", Group::Admin, &Server::handleTwoFactorEnable},
    {"POST /settings/2fa/disable", Group::Admin, &Server::handleTwoFactorDisable},
    {"POST /ca/import", Group::AdminUpload, &Server::handleImportCA},
}};

const std::array<APIRoute, 12> RouteTable::kManagement = {{
    {"POST /api/v1/certificates", &Server::handleCreateCertificate},
    {"GET /api/v1/certificates", &Server::handleListCertificates},
    {"GET /api/v1/certificates/{id}", &Server::handleGetCertificate},
    {"DELETE /api/v1/certificates/{id}", &Server::handleDeleteCertificate},
    {"POST /api/v1/certificates/{id}/renew", &Server::handleRenewCertificate},
    {"POST /api/v1/certificates/{id}/revoke", &Server::handleRevokeCertificate},
    {"PUT /api/v1/certificates/{id}/project", &Server::handleSetCertificateProject},
    {"GET /api/v1/projects", &Server::handleListProjects},
    {"POST /api/v1/projects", &Server::handleCreateProject},
    {"GET /api/v1/projects/{id}", &Server::handleGetProject},
    {"PUT /api/v1/projects/{id}", &Server::handleUpdateProject},
    {"DELETE /api/v1/projects/{id}", &Server::handleDeleteProjectAPI},
}};

std::string_view RouteTable::MinRole(web::Group g) {
  switch (g) {
    case Group::Operator:
    case Group::OperatorUpload:
      return "operator";
    case Group::Admin:
    case Group::AdminUpload:
      return "admin";
    case Group::Viewer:
    case Group::Open:
    case Group::SignIn:
      break;
  }
  return "";
}

httpd::Handler RouteTable::Wrap(Server& s, web::Group g, httpd::Handler h) {
  switch (g) {
    case Group::Open:
      return pageHeaders(PageCache::Default, std::move(h));
    case Group::SignIn:
      return pageHeaders(PageCache::Default,
                         bodyLimit(kSignInBodyCap, {.limited = true, .multipart = false}, std::move(h)));
    case Group::Viewer:
      return pageHeaders(PageCache::NoStore, s.requireAuth(std::move(h)));
    case Group::Operator:
    case Group::Admin:
      return pageHeaders(PageCache::NoStore, s.requireAuth(s.requireRole(std::string(MinRole(g)), std::move(h))));
    case Group::OperatorUpload:
    case Group::AdminUpload:
      return pageHeaders(PageCache::NoStore,
                         bodyLimit(kUploadBodyCap, {.limited = true, .multipart = true},
                                   s.requireAuth(s.requireRole(std::string(MinRole(g)), std::move(h)))));
  }
  return h;
}

namespace {

httpd::Handler BindHandler(Server& s, HandlerMember m) {
  return [&s, m](httpd::Request& r, httpd::Response& w) { (s.*m)(r, w); };
}

}  // namespace

void Server::PublicRoutes(httpd::Router& router) {
  router.Handle("GET /api/info", BindHandler(*this, &Server::handleInfo));
  router.Handle("GET /prtg/{key}", BindHandler(*this, &Server::handlePRTGPull));
  // Every method: a path under /api/ that no API route takes gets JSON, not 405.
  router.Handle("/api/", BindHandler(*this, &Server::handleAPINotFound));
}

void Server::handleAPINotFound(httpd::Request& r, httpd::Response& w) {
  apiError(w, 404, "not_found", fmt::format("no such API endpoint: {} {}", r.Method(), r.Path()));
}

void Server::UIRoutes(httpd::Router& router) {
  for (const auto& route : RouteTable::kUI) {
    router.Handle(route.Pattern, RouteTable::Wrap(*this, route.Group, BindHandler(*this, route.Handler)));
  }
}

void Server::managementRoutes(const RegisterFunc& reg) {
  for (const auto& route : RouteTable::kManagement) {
    reg(route.Pattern, "token", requireToken(BindHandler(*this, route.Handler)));
  }
}

RegisterFunc onMux(httpd::Router& router) {
  return [&router](std::string_view pattern, std::string_view, httpd::Handler handler) {
    router.Handle(pattern, std::move(handler));
  };
}

std::vector<Route> APIRoutes() {
  // A server that NewServer never saw: its handlers are built, never called.
  Server s;
  std::vector<Route> out{{.Pattern = "GET /api/info", .Access = "public"},
                         {.Pattern = "GET /prtg/{key}", .Access = "public"}};
  RegisterFunc collect = [&out](std::string_view pattern, std::string_view access, httpd::Handler) {
    out.push_back({.Pattern = std::string(pattern), .Access = std::string(access)});
  };
  s.managementRoutes(collect);
  s.agentRoutes(collect);
  return out;
}

}  // namespace quorvane::web
