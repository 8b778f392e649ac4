#pragma once

// The agent pages: the list and detail, the agent forms, an agent's
// deployments and certificate options, removal, upkeep and enrolment facts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "httpd/handler.h"
#include "netscan/netscan.h"
#include "web/agents/agentshared.h"
#include "web/core/wing.h"

namespace quorvane {
namespace agentca {
class CA;
}
namespace base {
class TaskGroup;
}
namespace selfupdate {
class Updates;
}
namespace store {
struct Agent;
}  // namespace store
namespace web::views {
struct AgentRow;
struct EnrollInfo;
struct SetupDownload;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class AgentApps;
class AgentInstall;
class webNameVerifier;

// What the agent pages are built with besides the shared dependencies; the
// pointers are borrowed and may be null for an absent service.
struct agentPagesOptions {
  // The plans of the agents' applications, for the detail page.
  const AgentApps* apps = nullptr;
  // The remote installations, whose jobs and messages the list shows.
  const AgentInstall* install = nullptr;
  base::Secret enrollToken;
  agentca::CA* agentCA = nullptr;
  selfupdate::Updates* updates = nullptr;
  // Answers the name lookups; absent: the system's, each bounded in time.
  const netscan::Resolver* resolver = nullptr;
  std::string agentListenAddr;
  std::string tlsCertFile;
  std::string httpAddr;
  // This server's version is in a release; a development build never marks
  // or updates agents.
  bool release = false;
  agentProgramHooks programs;
  // Shared with the found certificates and the applications; from
  // newAgentCaches.
  agentCaches caches;
};

// Its state is the check of the web certificate's names. Thread-safe.
class AgentPages final : public core::Wing {
 public:
  // options.apps and options.install must be set and outlive this object.
  AgentPages(core::Deps& deps, agentPagesOptions options);
  ~AgentPages();

  // The agents' upkeep loop; it ends with ctx.
  void StartAgentMaintenance(const base::Context& ctx, base::TaskGroup& tasks, base::Duration autoUpdateDelay);

  // Handlers of the web interface, in the order of the route table.
  void handleAgentsPage(httpd::Request& r, httpd::Response& w);
  void handleAgentDetail(httpd::Request& r, httpd::Response& w);
  void handleScanAgentForm(httpd::Request& r, httpd::Response& w);
  void handleAgentDeploy(httpd::Request& r, httpd::Response& w);
  void handleAgentCertOptions(httpd::Request& r, httpd::Response& w);
  void handleRenameAgentForm(httpd::Request& r, httpd::Response& w);
  void handleRestartAgentForm(httpd::Request& r, httpd::Response& w);
  void handleUpdateAgentForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteAgentForm(httpd::Request& r, httpd::Response& w);
  void handleRemoveAgentForm(httpd::Request& r, httpd::Response& w);
  void handleCancelRemoveForm(httpd::Request& r, httpd::Response& w);

  // The enrolment facts for this request and signed-in user: the token and
  // the setup downloads only for the role "admin" exactly.
  views::EnrollInfo enrollInfo(const httpd::Request& r, const CurrentUser& user) const;

  // One pass of the agents' upkeep: the signed release when refreshRelease,
  // names, and automatic updates after after.
  void maintenancePass(const base::Context& ctx, base::Duration after, bool refreshRelease);
  // Whether an update of agent is under way at now.
  bool updating(const store::Agent& agent, base::Time now) const;

  // Test hook: the check of the web certificate's names.
  void SetWebNameVerifierForTest(std::unique_ptr<webNameVerifier> verifier);

 private:
  // Sets the agent's restart, scan or update request from a page form.
  void agentCommand(httpd::Response& w, httpd::Request& r, std::string_view word);
  // The agent the request's path value "id" names; nullopt once it has
  // answered: 500 when the store fails, the not-found page for none.
  std::optional<store::Agent> pathAgent(httpd::Response& w, httpd::Request& r);
  // The certificate a picker names: its ID when the certificate exists and
  // the typed text is empty or its common name, else the first certificate
  // whose common name is the typed text (letter case aside); "" for none.
  std::string pickedCert(const base::Context& ctx, std::string_view id, std::string_view typed) const;

  // Fills each row's deployment counts and service chips; a store read that
  // fails is logged and its part left out.
  void addAgentListData(const base::Context& ctx, std::vector<views::AgentRow>& rows) const;
  // The agent's row with its update state at the clock's now.
  views::AgentRow agentRowOf(const store::Agent& agent) const;
  // The agent runs on this server's host (see onServerHostOf).
  bool onServerHost(const store::Agent& agent) const;

  // The seven download rows in platform order and the folder to name when
  // a program is missing (empty when none is).
  std::pair<std::vector<views::SetupDownload>, std::string> setupDownloadsIn(const base::Context& ctx) const;
  // The name under which agents reach the web interface with ordinary
  // certificate checks, for a request to host; nullopt when none.
  std::optional<std::string> publicWebName(const base::Context& ctx, std::string_view host) const;
  // Whether name resolves to host itself or to one of this host's addresses.
  bool pointsHere(const base::Context& ctx, std::string_view name, std::string_view host) const;
  const netscan::Resolver& resolver() const;

  void resolveAgentNames(const base::Context& ctx);
  // The reverse name of addr that begins with host and a dot, lower case
  // and without the trailing dot; empty when none.
  std::string ptrName(const base::Context& ctx, std::string_view addr, std::string_view host) const;
  void autoUpdateAgents(const base::Context& ctx, base::Duration after, std::string_view target, base::Time now);

  const AgentApps& apps_;
  const AgentInstall& install_;
  base::Secret enrollToken_;
  agentca::CA* agentCA_ = nullptr;
  selfupdate::Updates* updates_ = nullptr;
  const netscan::Resolver* resolver_ = nullptr;
  std::string agentListenAddr_;
  std::string tlsCertFile_;
  std::string httpAddr_;
  bool release_ = false;
  agentProgramHooks programs_;
  std::unique_ptr<webNameVerifier> webNames_;
  // Agents' report digests, for the list's service chips.
  std::shared_ptr<reportCache> reports_;
  // The certificates' names the pickers match, shared with the plans.
  std::shared_ptr<planCertCache> planCerts_;
};

}  // namespace quorvane::web
