#include <fmt/format.h>

#include "httpd/router.h"
#include "web/agents/agentapps.h"
#include "web/agents/agentinstall.h"
#include "web/agents/agentpages.h"
#include "web/agents/foundpages.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"
#include "web/certs/dashboard.h"
#include "web/certs/deploy_tasks.h"
#include "web/certs/projects.h"
#include "web/admin/admin.h"
#include "web/admin/audit_log.h"
#include "web/admin/notification_pages.h"
#include "web/admin/update_panel.h"
#include "web/agentapi/agentapi.h"
#include "web/ca/ca.h"
#include "web/core/core.h"
#include "web/server.h"
#include "web/signin/signin.h"

namespace quorvane::web {

template <>
SignIn& areaOf<SignIn>(Server& s) {
  return s.signIn();
}

template <>
CertPages& areaOf<CertPages>(Server& s) {
  return s.certPages();
}

template <>
Dashboard& areaOf<Dashboard>(Server& s) {
  return s.dashboard();
}

template <>
Credentials& areaOf<Credentials>(Server& s) {
  return s.credentials();
}

template <>
Projects& areaOf<Projects>(Server& s) {
  return s.projects();
}

template <>
DeployTasks& areaOf<DeployTasks>(Server& s) {
  return s.deployTasks();
}

template <>
AgentPages& areaOf<AgentPages>(Server& s) {
  return s.agentPages();
}

template <>
FoundPages& areaOf<FoundPages>(Server& s) {
  return s.foundPages();
}

template <>
AgentApps& areaOf<AgentApps>(Server& s) {
  return s.agentApps();
}

template <>
AgentInstall& areaOf<AgentInstall>(Server& s) {
  return s.agentInstall();
}

template <>
Admin& areaOf<Admin>(Server& s) {
  return s.admin();
}

template <>
NotificationPages& areaOf<NotificationPages>(Server& s) {
  return s.notifications();
}

template <>
AuditLog& areaOf<AuditLog>(Server& s) {
  return s.auditLog();
}

template <>
UpdatePanel& areaOf<UpdatePanel>(Server& s) {
  return s.updatePanel();
}

template <>
AgentAPI& areaOf<AgentAPI>(Server& s) {
  return s.agentAPI();
}

template <>
CA& areaOf<CA>(Server& s) {
  return s.localCAPages();
}

// Request order is always pageHeaders, bodyLimit, then requireAuth, then requireRole.
const std::array<UIRoute, 108> RouteTable::kUI = {{
    {"GET /static/", Group::Open, on<&Server::serveStatic>},
    {"GET /logo/{code}", Group::Open, on<&CertPages::handleLogo>},
    {"GET /login", Group::Open, on<&SignIn::handleLoginPage>},
    {"GET /setup", Group::Open, on<&SignIn::handleSetupPage>},
    {"GET /lang/{code}", Group::Open, on<&Server::handleSetLang>},
    {"POST /login", Group::SignIn, on<&SignIn::handleLogin>},
    {"POST /setup", Group::SignIn, on<&SignIn::handleSetup>},
    {"POST /logout", Group::Viewer, on<&SignIn::handleLogout>},
    {"GET /account/password", Group::Viewer, on<&SignIn::handlePasswordPage>},
    {"POST /account/password", Group::Viewer, on<&SignIn::handlePasswordChange>},
    {"GET /{$}", Group::Viewer, on<&Dashboard::handleDashboard>},
    {"GET /events", Group::Viewer, on<&Server::handleEvents>},
    {"GET /certificates", Group::Viewer, on<&CertPages::handleCertificatesPage>},
    {"GET /certificates/new", Group::Viewer, on<&CertPages::handleWizardPage>},
    {"GET /certificates/found", Group::Viewer, on<&FoundPages::handleFoundCertificates>},
    {"GET /certificates/found/badge", Group::Viewer, on<&FoundPages::handleFoundBadge>},
    {"GET /certificates/{id}", Group::Viewer, on<&CertPages::handleCertificateDetail>},
    {"GET /credentials", Group::Viewer, on<&Credentials::handleCredentialsPage>},
    {"GET /agents", Group::Viewer, on<&AgentPages::handleAgentsPage>},
    {"GET /agents/{id}", Group::Viewer, on<&AgentPages::handleAgentDetail>},
    {"GET /ca", Group::Viewer, on<&CA::handleLocalCAPage>},
    {"GET /ca/{id}", Group::Viewer, on<&CA::handleLocalCADetail>},
    {"GET /ca/{id}/download/{format}", Group::Viewer, on<&CA::handleCADownload>},
    {"POST /certificates", Group::Operator, on<&CertPages::handleCreateCertificateForm>},
    {"GET /certificates/import", Group::Operator, on<&CertPages::handleImportPage>},
    {"GET /certificates/{id}/import", Group::Operator, on<&CertPages::handleReplacePage>},
    {"GET /ca/certificates/import", Group::Operator, on<&CA::handleImportCACertsPage>},
    {"GET /ca/{id}/issue", Group::Operator, on<&CA::handleIssueForm>},
    {"POST /ca/{id}/issue", Group::Operator, on<&CA::handleIssue>},
    {"POST /check-now", Group::Operator, on<&Server::handleCheckNow>},
    {"POST /certificates/found/ranges", Group::Operator, on<&FoundPages::handleScanRanges>},
    {"POST /certificates/found/scan", Group::Operator, on<&FoundPages::handleScanNow>},
    {"GET /certificates/{id}/edit", Group::Operator, on<&CertPages::handleEditCertificatePage>},
    {"POST /certificates/{id}/edit", Group::Operator, on<&CertPages::handleEditCertificateForm>},
    {"POST /certificates/{id}/renew", Group::Operator, on<&CertPages::handleRenewForm>},
    {"POST /certificates/{id}/delete", Group::Operator, on<&CertPages::handleDeleteForm>},
    {"POST /certificates/{id}/revoke", Group::Operator, on<&CA::handleRevokeForm>},
    {"POST /certificates/{id}/revoke-superseded", Group::Operator, on<&CA::handleRevokeSupersededForm>},
    {"POST /ca/{id}/crl/sign", Group::Operator, on<&CA::handleCRLSign>},
    {"GET /certificates/{id}/tasks/new", Group::Operator, on<&DeployTasks::handleDeployPickerPage>},
    {"POST /certificates/{id}/tasks", Group::Operator, on<&DeployTasks::handleAddTaskForm>},
    {"POST /certificates/{id}/tasks/{taskID}/delete", Group::Operator, on<&DeployTasks::handleDeleteTaskForm>},
    {"GET /certificates/{id}/tasks/{taskID}/edit", Group::Operator, on<&DeployTasks::handleEditTaskPage>},
    {"POST /certificates/{id}/tasks/{taskID}", Group::Operator, on<&DeployTasks::handleUpdateTaskForm>},
    {"POST /certificates/{id}/tasks/{taskID}/redeploy", Group::Operator, on<&DeployTasks::handleRedeployTask>},
    {"POST /certificates/{id}/tasks/{taskID}/problem-report", Group::Operator, on<&Admin::handleProblemReport>},
    {"POST /agents/{id}/scan", Group::Operator, on<&AgentPages::handleScanAgentForm>},
    {"POST /agents/{id}/apps/setup", Group::Operator, on<&AgentApps::handleBulkSetup>},
    {"POST /agents/{id}/apps/ignore", Group::Operator, on<&AgentApps::handleIgnoreApp>},
    {"GET /projects/new", Group::Operator, on<&Projects::handleProjectPage>},
    {"GET /projects/{id}/edit", Group::Operator, on<&Projects::handleProjectPage>},
    {"POST /projects", Group::Operator, on<&Projects::handleSaveProject>},
    {"POST /projects/{id}", Group::Operator, on<&Projects::handleSaveProject>},
    {"POST /projects/{id}/delete", Group::Operator, on<&Projects::handleDeleteProject>},
    {"GET /agents/{id}/deployments/new", Group::Operator, on<&AgentPages::handleAgentDeploy>},
    {"GET /agents/{id}/certificates/options", Group::Operator, on<&AgentPages::handleAgentCertOptions>},
    {"POST /certificates/import", Group::OperatorUpload, on<&CertPages::handleImportForm>},
    {"POST /certificates/{id}/import", Group::OperatorUpload, on<&CertPages::handleReplaceForm>},
    {"POST /ca/certificates/import", Group::OperatorUpload, on<&CA::handleImportCACerts>},
    {"POST /credentials", Group::Admin, on<&Credentials::handleCreateCredentialForm>},
    {"POST /credentials/{id}/delete", Group::Admin, on<&Credentials::handleDeleteCredentialForm>},
    {"POST /credentials/{id}", Group::Admin, on<&Credentials::handleUpdateCredentialForm>},
    {"POST /settings/https/use", Group::Admin, on<&Admin::handleHTTPSUse>},
    {"POST /settings/dns", Group::Admin, on<&Admin::handleSaveDNS>},
    {"POST /settings/dns/test", Group::Admin, on<&Admin::handleTestDNS>},
    {"POST /settings/crl", Group::Admin, on<&CA::handleSaveCRL>},
    {"POST /settings/crl/check", Group::Admin, on<&CA::handleCheckCRL>},
    {"GET /agents/setup/{platform}", Group::Admin, on<&AgentAPI::handleSetupDownload>},
    {"POST /agents/install", Group::Admin, on<&AgentInstall::handleAgentInstall>},
    {"POST /agents/install/{id}/hostkey", Group::Admin, on<&AgentInstall::handleAgentInstallHostKey>},
    {"POST /agents/{id}/name", Group::Admin, on<&AgentPages::handleRenameAgentForm>},
    {"POST /agents/{id}/restart", Group::Admin, on<&AgentPages::handleRestartAgentForm>},
    {"POST /agents/{id}/update", Group::Admin, on<&AgentPages::handleUpdateAgentForm>},
    {"POST /agents/{id}/delete", Group::Admin, on<&AgentPages::handleDeleteAgentForm>},
    {"POST /agents/{id}/uninstall", Group::Admin, on<&AgentPages::handleRemoveAgentForm>},
    {"POST /agents/{id}/uninstall/cancel", Group::Admin, on<&AgentPages::handleCancelRemoveForm>},
    {"GET /notifications", Group::Admin, on<&NotificationPages::handleNotificationsPage>},
    {"POST /notifications/channels", Group::Admin, on<&NotificationPages::handleSaveChannelForm>},
    {"POST /notifications/channels/{id}", Group::Admin, on<&NotificationPages::handleSaveChannelForm>},
    {"POST /notifications/channels/{id}/delete", Group::Admin, on<&NotificationPages::handleDeleteChannelForm>},
    {"POST /notifications/test", Group::Admin, on<&NotificationPages::handleTestTarget>},
    {"POST /notifications/telegram/chats", Group::Admin, on<&NotificationPages::handleTelegramChats>},
    {"GET /audit", Group::Admin, on<&AuditLog::handleAuditPage>},
    {"GET /ca/new", Group::Admin, on<&CA::handleRootForm>},
    {"GET /ca/import", Group::Admin, on<&CA::handleImportCAPage>},
    {"POST /ca", Group::Admin, on<&CA::handleCreateRoot>},
    {"GET /ca/{id}/intermediate", Group::Admin, on<&CA::handleIntermediateForm>},
    {"POST /ca/{id}/intermediate", Group::Admin, on<&CA::handleCreateIntermediate>},
    {"POST /ca/{id}/delete", Group::Admin, on<&CA::handleDeleteCA>},
    {"GET /settings", Group::Admin, on<&Admin::handleSettingsPage>},
    {"GET /settings/ldap", Group::Admin, on<&Admin::handleLDAPSettingsPage>},
    {"GET /settings/config", Group::Admin, on<&Admin::handleConfigPage>},
    {"POST /settings/config", Group::Admin, on<&Admin::handleConfigSave>},
    {"POST /settings/config/test-proxy", Group::Admin, on<&Admin::handleConfigTestProxy>},
    {"POST /settings/config/restart", Group::Admin, on<&Admin::handleConfigRestart>},
    {"GET /settings/config/back", Group::Admin, on<&Admin::handleConfigBack>},
    {"POST /settings/ldap/test", Group::Admin, on<&Admin::handleLDAPTest>},
    {"POST /settings/ldap", Group::Admin, on<&Admin::handleLDAPSave>},
    {"POST /settings/ldap/groups", Group::Admin, on<&Admin::handleLDAPGroups>},
    {"POST /settings/ldap/check", Group::Admin, on<&Admin::handleLDAPCheck>},
    {"GET /settings/update/status", Group::Admin, on<&UpdatePanel::handleUpdateStatus>},
    {"POST /settings/update/check", Group::Admin, on<&UpdatePanel::handleUpdateCheck>},
    {"POST /settings/update/apply", Group::Admin, on<&UpdatePanel::handleUpdateApply>},
    {"POST /settings/update/dismiss", Group::Admin, on<&UpdatePanel::handleNextMajorDismiss>},
    {"POST /settings/2fa/setup", Group::Admin, on<&Admin::handleTwoFactorSetup>},
    {"POST /settings/2fa/enable", Group::Admin, on<&Admin::handleTwoFactorEnable>},
    {"POST /settings/2fa/disable", Group::Admin, on<&Admin::handleTwoFactorDisable>},
    {"POST /ca/import", Group::AdminUpload, on<&CA::handleImportCA>},
}};

const std::array<APIRoute, 12> RouteTable::kManagement = {{
    {"POST /api/v1/certificates", on<&CertPages::handleCreateCertificate>},
    {"GET /api/v1/certificates", on<&CertPages::handleListCertificates>},
    {"GET /api/v1/certificates/{id}", on<&CertPages::handleGetCertificate>},
    {"DELETE /api/v1/certificates/{id}", on<&CertPages::handleDeleteCertificate>},
    {"POST /api/v1/certificates/{id}/renew", on<&CertPages::handleRenewCertificate>},
    {"POST /api/v1/certificates/{id}/revoke", on<&CA::handleRevokeCertificate>},
    {"PUT /api/v1/certificates/{id}/project", on<&Projects::handleSetCertificateProject>},
    {"GET /api/v1/projects", on<&Projects::handleListProjects>},
    {"POST /api/v1/projects", on<&Projects::handleCreateProject>},
    {"GET /api/v1/projects/{id}", on<&Projects::handleGetProject>},
    {"PUT /api/v1/projects/{id}", on<&Projects::handleUpdateProject>},
    {"DELETE /api/v1/projects/{id}", on<&Projects::handleDeleteProjectAPI>},
}};

const std::array<AgentRoute, 12> RouteTable::kAgent = {{
    {"POST /api/v1/agents/enroll", "enroll", AgentGuard::EnrollToken, on<&AgentAPI::handleAgentEnroll>},
    {"GET /api/v1/agent-setup/{token}", "setup-link", AgentGuard::Transport, on<&AgentAPI::handleSetupLink>},
    {"POST /api/v1/agents/{id}/heartbeat", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentHeartbeat>},
    {"POST /api/v1/agents/{id}/inventory", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentInventory>},
    {"POST /api/v1/agents/{id}/removed", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentRemoved>},
    {"GET /api/v1/agents/{id}/program", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentProgram>},
    {"GET /api/v1/agents/{id}/release", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentRelease>},
    {"GET /api/v1/agents/{id}/tasks", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentTasks>},
    {"POST /api/v1/agents/{id}/tasks/{taskID}/result", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentTaskResult>},
    {"GET /api/v1/agents/{id}/challenges", "agent", AgentGuard::Agent, on<&AgentAPI::handleAgentChallenges>},
    {"POST /api/v1/agents/{id}/challenges/{jobID}/result", "agent", AgentGuard::Agent,
     on<&AgentAPI::handleAgentChallengeResult>},
    {"POST /api/v1/agents/{id}/certificate", "agent", AgentGuard::AgentOrSecret, on<&AgentAPI::handleAgentCertRenew>},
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

httpd::Handler RouteTable::WrapManagement(Server& s, httpd::Handler h) { return s.requireToken(std::move(h)); }

httpd::Handler RouteTable::WrapAgent(Server& s, AgentGuard g, httpd::Handler h) {
  AgentAPI& api = s.agentAPI();
  switch (g) {
    case AgentGuard::Transport:
      return api.secureAgentTransport(std::move(h));
    case AgentGuard::EnrollToken:
      return api.secureAgentTransport(api.requireEnrollToken(std::move(h)));
    case AgentGuard::Agent:
      return api.secureAgentTransport(api.agentAuth(/*secretFallback=*/false, std::move(h)));
    case AgentGuard::AgentOrSecret:
      return api.secureAgentTransport(api.agentAuth(/*secretFallback=*/true, std::move(h)));
  }
  return h;
}

namespace {

httpd::Handler BindHandler(Server& s, RouteHandler h) {
  return [&s, h](httpd::Request& r, httpd::Response& w) { h(s, r, w); };
}

}  // namespace

void Server::PublicRoutes(httpd::Router& router) {
  router.Handle("GET /api/info", BindHandler(*this, on<&Server::handleInfo>));
  router.Handle("GET /prtg/{key}", BindHandler(*this, on<&NotificationPages::handlePRTGPull>));
  // Every method: a path under /api/ that no API route takes gets JSON, not 405.
  router.Handle("/api/", BindHandler(*this, on<&Server::handleAPINotFound>));
}

void Server::handleAPINotFound(httpd::Request& r, httpd::Response& w) {
  apiError(w, 404, "not_found", fmt::format("no such API endpoint: {} {}", r.Method(), r.Path()));
}

void Server::UIRoutes(httpd::Router& router) {
  for (const auto& route : RouteTable::kUI) {
    router.Handle(route.Pattern, RouteTable::Wrap(*this, route.Group, BindHandler(*this, route.Handler)));
  }
  router.SetNotFound(notFound_);
}

void Server::managementRoutes(const RegisterFunc& reg) {
  for (const auto& route : RouteTable::kManagement) {
    reg(route.Pattern, "token", RouteTable::WrapManagement(*this, BindHandler(*this, route.Handler)));
  }
}

void Server::agentRoutes(const RegisterFunc& reg) {
  for (const auto& route : RouteTable::kAgent) {
    reg(route.Pattern, route.Access, RouteTable::WrapAgent(*this, route.Guard, BindHandler(*this, route.Handler)));
  }
}

RegisterFunc onMux(httpd::Router& router) {
  return [&router](std::string_view pattern, std::string_view, httpd::Handler handler) {
    router.Handle(pattern, std::move(handler));
  };
}

std::vector<Route> APIRoutes() {
  // The tables themselves: no server is built, so no handler is either.
  std::vector<Route> out{{.Pattern = "GET /api/info", .Access = "public"},
                         {.Pattern = "GET /prtg/{key}", .Access = "public"}};
  for (const auto& route : RouteTable::kManagement) {
    out.push_back({.Pattern = std::string(route.Pattern), .Access = "token"});
  }
  for (const auto& route : RouteTable::kAgent) {
    out.push_back({.Pattern = std::string(route.Pattern), .Access = std::string(route.Access)});
  }
  return out;
}

}  // namespace quorvane::web
