#pragma once

// The web server of quorvane-server: its route table, the areas that
// answer the web interface and the JSON interfaces, and the few routes of
// its own. Its inputs are in web/server_options.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "httpd/handler.h"
#include "web/core/deps.h"
#include "web/core/wing.h"
#include "web/server_options.h"
// The server program's two-factor reset command.
#include "web/signin/twofactor_reset.h"

namespace quorvane {
namespace base {
class TaskGroup;
}
namespace httpd {
class Router;
}
namespace store {
struct Certificate;
}
namespace crypto {
class Cipher;
}
namespace localca {
class Issuer;
}
namespace crlserver {
class Service;
}
namespace deploy {
class Registry;
}
namespace agentchallenge {
class Broker;
}
namespace agentca {
class CA;
}
namespace selfupdate {
class Updates;
}
namespace web::views {
struct User;
struct EnrollInfo;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

// One API route for the reference document.
struct Route {
  std::string Pattern;  // JSON "route"
  std::string Access;   // JSON "access": "public", "token", "enroll", "setup-link" or "agent"
  bool operator==(const Route&) const = default;
};

// Takes a route pattern, an access kind and a handler.
using RegisterFunc = std::function<void(std::string_view pattern, std::string_view access, httpd::Handler handler)>;

class SignIn;
class Deployments;
class CertPages;
class Dashboard;
class Credentials;
class Projects;
class DeployTasks;
class AgentPages;
class FoundPages;
class AgentApps;
class AgentInstall;
class Admin;
class NotificationPages;
class AuditLog;
class UpdatePanel;
class AgentAPI;
class CA;
struct agentPlatform;
struct signedProgram;
struct setupPackage;
class agentPrograms;
struct RouteTable;
class AdminServices;
class problemReports;

// Owns the dependencies the areas share; a base of Server, so they exist
// before its areas are built and outlive them.
struct ServerDeps {
  core::Deps deps;
};

// The whole HTTP layer. Built once by NewServer, then shared by every
// request: fields set at construction are only read afterwards, and each
// changing part has its own lock. Owns one object per area and hands each
// route to its area's handler.
class Server : private ServerDeps, private core::Wing {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The public routes: GET /api/info, GET /prtg/{key} and the JSON 404 for
  // every other path under /api/.
  void PublicRoutes(httpd::Router& router);
  // The web interface's routes with their middleware.
  void UIRoutes(httpd::Router& router);
  // The 12 management API routes, each behind the bearer token ("token").
  void managementRoutes(const RegisterFunc& reg);
  // The 12 agent API routes with their own wrappers.
  void agentRoutes(const RegisterFunc& reg);

  // The web layer's background loops, started by the server run once the
  // routes are registered. Each runs in tasks and ends with ctx, so the run
  // joins it before the database closes.
  void StartServerTasks(const base::Context& ctx, base::TaskGroup& tasks, base::Duration interval);
  // Live events are written into the open streams by a task of tasks from
  // now on, so publishing only hands them over; until ctx ends.
  void StartEvents(const base::Context& ctx, base::TaskGroup& tasks);
  void StartAgentMaintenance(const base::Context& ctx, base::TaskGroup& tasks, base::Duration autoUpdateDelay);
  void StartNetScan(const base::Context& ctx, base::TaskGroup& tasks);
  // Remote installations from now on run in tasks of this group whose
  // contexts end with ctx, so a stop ends them and waits for them.
  void StartRemoteInstalls(const base::Context& ctx, base::TaskGroup& tasks);
  // One pass over the due server-run deployment tasks, one task after
  // another, stopping before the next task once ctx ends. Returns at once
  // while another pass runs.
  void RunServerTasks(const base::Context& ctx);

  // First-run setup is due.
  bool SetupPending() const;
  // The administrator still has the former default password.
  bool LegacyDefaultPassword() const;

  // The deployment targets; the server program adds its own during start-up.
  deploy::Registry& Deployers();

  // Test hooks: publishes an event to every open stream, and waits until n
  // streams are subscribed (false when timeout passes first).
  void PublishForTest(std::string_view event);
  bool WaitEventClientsForTest(std::size_t n, std::chrono::milliseconds timeout) const;
  // The page frame's user for these values, as every full page builds it.
  views::User ViewUserForTest(std::string_view username, std::string_view role, std::string_view csrf);

  // The areas: the route table's rows call their handlers, and each area's
  // tests reach it here.
  SignIn& signIn();
  Deployments& deployments();
  CertPages& certPages();
  Dashboard& dashboard();
  Credentials& credentials();
  Projects& projects();
  DeployTasks& deployTasks();
  AgentPages& agentPages();
  FoundPages& foundPages();
  AgentApps& agentApps();
  AgentInstall& agentInstall();
  Admin& admin();
  NotificationPages& notifications();
  AuditLog& auditLog();
  UpdatePanel& updatePanel();
  AgentAPI& agentAPI();
  CA& localCAPages();

