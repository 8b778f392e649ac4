// The pin: how the server was verified first is recorded per address, and
// a server once verified by its agent CA is held to it.
#include <fmt/format.h>

#include "agent.h"
#include "base/file.h"
#include "base/strings.h"
#include "ossl/ossl.h"

namespace quorvane::agentcmd {
namespace {

constexpr std::string_view kModeAgentCA = "agent-ca";
constexpr std::string_view kModeSystem = "system";

}  // namespace

std::filesystem::path agent::trustPath() const { return dataDir() / kTrustFile; }

std::string agent::serverAddress() const {
  std::string_view s = base::TrimSpace(cfg.ServerURL);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string agent::recordedTrust() {
  if (!trust.loaded) {
    trust.loaded = true;
    trust.mode.clear();
    if (auto text = base::ReadFile(trustPath(), 64u << 10)) {
      std::string t;
      for (std::size_t i = 0; i < text->size(); i++) {
        if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
        t += (*text)[i];
      }
      auto nl = t.find('\n');
      std::string_view first = base::TrimSpace(std::string_view(t).substr(0, nl));
      std::string_view rest = nl == std::string::npos ? std::string_view() : base::TrimSpace(std::string_view(t).substr(nl + 1));
      if ((first == kModeAgentCA || first == kModeSystem) && rest == serverAddress()) trust.mode = std::string(first);
    }
  }
  return trust.mode;
}

bool agent::hasIdentity() const {
  std::error_code ec;
  auto size = std::filesystem::file_size(dataDir() / kIDFile, ec);
  return !ec && size > 0;
}

void agent::recordTrust(agentca::Way way) {
  std::string mode(way == agentca::WaySystemStore ? kModeSystem : kModeAgentCA);
  trust.mode = mode;
  trust.loaded = true;
  auto path = trustPath();
  Result<void> written = base::MkdirOwnerOnly(dataDir());
  if (written) written = base::WriteFileAtomic(path, mode + "\n" + serverAddress() + "\n", base::FileMode::OwnerOnly);
  if (!written) {
    if (!trust.warned) {
      trust.warned = true;
      logger->Warn("could not record how the server was verified; it is decided again after the next start",
                   {{"file", base::UTF8Of(path)}, {"error", written.error()}});
    }
    return;
  }
  if (mode == kModeAgentCA) {
    logger->Info(
        "server verified by its agent CA: from now on the agent accepts only that CA for this server, no certificate "
        "of the system's certificate store",
        {{"server_url", serverAddress()}, {"record", base::UTF8Of(path)}});
  } else {
    logger->Info(
        "server verified by the system's certificate store (a public certificate): the agent goes on accepting that "
        "for this server",
        {{"server_url", serverAddress()}, {"record", base::UTF8Of(path)}});
  }
}

void agent::recordEnrollment() {
  base::MutexLock lock(trust.mu);
  if (recordedTrust().empty() && trust.seen != agentca::Way::None) recordTrust(trust.seen);
}

peerCheck agent::verifyServer(std::string_view ca_pem) {
  std::string host = urlHost(cfg.ServerURL);
  {
    base::MutexLock lock(trust.mu);
    (void)recordedTrust();
  }
  return [this, host, ca = std::string(ca_pem)](const httpc::PeerChain& chain) -> Result<void> {
    base::MutexLock lock(trust.mu);
    std::string recorded = recordedTrust();
    bool enrolled = hasIdentity();
    bool first_with_fingerprint =
        recorded.empty() && !enrolled && !agentca::NormalizeFingerprint(cfg.ServerCAFingerprint).empty();
    agentca::PeerVerifier v{.CAPEM = ca, .Fingerprint = cfg.ServerCAFingerprint, .ServerName = host,
                            .Pinned = recorded == kModeAgentCA || first_with_fingerprint, .Roots = systemRoots};
    std::vector<std::string> raw;
    raw.reserve(chain.Certificates.size());
    for (X509* c : chain.Certificates) raw.push_back(ossl::CertDER(*c));
    auto way = v.VerifyWay(raw);
    if (!way) {
      Error err = std::move(way).error();
      if (err.Find<agentca::PinnedError>() == nullptr) return err;
      if (first_with_fingerprint) {
        return Error::WithCause(
            err.Message() + ". If this address of the server has a public certificate, remove "
                            "agent.server_ca_fingerprint from agent.yaml",
            err);
      }
      return Error::WithCause(err.Message() + ". Only if the server was moved on purpose: delete " +
                                  base::UTF8Of(trustPath()) + " on this system and restart the agent",
                              err);
    }
    trust.seen = *way;
    if (recorded.empty() && enrolled) recordTrust(*way);
    return Ok();
  };
}

tlsSettings agent::serverTLS(std::string_view ca_pem) {
  tlsSettings s = tlsConfig(ca_pem);
  if (s.VerifyPeer) s.VerifyPeer = verifyServer(ca_pem);
  return s;
}

Result<clientPtr> agent::serverClient(const agentIdentity& ident) {
  QV_ASSIGN_OR_RETURN(clientPtr base_client, mtlsClient(ident));
  if (!base_client->TLS.VerifyPeer) return base_client;
  auto c = std::make_shared<serverHTTPClient>();
  c->TLS = {.InsecureSkipVerify = false, .VerifyPeer = verifyServer(ident.CAPEM)};
  c->ClientCertPEM = base_client->ClientCertPEM;
  c->ClientKeyPEM = base_client->ClientKeyPEM.Clone();
  c->Timeout = base_client->Timeout;
  return clientPtr(std::move(c));
}

}  // namespace quorvane::agentcmd
