#pragma once

// A scripted agent API on the project's HTTPS server, and an agent wired to
// it, for the agent's unit tests.

#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "agent.h"
#include "agentca/ca.h"
#include "base/file.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::agentcmd::testing {

// A file's text, or "<missing>" when it cannot be read.
inline std::string ReadOr(const std::filesystem::path& p, std::size_t max_bytes = 64u << 20) {
  return base::ReadFile(p, max_bytes).value_or("<missing>");
}

// One request as the server saw it.
struct Seen {
  std::chrono::steady_clock::time_point At;  // when the request arrived
  std::string Method, Path, RawPath, Authorization, ContentType, Body, PeerCN, RawQuery;
};

// What the server answers on one path.
struct Answer {
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers = {};
};

// Made once per test binary: the PKI of the server's certificate (trusted
// as the agents' system store) and an agent CA that signs the agents'
// client certificates.
struct Material {
  base::TempDir Dir = base::TempDir::Make("agent-test").value();
  httpd::TestPKI PKI = httpd::TestPKI::Make(Dir.Path()).value();
  agentca::CA CA = agentca::LoadOrCreate(Dir.Path() / "agent-ca", base::RealClock::Get()).value();
  std::string Read(const std::filesystem::path& p) const { return base::ReadFile(p).value(); }
  // Destroyed at exit, which removes its folder.
  static Material& Get() {
    static Material m;
    return m;
  }
};

inline agentca::SystemRoots StoreOf(const std::string& pem) {
  auto store = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  for (const auto& b : ossl::DecodePEMBlocks(pem)) {
    if (auto c = ossl::ParseCertDER(b.Bytes.View())) X509_STORE_add_cert(store.get(), c->get());
  }
  return [store] { return store.get(); };
}

class ScriptedServer {
 public:
  // Answers from the table by path; an enrolment without a scripted answer
  // signs the request with the agent CA.
  explicit ScriptedServer(bool client_ca = true) {
    auto& m = Material::Get();
    router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) { serve(req, res); });
    auto cert = httpd::Certificate::LoadFiles(m.PKI.ServerCertA, m.PKI.ServerKeyA).value();
    httpd::TLSOptions tls{.GetCertificate = [cert] { return cert; },
                          .ClientCAPEM = client_ca ? m.CA.CertPEM() + m.Read(m.PKI.CACert) : std::string()};
    server_ = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .TLS = tls,
                                     .Runtime = &runtime_})
                  .value();
  }

  // A request still held would keep a worker, and so the runtime's join, waiting.
  ~ScriptedServer() { Release(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string URL() const { return fmt::format("https://127.0.0.1:{}", server_->Port()); }

  void Script(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Answers used once each, in order, before the table's answer for path.
  void Queue(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) queued_[path].push_back(std::move(a));
  }
  // Requests to path wait until Release.
  void Hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_path_ = path;
  }
  // Waits until n requests wait on the held path.
  bool WaitHeld(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_path_.clear();
    cv_.notify_all();
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return {seen_.begin(), seen_.end()};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // The ID that later enrolments get.
  void EnrollAs(std::string id) {
    std::lock_guard lock(mu_);
    enroll_id_ = std::move(id);
  }

 private:
  void serve(httpd::Request& req, httpd::Response& res) {
    Seen s{.At = std::chrono::steady_clock::now(),
           .Method = req.Method(), .Path = req.Path(), .RawPath = req.RawPath().empty() ? req.Path() : req.RawPath(),
           .Authorization = std::string(req.Header().Get("Authorization")),
           .ContentType = std::string(req.Header().Get("Content-Type")), .Body = req.ReadAllBody().value_or(""),
           .PeerCN = req.PeerCertificate() ? ossl::SubjectCommonName(*req.PeerCertificate()) : "",
           .RawQuery = req.RawQuery()};
    std::optional<Answer> a;
    {
      std::unique_lock lock(mu_);
      seen_.push_back(s);
      if (!held_path_.empty() && s.Path == held_path_) {
        waiting_++;
        cv_.notify_all();
        cv_.wait(lock, [&] { return held_path_.empty(); });
        waiting_--;
      }
      if (auto q = queued_.find(s.Path); q != queued_.end() && !q->second.empty()) {
        a = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto it = answers_.find(s.Path); it != answers_.end()) {
        a = it->second;
      }
    }
    if (!a && s.Path == "/api/v1/agents/enroll") a = enroll(s.Body);
    if (!a && s.Path.starts_with("/api/v1/agents/") && s.Path.ends_with("/certificate")) a = renew(s.Path, s.Body);
    if (!a && s.Path == "/whoami") a = Answer{200, nlohmann::json{{"cn", s.PeerCN}}.dump()};
    if (!a) a = Answer{404, R"({"error":"not found"})"};
    res.Header().Set("Content-Type", "application/json");
    for (const auto& [k, v] : a->Headers) res.Header().Set(k, v);
    res.WriteHeader(a->Status);
    res.Write(a->Body);
  }

  Answer enroll(const std::string& body) {
    auto& m = Material::Get();
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = enroll_id_;
    }
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("csr")) return {400, R"({"error":"invalid request body"})"};
    auto cert = m.CA.SignCSR(doc["csr"].get<std::string>(), id);
    if (!cert) return {400, R"({"error":"invalid certificate signing request"})"};
    return {201, nlohmann::json{{"id", id}, {"client_cert_pem", *cert}, {"ca_cert_pem", m.CA.CertPEM()},
                                {"secret", "s3cr3t-value"}}
                     .dump()};
  }

  // Signs the request for the agent of the path, as the server renews.
  static Answer renew(const std::string& path, const std::string& body) {
    auto& m = Material::Get();
    std::string id = path.substr(15, path.size() - 15 - 12);
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("csr")) return {400, R"({"error":"a certificate signing request is required"})"};
    auto cert = m.CA.SignCSR(doc["csr"].get<std::string>(), id);
    if (!cert) return {400, R"({"error":"invalid certificate signing request"})"};
    return {200, nlohmann::json{{"id", id}, {"client_cert_pem", *cert}, {"ca_cert_pem", m.CA.CertPEM()}}.dump()};
  }

  // The handlers' state comes first so that it outlives the server and the
  // runtime's workers, which are stopped and joined before it goes.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::deque<Seen> seen_;
  std::string held_path_;
  std::size_t waiting_ = 0;
  std::string enroll_id_ = "agent-1";
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 64}};
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
};

