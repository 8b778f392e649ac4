#pragma once

// The agent API: its guards, enrolment and client-certificate renewal,
// heartbeats and inventory uploads, the agents' tasks and challenge jobs,
// and the setup downloads and one-time setup links.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/secret.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace agentca {
class CA;
}
namespace agentchallenge {
class Broker;
}
namespace scheduler {
class RenewalWatcher;
}
namespace discover {
struct Report;
}
namespace store {
struct Agent;
}
namespace web::views {
struct EnrollInfo;
}
}  // namespace quorvane

namespace quorvane::web {

class Deployments;
class agentPrograms;
struct agentIssue;

// Its state is what guards and serves the agents: the enrolment token, the
// agent CA, the challenge broker and the renewal watcher. Thread-safe.
class AgentAPI final : public core::Wing {
 public:
  struct Inputs {
    // Borrowed from the server, which outlives this object; empty: no
    // enrolment.
    const base::Secret* EnrollToken = nullptr;
    // Signs the agents' client certificates; absent: agents use their secret.
    agentca::CA* AgentCA = nullptr;
    // Hands http-01 challenge jobs to agents; absent: none.
    agentchallenge::Broker* Challenges = nullptr;
    // Holds agents' tasks back while their certificates renew; absent: no hold.
    scheduler::RenewalWatcher* Renewals = nullptr;
    // The enrolment facts of a request for its signed-in user.
    std::function<views::EnrollInfo(const httpd::Request&, const CurrentUser&)> EnrollInfo;
    // Given each report an upload stored, as it was decoded, with the time
    // and revision the store gave it and the length of the stored text;
    // absent: nobody is.
    std::function<void(std::string_view agent_id, base::Time at, std::int64_t rev, std::size_t bytes,
                       discover::Report report)>
        ReportStored;
  };

  // deployments and programs must outlive this object.
  AgentAPI(core::Deps& deps, Deployments& deployments, agentPrograms& programs, Inputs inputs);
  ~AgentAPI();

  // The guards, each wrapping next: HTTPS (direct or through a proxy), the
  // enrolment token, and the agent's certificate or secret.
  httpd::Handler secureAgentTransport(httpd::Handler next);
  httpd::Handler requireEnrollToken(httpd::Handler next);
  httpd::Handler agentAuth(bool secretFallback, httpd::Handler next);

  // Handlers, in the order of the route table.
  void handleAgentEnroll(httpd::Request& r, httpd::Response& w);
  void handleSetupLink(httpd::Request& r, httpd::Response& w);
  void handleAgentHeartbeat(httpd::Request& r, httpd::Response& w);
  void handleAgentInventory(httpd::Request& r, httpd::Response& w);
  // Reads, decodes and stores an upload and answers it; the length of the
  // body it read (0 when it read none).
  std::size_t storeInventory(httpd::Request& r, httpd::Response& w);
  void handleAgentTasks(httpd::Request& r, httpd::Response& w);
  void handleAgentTaskResult(httpd::Request& r, httpd::Response& w);
  void handleAgentChallenges(httpd::Request& r, httpd::Response& w);
  void handleAgentChallengeResult(httpd::Request& r, httpd::Response& w);
  void handleAgentCertRenew(httpd::Request& r, httpd::Response& w);
  void handleAgentRemoved(httpd::Request& r, httpd::Response& w);
  void handleAgentProgram(httpd::Request& r, httpd::Response& w);
  void handleAgentRelease(httpd::Request& r, httpd::Response& w);
  // The setup download of the agent pages.
  void handleSetupDownload(httpd::Request& r, httpd::Response& w);

  // The agent {id} of an agent endpoint; nullopt after answering 503
  // without a store, 500 when it cannot be read and 404 when it is unknown.
  std::optional<store::Agent> endpointAgent(httpd::Response& w, httpd::Request& r) const;

  agentPrograms& programs();

  // Test hooks: the renewal watcher, and the challenge broker with how long
  // a long poll waits.
  void SetRenewalsForTest(scheduler::RenewalWatcher* renewals);
  void SetChallengesForTest(agentchallenge::Broker* challenges, std::chrono::nanoseconds wait);

 private:
  // Whether the request carries the configured enrolment token.
  bool validEnrollToken(const httpd::Request& r) const;
  // The agent id when the request's bearer token is its secret; a failed
  // read is logged and counts as no match.
  std::optional<store::Agent> agentBySecret(httpd::Request& r, std::string_view id) const;
  // The common name of the client certificate when it verifies against the
  // agent CA alone, for client use, now; else empty.
  std::string verifiedAgentCN(const httpd::Request& r) const;
  // Signs the request for the agent and records the certificate's expiry.
  agentIssue issueAgentCertificate(httpd::Request& r, std::string_view id, std::string_view csr) const;
  // Whether the agent's tasks wait because a certificate of one of them
  // began renewing less than ten minutes before now; a failed listing
  // holds nothing back.
  bool renewalPending(const base::Context& ctx, std::string_view agent_id, base::Time now) const;

  Deployments& deployments_;
  agentPrograms& programs_;
  const base::Secret* enrollToken_ = nullptr;
  agentca::CA* agentCA_ = nullptr;
  agentchallenge::Broker* challenges_ = nullptr;
  // How long a challenge long poll waits; tests shorten it.
  std::chrono::nanoseconds challengePollWait_ = std::chrono::seconds(25);
  scheduler::RenewalWatcher* renewals_ = nullptr;
  std::function<views::EnrollInfo(const httpd::Request&, const CurrentUser&)> enrollInfo_;
  std::function<void(std::string_view, base::Time, std::int64_t, std::size_t, discover::Report)> reportStored_;
};

}  // namespace quorvane::web
