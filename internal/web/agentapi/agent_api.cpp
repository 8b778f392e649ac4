// The agent API: its guards, the agent secret, enrolment
// and client-certificate renewal, heartbeats and inventory uploads.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "agentca/ca.h"
#include "deploy/catalog.h"
#include "base/base64.h"
#include "base/hostport.h"
#include "base/inet.h"
#include "base/memory.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "discover/report.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "scheduler/scheduler.h"
#include "store/agent_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agentapi/agent_api_internal.h"
#include "web/agentapi/agentapi.h"
#include "web/core/http.h"
#include "web/deployments/deployments.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// jsonField's list already takes null as empty.
JSONMember agentList(std::string_view name, std::vector<std::string>& out) { return jsonField(name, out); }

std::string HexLower(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string RemoteHost(std::string_view addr) {
  auto split = base::SplitHostPort(addr);
  return split ? split->Host : std::string(addr);
}

// The agent as an answer's JSON: the members in the record's order, empty
// ones left out.
nlohmann::ordered_json EnrollAnswer(std::string_view id, std::string_view cert_pem, std::string_view ca_pem,
                                    std::string_view secret) {
  nlohmann::ordered_json out{{"id", std::string(id)}};
  if (!cert_pem.empty()) out["client_cert_pem"] = std::string(cert_pem);
  if (!ca_pem.empty()) out["ca_cert_pem"] = std::string(ca_pem);
  if (!secret.empty()) out["secret"] = std::string(secret);
  return out;
}

}  // namespace

JSONMember agentString(std::string_view name, std::string& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (v.is_null()) return Ok();
            if (!v.is_string()) return Error(fmt::format("json: member \"{}\" is no string", name));
            out = v.get<std::string>();
            return Ok();
          }};
}

JSONMember agentBool(std::string_view name, bool& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (v.is_null()) return Ok();
            if (!v.is_boolean()) return Error(fmt::format("json: member \"{}\" is no boolean", name));
            out = v.get<bool>();
            return Ok();
          }};
}

Result<agentSecret> newAgentSecret() {
  QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(32));
  std::string text = base::EncodeBase64Raw(raw);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::string hash = hashAgentSecret(text);
  return agentSecret{.Secret = std::move(text), .Hash = std::move(hash)};
}

std::string hashAgentSecret(std::string_view secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), sum.data());
  return HexLower(sum.data(), sum.size());
}

std::optional<std::string> bearerToken(const httpd::Request& r) {
  std::string_view header = r.Header().Get("Authorization");
  if (header.size() <= kBearer.size() || !header.starts_with(kBearer)) return std::nullopt;
  return std::string(header.substr(kBearer.size()));
}

std::string_view cutBytes(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

std::string applicationName(std::string_view value) {
  std::string_view cut = cutBytes(base::TrimSpace(value), 64);
  std::string out;
  while (!cut.empty()) {
    if (auto rune = base::DecodeUTF8(cut)) {
      out.append(cut.substr(0, rune->Size));
      cut.remove_prefix(rune->Size);
    } else {
      cut.remove_prefix(1);
    }
  }
  return out;
}

std::vector<std::string> validIPs(const std::vector<std::string>& entries, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (out.size() >= max) break;
    std::string text(base::TrimSpace(entry));
    char buf[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      if (inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        if (inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) out.emplace_back(buf);
      } else if (inet_ntop(AF_INET6, &v6, buf, sizeof buf) != nullptr) {
        out.emplace_back(buf);
      }
    }
  }
  return out;
}

bool heartbeatChanged(const store::Agent& before, const store::Agent& after) {
  return before.Status != after.Status || before.Hostname != after.Hostname || before.Version != after.Version ||
         before.Application != after.Application || before.OSName != after.OSName ||
         before.Platform != after.Platform ||
         base::Join(before.Addresses, ",") != base::Join(after.Addresses, ",") ||
         base::Join(before.Capabilities, ",") != base::Join(after.Capabilities, ",");
}

Result<base::Time> certNotAfter(std::string_view pem) {
  auto blocks = ossl::DecodePEMBlocks(pem);
  if (blocks.empty()) return Error("no certificate in PEM");
  if (blocks.front().Damaged) return Error("decode certificate PEM: " + blocks.front().Problem);
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, ossl::ParseCertDER(blocks.front().Bytes.View()));
  return ossl::NotAfter(*cert);
}

