// Agent removal: the request and withdrawal forms of the agent detail page,
// and the agent's report of what its removal did.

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
#include "web/agentapi/agent_api_internal.h"
#include "web/certs/certificates_internal.h"
#include "web/core/core.h"

namespace quorvane::web {

namespace {

// Of the joined errors, what the audit entry and the stored failure keep.
constexpr std::size_t kAuditErrorBytes = 400;
constexpr std::size_t kStoredErrorBytes = 500;

}  // namespace

void Server::handleRemoveAgentForm(httpd::Request& r, httpd::Response& w) {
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
    httpd::NotFound(w);
    return;
  }
  const store::Agent& agent = **found;
  if (std::find(agent.Capabilities.begin(), agent.Capabilities.end(), "remove") == agent.Capabilities.end()) {
    uiError(w, r, 409, "err.agent_cannot_remove");
    return;
  }
  if (auto requested = deps_.agents->RequestRemove(r.Context(), id); !requested) {
    deps_.logger->Error("request agent removal", {{"agent", id}, {"error", requested.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  recordAudit(r.Context(), "agent_remove_request", id, agentDisplayName(agent));
  if (deps_.events) deps_.events->publish("agents");
  httpd::Redirect(r, w, "/agents/" + httpd::PathEscape(id) + "?remove=requested", 303);
}

void Server::handleCancelRemoveForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  if (auto cancelled = deps_.agents->CancelRemove(r.Context(), id, ""); !cancelled) {
    deps_.logger->Error("cancel agent removal", {{"agent", id}, {"error", cancelled.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  recordAudit(r.Context(), "agent_remove_cancel", id, "");
  if (deps_.events) deps_.events->publish("agents");
  httpd::Redirect(r, w, "/agents/" + httpd::PathEscape(id), 303);
}

void Server::handleAgentRemoved(httpd::Request& r, httpd::Response& w) {
  auto found = endpointAgent(w, r);
  if (!found) return;
  const store::Agent& agent = *found;
  const std::string& id = agent.ID;
  bool ok = false, local = false;
  std::vector<std::string> removed, errors;
  if (!decodeJSONLenient(r, {agentBool("ok", ok), jsonField("removed", removed), jsonField("errors", errors),
                             agentBool("local", local)})) {
    writeError(w, 400, kErrInvalidBody);
    return;
  }
  if (!agent.RemovePending() && !(local && ok)) {
    writeError(w, 409, "no removal was requested");
    return;
  }
  const std::string name = agentDisplayName(agent);
  const std::string joined = base::Join(errors, "; ");

  if (ok) {
    if (auto deleted = deps_.agents->Delete(r.Context(), id); !deleted) {
      deps_.logger->Error("delete removed agent", {{"agent", id}, {"error", deleted.error()}});
      writeError(w, 500, "could not delete the agent");
      return;
    }
    std::vector<i18n::Msg> detail{i18n::M(local ? "msg.audit.agent_removed_local" : "msg.audit.agent_removed", name,
                                          static_cast<std::int64_t>(removed.size()))};
    if (!errors.empty()) {
      detail.push_back(i18n::M("msg.audit.agent_not_removed", std::string(cutBytes(joined, kAuditErrorBytes))));
    }
    recordAuditMsg(r.Context(), "agent_removed", id, detail);
    deps_.logger->Info("agent removed itself from its host",
                  {{"agent", id},
                   {"name", name},
                   {"removed", static_cast<std::int64_t>(removed.size())},
                   {"errors", static_cast<std::int64_t>(errors.size())}});
    if (deps_.events) deps_.events->publish("agents");
    writeJSON(w, 200, nlohmann::ordered_json{{"status", "removed"}});
    return;
  }

  const std::string text(cutBytes(joined, kStoredErrorBytes));
  std::string stored, logged;
  i18n::Msg audited;
  if (!text.empty()) {
    stored = logged = text;
    audited = i18n::M("msg.audit.agent_remove_failed", name, text);
  } else {
    i18n::Text none = i18n::TextOf("msg.agent.remove_no_details");
    stored = none.Encode();
    logged = none.String();
    audited = i18n::M("msg.audit.agent_remove_failed_no_details", name);
  }
  if (auto kept = deps_.agents->CancelRemove(r.Context(), id, stored); !kept) {
    deps_.logger->Error("record agent removal failure", {{"agent", id}, {"error", kept.error()}});
    writeError(w, 500, "could not record the failure");
    return;
  }
  recordAuditMsg(r.Context(), "agent_remove_failed", id, {audited});
  deps_.logger->Warn("agent could not remove itself", {{"agent", id}, {"error", logged}});
  if (deps_.events) deps_.events->publish("agents");
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "kept"}});
}

}  // namespace quorvane::web
