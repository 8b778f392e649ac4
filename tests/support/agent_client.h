#pragma once

// An agent as the server sees it, for tests and benchmarks: enrols with the
// enrolment token, then calls the agent API with its client certificate or
// its secret. It speaks the protocol on its own (libcurl and its own JSON),
// sharing no code with the server's handlers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testsupport {

// One answer: the status, the raw body, the header fields (names in lower
// case) and the body as JSON (discarded when it is none).
struct AgentAnswer {
  int Status = 0;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Header;
  nlohmann::json JSON;
  // The value of the first header field of that (lower-case) name.
  std::string Get(std::string_view name) const;
};

// How the agent reaches the server.
struct AgentClientOptions {
  // "https://127.0.0.1:8444" (or http for a proxy's plain side).
  std::string BaseURL;
  // PEM file of the CA the server's certificate must chain to.
  std::filesystem::path TrustFile;
  // Folder for the key and the certificate files.
  std::filesystem::path Dir;
  std::chrono::seconds Timeout{10};
  // Header fields sent with every call, "Name: value".
  std::vector<std::string> ExtraHeader;
};

class AgentClient {
 public:
  explicit AgentClient(AgentClientOptions options);

  // Makes a P-256 key in Dir (once) and a certificate request for it with openssl.
  std::string NewCSR();
  // POST /api/v1/agents/enroll; on 201 keeps the ID, the secret and the
  // certificate, which later calls then present.
  AgentAnswer Enroll(std::string_view enroll_token, nlohmann::json body);
  // POST /api/v1/agents/{id}/certificate with a new request; on 200 the new
  // certificate replaces the held one.
  AgentAnswer RenewCertificate();
  AgentAnswer Heartbeat(const nlohmann::json& body);
  AgentAnswer Inventory(std::string_view body);
  AgentAnswer Removed(const nlohmann::json& body);
  // Any call under the agent's path ("heartbeat", "tasks", ...).
  AgentAnswer Call(std::string_view method, std::string_view rest, std::string_view body);
  // A call to any path with any header: the raw protocol.
  AgentAnswer Raw(std::string_view method, std::string_view path, std::string_view body,
                  const std::vector<std::string>& header);

  const std::string& ID() const { return id_; }
  const std::string& Secret() const { return secret_; }
  // Whether calls present the client certificate, or only the secret.
  void UseCertificate(bool on) { use_cert_ = on; }
  // Presents another certificate and key (files) instead of the agent's own.
  void UseCertificateFiles(std::filesystem::path cert, std::filesystem::path key);
  void UseSecret(std::string secret) { secret_ = std::move(secret); }
  void UseID(std::string id) { id_ = std::move(id); }
  std::filesystem::path CertFile() const { return cert_file_; }
  std::filesystem::path KeyFile() const { return key_file_; }

 private:
  AgentClientOptions options_;
  std::string id_, secret_;
  bool use_cert_ = true;
  std::filesystem::path cert_file_, key_file_;
};

}  // namespace quorvane::testsupport