httpd::Handler AgentAPI::secureAgentTransport(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    // A proxy in front that terminated HTTPS says so; agents themselves never send it.
    if (r.TLS() || base::EqualFoldASCII(r.Header().Get("X-Forwarded-Proto"), "https")) {
      next(r, w);
      return;
    }
    writeError(w, 403, kErrNeedHTTPS);
  };
}

bool AgentAPI::validEnrollToken(const httpd::Request& r) const {
  auto token = bearerToken(r);
  return token && enrollToken_ != nullptr && !enrollToken_->Empty() &&
         ossl::ConstantTimeEqual(*token, enrollToken_->View());
}

httpd::Handler AgentAPI::requireEnrollToken(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (enrollToken_ == nullptr || enrollToken_->Empty()) {
      writeError(w, 503, "agent API is disabled: no enroll_token configured");
      return;
    }
    if (validEnrollToken(r)) {
      next(r, w);
      return;
    }
    w.Header().Set("WWW-Authenticate", "Bearer");
    writeError(w, 401, "invalid or missing enrollment token");
  };
}

std::string AgentAPI::verifiedAgentCN(const httpd::Request& r) const {
  X509* cert = r.PeerCertificate();
  if (cert == nullptr || agentCA_ == nullptr) return "";
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // No untrusted certificates: whatever chain the client sent plays no part.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), agentCA_->Pool(), cert, nullptr) != 1) return "";
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(base::ToUnix(now().Now())));
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return "";
  }
  return ossl::SubjectCommonName(*cert);
}

std::optional<store::Agent> AgentAPI::agentBySecret(httpd::Request& r, std::string_view id) const {
  auto token = bearerToken(r);
  if (!token || deps_.agents == nullptr) return std::nullopt;
  auto found = deps_.agents->Get(r.Context(), id);
  if (!found) {
    deps_.logger->Error("load agent for authentication", {{"agent", id}, {"error", found.error()}});
    return std::nullopt;
  }
  if (!found->has_value() || (*found)->SecretHash.empty()) return std::nullopt;
  if (!ossl::ConstantTimeEqual(hashAgentSecret(*token), (*found)->SecretHash)) return std::nullopt;
  return std::move(**found);
}

httpd::Handler AgentAPI::agentAuth(bool secretFallback, httpd::Handler next) {
  return [this, secretFallback, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    std::string id(r.PathValue("id"));
    const bool direct_tls = r.TLS() && agentCA_ != nullptr;
    if (direct_tls && r.PeerCertificate() != nullptr) {
      std::string cn = verifiedAgentCN(r);
      if (cn.empty()) {
        writeError(w, 401, "invalid agent client certificate");
        return;
      }
      // A name with a NUL in it names no agent.
      if (cn.find('\0') != std::string::npos || cn != id) {
        writeError(w, 403, "client certificate does not match agent id");
        return;
      }
      next(r, w);
      return;
    }
    if (direct_tls && !secretFallback) {
      writeError(w, 401, "agent client certificate required");
      return;
    }
    if (auto agent = agentBySecret(r, id)) {
      if (direct_tls && agent->CertNotAfter > now().Now()) {
        writeError(w, 403, "the agent certificate is still valid until " + base::FormatRFC3339(agent->CertNotAfter) +
                               "; renew with it");
        return;
      }
      next(r, w);
      return;
    }
    w.Header().Set("WWW-Authenticate", "Bearer");
    writeError(w, 401, kErrAgentAuthRequired);
  };
}

agentIssue AgentAPI::issueAgentCertificate(httpd::Request& r, std::string_view id, std::string_view csr) const {
  auto signed_pem = agentCA_->SignCSR(csr, id);
  if (!signed_pem) {
    deps_.logger->Error("sign agent csr failed", {{"agent", id}, {"error", signed_pem.error()}});
    return {.Status = 400, .Error = "invalid certificate signing request"};
  }
  auto stored = [&]() -> Result<void> {
    QV_ASSIGN_OR_RETURN(base::Time not_after, certNotAfter(*signed_pem));
    return deps_.agents->SetCertExpiry(r.Context(), id, not_after);
  }();
  if (!stored) {
    deps_.logger->Error("record agent certificate expiry", {{"agent", id}, {"error", stored.error()}});
    return {.Status = 500, .Error = "could not issue the certificate"};
  }
  return {.PEM = std::move(*signed_pem)};
}

