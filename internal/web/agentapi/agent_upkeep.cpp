// The agent API's answers about an agent's own upkeep: the signed release
// and the program it updates itself to, and its report of what its removal
// did.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "selfupdate/selfupdate.h"
#include "store/agent_repo.h"
#include "web/agentapi/agent_api_internal.h"
#include "web/agentapi/agentapi.h"
#include "web/agentapi/programs.h"
#include "web/core/core.h"

namespace quorvane::web {

namespace {

// Of the joined errors, what the audit entry and the stored failure keep.
constexpr std::size_t kAuditErrorBytes = 400;
constexpr std::size_t kStoredErrorBytes = 500;

}  // namespace

void AgentAPI::handleAgentRelease(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return;
  }
  auto release = programs_.signedRelease(r.Context());
  if (!release) {
    deps_.logger->Warn("agent update: no signed release to hand out; the agent is not updated",
                  {{"agent", r.PathValue("id")}, {"error", release.error()}});
    writeError(w, 404, "no signed release: " + release.error().Message());
    return;
  }
  writeJSON(w, 200,
            nlohmann::ordered_json{{"manifest", base::EncodeBase64(release->Raw)},
                                   {"signature", base::EncodeBase64(release->Bundle)}});
}

void AgentAPI::handleAgentProgram(httpd::Request& r, httpd::Response& w) {
  auto agent = endpointAgent(w, r);
  if (!agent) return;
  const agentPlatform* p = findPlatform(r.Query().Get("platform"));
  if (p == nullptr) p = findPlatform(agent->Platform);
  if (p == nullptr) {
    writeError(w, 400, "unknown platform " + agent->Platform);
    return;
  }
  signedProgram program = programs_.signedAgentProgram(r.Context(), *p);
  if (program.Err && program.Err->Is(ErrProgramTooLarge)) {
    writeError(w, 500, "agent program too large");
    return;
  }
  if (program.Err) {
    deps_.logger->Error("agent update: no signed program to hand out; the agent is not updated",
                   {{"agent", agent->ID}, {"platform", p->Key}, {"error", *program.Err}});
    writeError(w, 404, "no signed agent program: " + program.Err->Message());
    return;
  }
  const std::size_t size = program.Bytes->size();
  if (size > kMaxAgentProgram) {
    writeError(w, 500, "agent program too large");
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  // The entry's hash is the hash of these bytes: they were checked against it.
  auto entry = program.Manifest.Manifest.Binaries.find(selfupdate::BinaryKey(p->OS, p->Arch, "quorvane-agent"));
  std::string sha = entry->second.SHA256;
  std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  w.Header().Set("X-Quorvane-SHA256", sha);
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteShared(std::move(program.Bytes));
  deps_.logger->Info("agent update: program handed out", {{"agent", agent->ID},
                                                     {"platform", p->Key},
                                                     {"release", program.Manifest.Manifest.Version},
                                                     {"bytes", static_cast<std::int64_t>(size)}});
}

void AgentAPI::handleAgentRemoved(httpd::Request& r, httpd::Response& w) {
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
    std::vector<i18n::Msg> detail{i18n::M(local ? "msg.audit.agent_removed_local" : "msg.audit.agent_removed", name,
                                          static_cast<std::int64_t>(removed.size()))};
    if (!errors.empty()) {
      detail.push_back(i18n::M("msg.audit.agent_not_removed", std::string(cutBytes(joined, kAuditErrorBytes))));
    }
    auto deleted = writeInTransaction(r.Context(), "delete removed agent", [&](store::Tx& tx) -> Result<void> {
      QV_RETURN_IF_ERROR(deps_.agents->Delete(tx, id));
      return recordAuditMsgIn(tx, r.Context(), "agent_removed", id, detail);
    });
    if (!deleted) {
      deps_.logger->Error("delete removed agent", {{"agent", id}, {"error", deleted.error()}});
      writeError(w, 500, "could not delete the agent");
      return;
    }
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
  auto kept = writeInTransaction(r.Context(), "record agent removal failure", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.agents->CancelRemove(tx, id, stored));
    return recordAuditMsgIn(tx, r.Context(), "agent_remove_failed", id, {audited});
  });
  if (!kept) {
    deps_.logger->Error("record agent removal failure", {{"agent", id}, {"error", kept.error()}});
    writeError(w, 500, "could not record the failure");
    return;
  }
  deps_.logger->Warn("agent could not remove itself", {{"agent", id}, {"error", logged}});
  if (deps_.events) deps_.events->publish("agents");
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "kept"}});
}

}  // namespace quorvane::web
