// The agent's HTTP-01 work: the long poll for challenge jobs, which holds
// no worker while it waits, and the reports of placed and removed files.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentchallenge/broker.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "web/agentapi/agent_api_internal.h"
#include "web/agentapi/agentapi.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kErrHTTP01Unavailable = "http-01 through agents is not available";

// The answer of a long poll: the jobs as a JSON array, [] for none.
std::function<void(httpd::Response&)> JobsAnswer(const std::vector<agentchallenge::Job>& jobs) {
  return [body = agentchallenge::EncodeJobs(jobs)](httpd::Response& w) {
    writeJSON(w, 200);
    w.Write(body);
    w.Write("\n");
  };
}

}  // namespace

void AgentAPI::handleAgentChallenges(httpd::Request& r, httpd::Response& w) {
  if (challenges_ == nullptr) {
    writeError(w, 503, kErrHTTP01Unavailable);
    return;
  }
  httpd::Deferred answer = w.Defer();
  agentchallenge::Broker* broker = challenges_;
  // The first completion wins: a poll whose timer fired refuses the offer,
  // and its jobs stay queued for the agent's next poll.
  const std::uint64_t poll = broker->Await(answer.Context(), r.PathValue("id"),
                                           [answer](const std::vector<agentchallenge::Job>& jobs) {
                                             return answer.Complete(JobsAnswer(jobs));
                                           });
  answer.CompleteAfter(challengePollWait_, [broker, poll](httpd::Response& res) {
    broker->Cancel(poll);
    JobsAnswer({})(res);
  });
}

void AgentAPI::handleAgentChallengeResult(httpd::Request& r, httpd::Response& w) {
  if (challenges_ == nullptr) {
    writeError(w, 503, kErrHTTP01Unavailable);
    return;
  }
  std::string error_text;
  if (!decodeJSON(w, r, {agentString("error", error_text)})) {
    writeError(w, 400, kErrInvalidBody);
    return;
  }
  if (!challenges_->Complete(r.PathValue("id"), r.PathValue("jobID"), error_text)) {
    writeError(w, 404, "challenge not found or no longer waiting");
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "ok"}});
}

}  // namespace quorvane::web