// Host facts that touch nothing of the machine.
inline hostFacts FakeFacts() {
  return {.FQDN = [] { return std::string("host.example"); },
          .OSName = [] { return std::string("TestOS 1"); },
          .Probe = [](std::string_view) { return std::optional<std::string>(); },
          .Interfaces = [] { return std::vector<interfaceAddr>{}; }};
}

// An agent for server_url with its data folder in dir, trusting the test
// PKI as its system store; its log lines go to log.
inline std::unique_ptr<agent> MakeAgent(config::Agent cfg, const base::Clock& clock,
                                        std::shared_ptr<logging::LineBuffer> log) {
  auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, log);
  auto a = std::make_unique<agent>(cfg, logger, clock, FakeFacts());
  a->systemRoots = StoreOf(Material::Get().Read(Material::Get().PKI.CACert));
  a->hostname = "host.example";
  a->caps = {"file", "http01-webroot", "scan", "remove"};
  std::string ca_pem;
  if (auto ident = a->loadIdentity()) ca_pem = ident->CAPEM;
  auto first = std::make_shared<serverHTTPClient>();
  first->TLS = a->serverTLS(ca_pem);
  a->setClient(std::move(first));
  return a;
}

// An agent of the scripted server, as if enrolled as id, its data folder
// in dir; max_parallel as given.
inline std::unique_ptr<agent> EnrolledAgent(const ScriptedServer& server, const std::filesystem::path& dir,
                                            const base::Clock& clock, std::shared_ptr<logging::LineBuffer> log,
                                            std::string id, std::int64_t max_parallel = 4) {
  config::Agent cfg;
  cfg.ServerURL = server.URL();
  cfg.DataDir = (dir / "data").string();
  cfg.MaxParallel = max_parallel;
  auto a = MakeAgent(cfg, clock, std::move(log));
  a->setIdentity(std::move(id), base::Secret(std::string("sec")));
  return a;
}

inline std::string Joined(const logging::LineBuffer& log) {
  std::string all;
  for (const auto& l : log.Lines()) all += l + "\n";
  return all;
}

}  // namespace quorvane::agentcmd::testing
