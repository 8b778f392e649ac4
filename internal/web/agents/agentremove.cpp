// Agent removal: the request and withdrawal forms of the agent detail page.

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "web/agents/agentpages.h"
#include "web/core/http.h"

namespace quorvane::web {

void AgentPages::handleRemoveAgentForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  auto found = deps_.agents->Get(r.Context(), id);
  if (!found) {
    deps_.logger->Error("load agent", {{"agent", id}, {"error", found.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (!found->has_value()) {
    pageNotFound(r, w);
    return;
  }
  const store::Agent& agent = **found;
  if (std::find(agent.Capabilities.begin(), agent.Capabilities.end(), "remove") == agent.Capabilities.end()) {
    uiError(w, r, 409, "err.agent_cannot_remove");
    return;
  }
  auto requested = writeInTransaction(r.Context(), "request agent removal", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.agents->RequestRemove(tx, id));
    return recordAuditIn(tx, r.Context(), "agent_remove_request", id, agentDisplayName(agent));
  });
  if (!requested) {
    deps_.logger->Error("request agent removal", {{"agent", id}, {"error", requested.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("agents");
  httpd::Redirect(r, w, "/agents/" + httpd::PathEscape(id) + "?remove=requested", 303);
}

void AgentPages::handleCancelRemoveForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  auto cancelled = writeInTransaction(r.Context(), "cancel agent removal", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.agents->CancelRemove(tx, id, ""));
    return recordAuditIn(tx, r.Context(), "agent_remove_cancel", id, "");
  });
  if (!cancelled) {
    deps_.logger->Error("cancel agent removal", {{"agent", id}, {"error", cancelled.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("agents");
  httpd::Redirect(r, w, "/agents/" + httpd::PathEscape(id), 303);
}

}  // namespace quorvane::web