void AgentAPI::handleAgentEnroll(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return;
  }
  std::string name, hostname, application, csr;
  std::vector<std::string> capabilities;
  if (!decodeJSON(w, r,
                  {agentString("name", name), agentString("hostname", hostname), agentList("capabilities", capabilities),
                   agentString("application", application), agentString("csr", csr)})) {
    writeError(w, 400, kErrInvalidBody);
    return;
  }
  if (hostname.empty() && name.empty()) {
    writeError(w, 400, "hostname is required");
    return;
  }
  auto secret = newAgentSecret();
  if (!secret) {
    deps_.logger->Error("agent enroll failed", {{"error", secret.error()}});
    writeError(w, 500, "could not enroll agent");
    return;
  }
  store::Agent agent{.Name = std::move(name),
                     .Hostname = std::move(hostname),
                     .Status = std::string(store::kAgentOnline),
                     .Capabilities = std::move(capabilities),
                     .SecretHash = secret->Hash,
                     .Application = applicationName(application)};
  if (auto created = deps_.agents->Create(r.Context(), agent); !created) {
    deps_.logger->Error("agent enroll failed", {{"error", created.error()}});
    writeError(w, 500, "could not enroll agent");
    return;
  }
  std::string cert_pem, ca_pem;
  if (!csr.empty() && agentCA_ != nullptr) {
    agentIssue issued = issueAgentCertificate(r, agent.ID, csr);
    if (!issued.OK()) {
      if (auto removed = deps_.agents->DeleteFailedEnrollment(r.Context(), agent.ID); !removed) {
        deps_.logger->Error("remove failed enrollment", {{"agent", agent.ID}, {"error", removed.error()}});
      }
      writeError(w, issued.Status, issued.Error);
      return;
    }
    cert_pem = std::move(issued.PEM);
    ca_pem = agentCA_->CertPEM();
  }
  if (deps_.events) deps_.events->publish("agents");
  writeJSON(w, 201, EnrollAnswer(agent.ID, cert_pem, ca_pem, secret->Secret));
}

void AgentAPI::handleAgentCertRenew(httpd::Request& r, httpd::Response& w) {
  if (agentCA_ == nullptr) {
    writeError(w, 503, "certificate renewal needs mTLS: the server has no agent CA");
    return;
  }
  if (deps_.agents == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return;
  }
  std::string id(r.PathValue("id"));
  auto found = deps_.agents->Get(r.Context(), id);
  if (!found) {
    deps_.logger->Error("read agent for renewal", {{"agent", id}, {"error", found.error()}});
    writeError(w, 500, "could not read the agent");
    return;
  }
  if (!found->has_value()) {
    writeError(w, 404, "agent not found");
    return;
  }
  const store::Agent& agent = **found;
  std::string csr;
  if (!decodeJSON(w, r, {agentString("csr", csr)}) || csr.empty()) {
    writeError(w, 400, "a certificate signing request is required");
    return;
  }
  agentIssue issued = issueAgentCertificate(r, id, csr);
  if (!issued.OK()) {
    writeError(w, issued.Status, issued.Error);
    return;
  }
  std::string actor = agent.Name.empty() ? agent.Hostname : agent.Name;
  const bool by_cert = r.TLS() && r.PeerCertificate() != nullptr;
  deps_.logger->Info("issued a renewed agent certificate",
                {{"agent", id}, {"actor", actor}, {"authenticated_by", by_cert ? "certificate" : "secret"}});
  recordAuditMsg(r.Context(), "agent_certificate_renew", actor,
                 {i18n::M(by_cert ? "msg.audit.agent_cert_certificate" : "msg.audit.agent_cert_secret", id)});
  writeJSON(w, 200, EnrollAnswer(id, issued.PEM, agentCA_->CertPEM(), ""));
}

std::optional<store::Agent> AgentAPI::endpointAgent(httpd::Response& w, httpd::Request& r) const {
  if (deps_.agents == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return std::nullopt;
  }
  auto found = deps_.agents->Get(r.Context(), r.PathValue("id"));
  if (!found) {
    writeError(w, 500, kErrLoadAgent);
    return std::nullopt;
  }
  if (!found->has_value()) {
    writeError(w, 404, kErrUnknownAgent);
    return std::nullopt;
  }
  return std::move(**found);
}

