#pragma once

// A small ACME CA on loopback for the client's tests: it speaks enough of
// RFC 8555 to issue a certificate (it validates nothing), and a hook lets a
// test answer any request itself to play a broken or hostile CA.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acme/http_solver.h"
#include "base/error.h"
#include "base/mutex.h"
#include "httpd/handler.h"
#include "ossl/ossl.h"

namespace quorvane::httpd {
class Server;
}

namespace quorvane::acme {

class FakeCA {
 public:
  static Result<std::unique_ptr<FakeCA>> Start();
  ~FakeCA();

  std::string BaseURL() const;
  std::string DirectoryURL() const { return BaseURL() + "/dir"; }

  // One request as the CA saw it; for POSTs the decoded JWS.
  struct Seen {
    std::string Method, Path;
    std::string ProtectedJSON, PayloadJSON;
  };
  // Answers a request instead of the CA when it returns true.
  using Hook = std::function<bool(const Seen& req, httpd::Response& resp)>;
  void SetHook(Hook hook);

  // Knobs.
  std::atomic<int> RejectNonces{0};    // answer this many POSTs with badNonce
  std::atomic<bool> RequireEAB{false};
  std::atomic<bool> OrderStaysProcessing{false};
  std::string RetryAfter;              // sent with every order and authorization poll (set before use)

  std::vector<Seen> Requests() const;
  int Count(std::string_view path_prefix) const;
  // Accounts registered so far.
  int Accounts() const;

 private:
  FakeCA() = default;
  void Serve(httpd::Request& req, httpd::Response& resp);
  void Problem(httpd::Response& resp, int status, std::string_view type, std::string_view detail);
  void JSON(httpd::Response& resp, int status, const std::string& body);

  std::unique_ptr<httpd::Server> srv_;
  ossl::PKeyPtr ca_key_;
  ossl::X509Ptr ca_cert_;

  mutable base::Mutex mu_;
  Hook hook_ QV_GUARDED_BY(mu_);
  std::vector<Seen> seen_ QV_GUARDED_BY(mu_);
  std::set<std::string> nonces_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::string> accounts_ QV_GUARDED_BY(mu_);  // JWK to account URL
  std::vector<std::string> identifiers_ QV_GUARDED_BY(mu_);
  std::set<int> valid_authz_ QV_GUARDED_BY(mu_);
  std::string cert_pem_ QV_GUARDED_BY(mu_);
  int next_nonce_ QV_GUARDED_BY(mu_) = 0;
};

// An HTTP-01 solver that only records what the order asked of it.
class RecordingSolver final : public HTTPSolver {
 public:
  struct Call {
    std::string Op, Domain, Token, KeyAuth;
  };
  Result<void> Present(const base::Context&, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;
  Result<void> CleanUp(const base::Context&, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;
  std::vector<Call> Calls() const;
  // Present fails with this text when it is set.
  void FailPresent(std::string text);

 private:
  mutable base::Mutex mu_;
  std::vector<Call> calls_ QV_GUARDED_BY(mu_);
  std::string fail_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::acme
