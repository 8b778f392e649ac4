#pragma once

// A FortiGate for the tests: an HTTPS REST endpoint with a self-signed
// certificate that keeps local certificates, the settings objects and
// firewall VIPs, and checks requests the way a device does.

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/tls.h"

namespace quorvane::deploy::testing {

// 2026-11-11 12:00:00 UTC.
constexpr std::time_t kFGIssued = 1794398400;

// A leaf (P-256) for example.com issued at not_before by a CA of its own,
// or self-signed.
struct FGMaterial {
  std::string LeafPEM, KeyPEM, IssuerPEM;
};
FGMaterial MakeFGMaterial(std::time_t not_before, bool self_signed = false);

// What an import request carried, as the device read it.
struct FGImport {
  std::string CertName;
  std::string Password;
  int MACDigest = 0;           // NID of the MAC's digest
  int CertEncryption = 0;      // NID of the certificates' encryption (a PBE or PBES2)
  int KeyEncryption = 0;       // NID of the key's encryption
  std::vector<std::string> CertificatesDER;  // in bag order
  bool KeyMatchesFirst = false;
};

struct FGCall {
  std::string Method, Path, RawPath, RawQuery, Body;
};

// A canned answer for requests of one method to one API path (after
// "/api/v2/", decoded).
struct FGReply {
  int Status = 200;
  std::string Body;
  bool Stall = false;         // sends the status and half a body, then nothing
  std::size_t Bytes = 0;      // > 0: a JSON envelope of this many bytes, one long name
  int Times = -1;             // answers left; -1: every time
};

class FakeFortiGate {
 public:
  explicit FakeFortiGate(std::string token = "fg-token");
  ~FakeFortiGate();
  FakeFortiGate(const FakeFortiGate&) = delete;
  FakeFortiGate& operator=(const FakeFortiGate&) = delete;

  // "127.0.0.1:PORT".
  std::string Host() const;
  int Port() const { return port_; }

  // Local certificates; key_pem lets the admin interface present it.
  void AddLocal(const std::string& name, const std::string& cert_pem, const std::string& key_pem = "",
                const std::string& chain_pem = "");
  std::vector<std::string> Locals() const;
  // An object's fields ("firewall", "vip", "web" for a VIP); null when missing.
  nlohmann::json Object(const std::string& path, const std::string& name, const std::string& mkey = "") const;
  void SetObject(const std::string& path, const std::string& name, const std::string& mkey, nlohmann::json fields);
  void DropObject(const std::string& path, const std::string& name, const std::string& mkey = "");
  // Something the usage answers do not report uses name: deleting it fails.
  void Pin(const std::string& name);
  // Entries added to every usage answer as they are.
  void AddUsageEntry(nlohmann::json entry);

  void Reply(const std::string& method, const std::string& api_path, FGReply reply);
  // The modern PKCS#12 encoding is refused with an API error.
  void RefuseModern(bool on);
  // > 0: a change of admin-server-cert cuts the request's connection and
  // refuses connections for this long, like a restarting admin interface.
  void RestartAdminFor(std::chrono::milliseconds down);
  // Whether the admin interface presents the chain with the certificate
  // named by admin-server-cert.
  void ServeChain(bool on);

  std::vector<FGCall> Calls() const;
  std::vector<FGImport> Imports() const;

 private:
  struct local {
    std::string cert_pem, key_pem, chain_pem;
  };
  void Serve(httpd::Request& req, httpd::Response& res);
  void Route(httpd::Request& req, httpd::Response& res, const std::vector<std::string>& segments,
             const std::string& body);
  void Import(httpd::Response& res, const std::string& body);
  void Usage(httpd::Request& req, httpd::Response& res);
  std::shared_ptr<const httpd::Certificate> Presented() const;
  void Listen();
  void Restart(std::chrono::milliseconds down);
  bool UsedLocked(const std::string& name) const;

  const std::string token_;
  std::shared_ptr<const httpd::Certificate> own_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, local>> locals_;
  std::map<std::string, nlohmann::json> objects_;  // "path name" or "path name\nmkey"
  std::vector<std::string> pinned_;
  std::vector<nlohmann::json> usage_extra_;
  std::map<std::string, FGReply> replies_;  // "METHOD path"
  bool refuse_modern_ = false;
  std::chrono::milliseconds admin_down_{0};
  bool serve_chain_ = true;
  std::vector<FGCall> calls_;
  std::vector<FGImport> imports_;
  std::unique_ptr<httpd::Server> server_;

  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Context::Background());
  std::vector<std::thread> restarts_;
  httpd::Router router_;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 8}};
};

}  // namespace quorvane::deploy::testing