void AgentAPI::handleAgentHeartbeat(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return;
  }
  std::string id(r.PathValue("id"));
  std::string hostname, version, platform, application, os;
  std::vector<std::string> capabilities, addresses;
  if (!decodeJSONLenient(r, {agentString("hostname", hostname), agentList("capabilities", capabilities),
                             agentString("version", version), agentString("platform", platform),
                             agentList("addresses", addresses), agentString("application", application),
                             agentString("os", os)})) {
    // An unknown agent is told so before its body is judged.
    if (endpointAgent(w, r)) writeError(w, 400, kErrInvalidBody);
    return;
  }
  store::HeartbeatInfo info{.Hostname = std::move(hostname),
                            .Capabilities = std::move(capabilities),
                            .Version = std::string(cutBytes(version, 64)),
                            .Platform = std::string(cutBytes(platform, 32)),
                            .Addresses = validIPs(addresses, kMaxHeartbeatAddresses),
                            .RemoteAddr = RemoteHost(r.RemoteAddr()),
                            .Application = applicationName(application),
                            .OSName = std::string(cutBytes(base::TrimSpace(os), 64))};
  // One transaction reads the agent, records the heartbeat and answers what
  // it changed: the heartbeats of every agent share the one connection.
  auto outcome = deps_.agents->RecordHeartbeat(r.Context(), id, info);
  if (!outcome) {
    writeError(w, 500, "could not record heartbeat");
    return;
  }
  if (!outcome->has_value()) {
    writeError(w, 404, kErrUnknownAgent);
    return;
  }
  const store::AgentCommands& cmd = (*outcome)->Commands;
  if (cmd.Restart || cmd.Update || cmd.Remove) {
    deps_.logger->Info("agent command handed to the agent",
                  {{"agent", id}, {"restart", cmd.Restart}, {"update", cmd.Update}, {"remove", cmd.Remove}});
  }
  const bool changed = heartbeatChanged((*outcome)->Before, (*outcome)->After);
  if ((changed || cmd.Restart || cmd.Scan || cmd.Update || cmd.Remove) && deps_.events) deps_.events->publish("agents");
  nlohmann::ordered_json out{{"status", "ok"}};
  if (cmd.Restart) out["restart"] = true;
  if (cmd.Scan) out["scan"] = true;
  if (cmd.Update) out["update"] = true;
  if (cmd.Remove) out["remove"] = true;
  writeJSON(w, 200, out);
}

void AgentAPI::handleAgentInventory(httpd::Request& r, httpd::Response& w) {
  const std::size_t bytes = storeInventory(r, w);
  // The upload's body, parsed tree and text, and any report it replaced,
  // are free now but kept by the arenas of the threads that held them.
  if (bytes >= kReleaseAfterInventoryBytes) base::ReleaseFreeMemory();
}

std::size_t AgentAPI::storeInventory(httpd::Request& r, httpd::Response& w) {
  auto found = endpointAgent(w, r);
  if (!found) return 0;
  std::string id = found->ID;
  // Past the limit the read fails and the connection closes after the answer.
  r.LimitBody(kMaxInventoryUpload);
  // Parsed once and decoded once, into the applications that are kept; the
  // body and the parsed tree are gone before the report is stored.
  std::size_t held = 0;
  auto report = [&]() -> Result<discover::Report> {
    nlohmann::json doc;
    {
      QV_ASSIGN_OR_RETURN(std::string body, r.ReadAllBody());
      held = body.size();
      if (!base::ValidUTF8(body)) body = base::ToValidUTF8(body);
      QV_ASSIGN_OR_RETURN(doc, parseFirstJSON(body));
    }
    if (!doc.is_object()) return Error("decode report: not an object");
    return discover::DecodeReportValue(doc, kMaxInventoryApps);
  }();
  if (!report) {
    writeError(w, 400, "invalid scan result");
    return held;
  }
  const std::string text = discover::EncodeReport(*report);
  auto stored = deps_.agents->SetInventory(r.Context(), id, text);
  if (!stored) {
    deps_.logger->Error("store agent scan result", {{"agent", id}, {"error", stored.error()}});
    writeError(w, 500, "could not store the scan result");
    return held;
  }
  deps_.logger->Info("agent scan result received", {{"agent", id},
                                               {"apps", static_cast<std::int64_t>(report->Apps.size())},
                                               {"errors", static_cast<std::int64_t>(report->Errors.size())}});
  // The stored text reads back as this report: whoever keeps decoded
  // reports takes it instead of decoding the text again.
  if (reportStored_) reportStored_(id, stored->At, stored->Rev, text.size(), std::move(*report));
  if (deps_.events) deps_.events->publish("agents");
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "ok"}});
  return held;
}

