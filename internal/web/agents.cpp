// The command forms of the agent pages (restart, scan, update) and the
// flash line the pages show after a command.

#include <array>
#include <string>

#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "web/agent_api_internal.h"
#include "web/web_internal.h"

namespace quorvane::web {

void Server::agentCommand(httpd::Response& w, httpd::Request& r, std::string_view word) {
  if (agents_ == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  Result<bool> changed = word == "scan"     ? agents_->RequestScan(r.Context(), id)
                         : word == "update" ? agents_->RequestUpdate(r.Context(), id)
                                            : agents_->RequestRestart(r.Context(), id);
  if (!changed) {
    logger_->Error("agent command", {{"command", word}, {"agent", id}, {"error", changed.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (!*changed) {
    httpd::NotFound(w);
    return;
  }
  recordAudit(r.Context(), "agent_" + std::string(word), id, "");
  if (events_) events_->publish("agents");
  std::string target = r.FormValue("back") == "list" ? "/agents" : "/agents/" + httpd::PathEscape(id);
  httpd::Redirect(r, w, target + "?" + std::string(word) + "=requested", 303);
}

void Server::handleRestartAgentForm(httpd::Request& r, httpd::Response& w) { agentCommand(w, r, "restart"); }
void Server::handleScanAgentForm(httpd::Request& r, httpd::Response& w) { agentCommand(w, r, "scan"); }
void Server::handleUpdateAgentForm(httpd::Request& r, httpd::Response& w) { agentCommand(w, r, "update"); }

std::string commandFlash(const httpd::Request& r) {
  static constexpr std::array<std::string_view, 4> kWords = {"restart", "scan", "update", "remove"};
  for (std::string_view word : kWords) {
    if (r.Query().Get(word) == "requested") {
      return i18n::T(i18n::FromContext(uiContext(r)), "agents.flash." + std::string(word));
    }
  }
  return "";
}

}  // namespace quorvane::web
