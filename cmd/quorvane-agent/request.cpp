// Requests to the server: the current client and the one request routine.
#include <mutex>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent.h"
#include "base/strings.h"

namespace quorvane::agentcmd {

clientPtr agent::httpClient() const {
  std::shared_lock lock(clientMu);
  return client;
}

void agent::setClient(clientPtr c) {
  std::unique_lock lock(clientMu);
  client = std::move(c);
}

std::string agent::agentID() const {
  std::shared_lock lock(clientMu);
  return id;
}

base::Secret agent::agentSecret() const {
  std::shared_lock lock(clientMu);
  return secret.Clone();
}

void agent::setIdentity(std::string agent_id, base::Secret agent_secret) {
  std::unique_lock lock(clientMu);
  id = std::move(agent_id);
  secret = std::move(agent_secret);
}

std::string pathSegment(std::string_view s) {
  // Dots stay as they are unless the segment is only dots, which the
  // client would otherwise fold into the path ("..").
  bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<void> agent::doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                              std::optional<std::string> body, nlohmann::json* out, std::size_t max_answer) const {
  clientPtr c = httpClient();
  return doWith(ctx, *c, method, path, std::move(body), out, max_answer);
}

Error refusedError(int status, std::string_view body) {
  return Error(fmt::format("server returned {}: {}", status, base::TrimSpace(body)))
      .SetDetail(std::make_shared<refusedAnswer>(status));
}

int refusedStatus(const Error& err) {
  const auto* refused = err.Find<refusedAnswer>();
  return refused != nullptr ? refused->Status : 0;
}

Result<void> agent::doWith(const base::Context& ctx, const serverHTTPClient& c, std::string_view method,
                           std::string_view path, std::optional<std::string> body, nlohmann::json* out,
                           std::size_t max_answer) const {
  std::string_view base_url = cfg.ServerURL;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  httpc::Request req;
  req.Method = std::string(method);
  req.URL = std::string(base_url) + std::string(path);
  const base::Secret own = agentSecret();
  std::string_view token = path == "/api/v1/agents/enroll" ? std::string_view(cfg.EnrollToken) : own.View();
  if (!token.empty()) req.Header.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.Header.emplace_back("Content-Type", "application/json");
    req.Body = std::move(*body);
  }
  req.Timeout = c.Timeout;
  req.MaxResponseBytes = max_answer;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  req.InsecureSkipVerify = c.TLS.InsecureSkipVerify;
  req.VerifyPeer = c.TLS.VerifyPeer;
  req.ClientCertPEM = c.ClientCertPEM;
  req.ClientKeyPEM = c.ClientKeyPEM.Clone();
  req.Pool = c.Pool;
  auto resp = httpc::Do(ctx, req);
  if (!resp) return std::move(resp).error();
  if (resp->Status >= 300) return refusedError(resp->Status, resp->Body);
  if (out == nullptr) return Ok();
  *out = nlohmann::json::parse(resp->Body, nullptr, /*allow_exceptions=*/false);
  if (out->is_discarded()) {
    *out = nullptr;
    return Error(resp->Truncated ? fmt::format("decode the server's answer: more than {} bytes", max_answer)
                                 : std::string("decode the server's answer: invalid JSON"));
  }
  return Ok();
}

}  // namespace quorvane::agentcmd