JSONMember agentMessages(std::string_view name, i18n::Text& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (v.is_null()) return Ok();
            if (!v.is_array()) return Error(fmt::format("json: member \"{}\" is no message list", name));
            for (const auto& m : v) {
              if (!m.is_object()) return Error(fmt::format("json: member \"{}\" holds no message", name));
              for (const auto& [key, value] : m.items()) {
                const bool ok = (key == "k" && value.is_string()) ||
                                (key == "a" && value.is_array() &&
                                 std::all_of(value.begin(), value.end(), [](const auto& a) { return a.is_string(); }));
                if (!ok) return Error(fmt::format("json: member \"{}\" holds a bad message", name));
              }
            }
            out = i18n::DecodeText(v.dump());
            return Ok();
          }};
}

bool AgentAPI::renewalPending(const base::Context& ctx, std::string_view agent_id, base::Time now) const {
  if (renewals_ == nullptr || deps_.tasks == nullptr) return false;
  auto assigned = deps_.tasks->ListAssignedToAgent(ctx, agent_id);
  if (!assigned) return false;
  for (const auto& task : *assigned) {
    auto since = renewals_->RenewingSince(task.CertificateID);
    if (since && now - *since < kRenewalHold) return true;
  }
  return false;
}

void AgentAPI::handleAgentTasks(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return;
  }
  auto agent = endpointAgent(w, r);
  if (!agent) return;
  auto due = deps_.tasks->ListByAgentWithMaterial(r.Context(), agent->ID);
  if (!due) {
    deps_.logger->Error("list agent tasks", {{"agent", agent->ID}, {"error", due.error()}});
    writeError(w, 500, "could not list tasks");
    return;
  }
  const base::Time at = now().Now();
  auto out = nlohmann::ordered_json::array();
  if (!due->empty() && renewalPending(r.Context(), agent->ID, at)) {
    writeJSON(w, 200, out);
    return;
  }
  for (auto& delivery : *due) {
    const store::DeploymentTask& task = delivery.Task;
    const auto gap = deploy::StaggerGap(task.Type);
    if (gap > base::Duration::zero()) {
      auto claimed = deps_.tasks->ClaimStaggered(r.Context(), task, gap, at);
      if (!claimed) {
        deps_.logger->Error("claim staggered task", {{"task", task.ID}, {"error", claimed.error()}});
        continue;
      }
      if (!*claimed) continue;
    }
    auto material = deployments_.deliveryCert(delivery);
    if (!material) continue;
    out.push_back(nlohmann::ordered_json{{"id", task.ID},
                                         {"type", task.Type},
                                         {"config", task.Config},
                                         {"domain", material->Cert.CommonName},
                                         {"certificate_pem", material->CertificatePEM},
                                         {"chain_pem", material->ChainPEM},
                                         {"private_key_pem", std::string(material->PrivateKeyPEM.View())}});
  }
  writeJSON(w, 200, out);
}

void AgentAPI::handleAgentTaskResult(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) {
    writeError(w, 503, kErrAgentsUnavailable);
    return;
  }
  auto agent = endpointAgent(w, r);
  if (!agent) return;
  auto task = deps_.tasks->Get(r.Context(), r.PathValue("taskID"));
  if (!task) {
    writeError(w, 500, "could not load task");
    return;
  }
  if (!task->has_value() || (*task)->AgentID != agent->ID) {
    writeError(w, 404, "task not found");
    return;
  }
  taskOutcome outcome;
  if (!decodeJSON(w, r,
                  {agentBool("success", outcome.Success), agentString("message", outcome.Message),
                   agentString("error", outcome.ErrorText), agentMessages("message_text", outcome.Messages),
                   agentMessages("error_text", outcome.Errors)})) {
    writeError(w, 400, kErrInvalidBody);
    return;
  }
  if (auto recorded = deployments_.recordTaskResult(r.Context(), **task, std::move(outcome)); !recorded) {
    deps_.logger->Error("record deploy result", {{"task", (*task)->ID}, {"error", recorded.error()}});
    writeError(w, 500, "could not record result");
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "ok"}});
}

}  // namespace quorvane::web