  // Test hooks: the local CA and administration services in place of the
  // absent ones, and the clock of every area.
  void SetAdminServicesForTest(std::unique_ptr<AdminServices> admin);
  void SetClockForTest(const base::Clock& clock);
  // Test hook: the update feed of the agent pages and the agent programs.
  void SetUpdatesForTest(selfupdate::Updates* updates);
  // Test hook: the dependencies every area shares.
  core::Deps& DepsForTest();

 private:
  friend std::unique_ptr<Server> NewServer(ServerOptions options);
  friend struct serverAssembly;
  friend std::vector<Route> APIRoutes();
  friend struct RouteTable;
  Server();

  // The management API's guard: the bearer token.
  httpd::Handler requireToken(httpd::Handler next);

  // Every certificate by common name, EAB keys left sealed.
  Result<std::vector<store::Certificate>> listCertificates(const base::Context& ctx) const;

  // The enrolment facts for this request and signed-in user: the token and
  // the setup downloads only for the role "admin" exactly.
  views::EnrollInfo enrollInfo(const httpd::Request& r, const CurrentUser& user) const;

  // Handlers of the public routes.
  void handleInfo(httpd::Request& r, httpd::Response& w);
  void handleAPINotFound(httpd::Request& r, httpd::Response& w);

  // Handlers of the web interface, in the order of the route table.
  void serveStatic(httpd::Request& r, httpd::Response& w);
  void handleSetLang(httpd::Request& r, httpd::Response& w);
  void handleEvents(httpd::Request& r, httpd::Response& w);
  // Every path of the web port that no route takes.
  void handleNotFound(httpd::Request& r, httpd::Response& w);
  void handleCheckNow(httpd::Request& r, httpd::Response& w);

  crypto::Cipher* cipher_ = nullptr;
  localca::Issuer* localCA_ = nullptr;
  crlserver::Service* crl_ = nullptr;
  base::Secret token_;
  base::Secret enrollToken_;
  std::string tlsCertFile_;
  std::string httpAddr_;
  agentchallenge::Broker* challenges_ = nullptr;
  agentca::CA* agentCA_ = nullptr;
  selfupdate::Updates* updates_ = nullptr;
  // The agent programs, setup packages and setup links.
  std::unique_ptr<agentPrograms> programs_;
  std::string program_ = "quorvane-server";
  struct {
    std::string DataDir;
    std::string RenewInterval;
  } settingsInfo_;
  base::Time startedAt_;
  httpd::Handler static_;
  // handleNotFound behind the page headers: the router's and the PRTG
  // pull's answer to what does not exist.
  httpd::Handler notFound_;
  // The problem reports of failed tasks; admin_ adds their dialogs.
  std::unique_ptr<problemReports> problems_;
  // The local CA and administration operations; absentAdminServices until a local CA provides them.
  std::unique_ptr<AdminServices> admin_;
  std::unique_ptr<SignIn> signIn_;
  std::unique_ptr<Deployments> deployments_;
  // Before the certificate pages, which call it.
  std::unique_ptr<Credentials> credentials_;
  std::unique_ptr<CertPages> certPages_;
  std::unique_ptr<Projects> projects_;
  std::unique_ptr<DeployTasks> deployTasks_;
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<Admin> adminPages_;
  std::unique_ptr<NotificationPages> notifications_;
  std::unique_ptr<AuditLog> auditLog_;
  std::unique_ptr<UpdatePanel> updatePanel_;
  std::unique_ptr<AgentAPI> agentAPI_;
  std::unique_ptr<CA> caPages_;
  std::unique_ptr<FoundPages> foundPages_;
  std::unique_ptr<AgentApps> agentApps_;
  std::unique_ptr<AgentPages> agentPages_;
  // Declared last so it is destroyed first: its remote installations are
  // joined then, and they use the members above.
  std::unique_ptr<AgentInstall> agentInstall_;
};

// Builds the server from the options: the options' logger (else one to
// standard error), a fresh registry of the built-in deployment targets, the
// event hub. Starts nothing and touches no store; never fails.
std::unique_ptr<Server> NewServer(ServerOptions options);

// Registers a handler on the router under the pattern, whatever the access kind.
RegisterFunc onMux(httpd::Router& router);

// For a listener that serves HTTPS only: every answer carries
// Strict-Transport-Security, so a browser that once reached the pages over
// TLS does not go back to plain HTTP.
httpd::Handler StrictTransport(httpd::Handler next);

// Every API route, in the order of the reference document: the public ones,
// the management API, then the agent API.
std::vector<Route> APIRoutes();

}  // namespace quorvane::web
