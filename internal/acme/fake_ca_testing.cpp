#include "acme/fake_ca_testing.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "acme/jose_internal.h"
#include "base/clock.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/server.h"
#include "localca/keys.h"
#include "localca/x509_build.h"

namespace quorvane::acme {
namespace {

using nlohmann::json;

std::string DecodeSegment(const json& jws, const char* name) {
  if (!jws.is_object() || !jws.contains(name) || !jws[name].is_string()) return {};
  auto raw = DecodeBase64URL(jws[name].get<std::string>());
  return raw ? *raw : std::string();
}

Result<ossl::X509Ptr> IssueFromCSR(std::string_view csr_der, const std::vector<std::string>& names,
                                      const EVP_PKEY& ca_key, const X509& ca_cert) {
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
  if (!req) return Error("bad CSR");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) return Error("CSR without key");
  QV_ASSIGN_OR_RETURN(auto serial, localca::RandomSerial(16));
  QV_ASSIGN_OR_RETURN(auto subject, localca::MakeName({}, names.empty() ? "" : names.front()));
  auto now = base::RealClock::Get().Now();
  QV_ASSIGN_OR_RETURN(auto cert, localca::NewCertificate(*serial, *subject, X509_get_subject_name(&ca_cert),
                                                         now - std::chrono::hours(1), now + std::chrono::hours(24 * 90),
                                                         *pub));
  QV_RETURN_IF_ERROR(localca::AddSubjectAltNames(*cert, {.DNS = names, .Emails = {}, .IPs = {}}));
  return localca::SignAndReparse(*cert, ca_key);
}

}  // namespace

Result<std::unique_ptr<FakeCA>> FakeCA::Start() {
  std::unique_ptr<FakeCA> ca(new FakeCA());
  QV_ASSIGN_OR_RETURN(ca->ca_key_, localca::GenerateKey("ec256"));
  QV_ASSIGN_OR_RETURN(auto serial, localca::RandomSerial(8));
  QV_ASSIGN_OR_RETURN(auto name, localca::MakeName({}, "Fake ACME CA"));
  auto now = base::RealClock::Get().Now();
  QV_ASSIGN_OR_RETURN(ca->ca_cert_, localca::NewCertificate(*serial, *name, nullptr, now - std::chrono::hours(1),
                                                            now + std::chrono::hours(24 * 365), *ca->ca_key_));
  QV_RETURN_IF_ERROR(localca::AddBasicConstraintsCA(*ca->ca_cert_, 0));
  QV_ASSIGN_OR_RETURN(ca->ca_cert_, localca::SignAndReparse(*ca->ca_cert_, *ca->ca_key_));
  httpd::ServerOptions options;
  options.Addr = "127.0.0.1:0";
  FakeCA* self = ca.get();
  options.Handler = [self](httpd::Request& req, httpd::Response& resp) { self->Serve(req, resp); };
  QV_ASSIGN_OR_RETURN(ca->srv_, httpd::Server::Listen(std::move(options)));
  return ca;
}

FakeCA::~FakeCA() {
  if (srv_) srv_->Close();
  srv_.reset();
}

std::string FakeCA::BaseURL() const { return "http://" + srv_->Addr(); }

void FakeCA::SetHook(Hook hook) {
  base::MutexLock lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeCA::Seen> FakeCA::Requests() const {
  base::MutexLock lock(mu_);
  return seen_;
}

int FakeCA::Count(std::string_view prefix) const {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const auto& s : seen_) n += s.Path.starts_with(prefix) ? 1 : 0;
  return n;
}

int FakeCA::Accounts() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(accounts_.size());
}

void FakeCA::Problem(httpd::Response& resp, int status, std::string_view type, std::string_view detail) {
  resp.Header().Set("Content-Type", "application/problem+json");
  resp.WriteHeader(status);
  resp.Write(json{{"type", "urn:ietf:params:acme:error:" + std::string(type)}, {"detail", detail}, {"status", status}}.dump());
}

void FakeCA::JSON(httpd::Response& resp, int status, const std::string& body) {
  resp.Header().Set("Content-Type", "application/json");
  resp.WriteHeader(status);
  resp.Write(body);
}

void FakeCA::Serve(httpd::Request& req, httpd::Response& resp) {
  const std::string base = BaseURL();
  Seen seen{.Method = req.Method(), .Path = req.Path(), .ProtectedJSON = {}, .PayloadJSON = {}};
  json header, payload;
  if (req.Method() == "POST") {
    auto body = req.ReadAllBody();
    json jws = json::parse(body ? *body : std::string(), nullptr, false);
    seen.ProtectedJSON = DecodeSegment(jws, "protected");
    seen.PayloadJSON = DecodeSegment(jws, "payload");
    header = json::parse(seen.ProtectedJSON, nullptr, false);
    if (!seen.PayloadJSON.empty()) payload = json::parse(seen.PayloadJSON, nullptr, false);
  }
  Hook hook;
  std::string nonce;
  {
    base::MutexLock lock(mu_);
    seen_.push_back(seen);
    hook = hook_;
    nonce = "nonce" + std::to_string(++next_nonce_);
    nonces_.insert(nonce);
  }
  resp.Header().Set("Replay-Nonce", nonce);
  resp.Header().Set("Cache-Control", "no-store");
  if (hook && hook(seen, resp)) return;

  const std::string& path = req.Path();
  if (path == "/dir") {
    json meta = {{"termsOfService", base + "/terms"}};
    if (RequireEAB) meta["externalAccountRequired"] = true;
    return JSON(resp, 200,
                json{{"newNonce", base + "/nonce"}, {"newAccount", base + "/new-acct"}, {"newOrder", base + "/new-order"},
                     {"meta", meta}}
                    .dump());
  }
  if (path == "/nonce") {
    resp.WriteHeader(req.Method() == "HEAD" ? 200 : 204);
    return;
  }
  if (req.Method() != "POST" || !header.is_object()) return Problem(resp, 405, "malformed", "POST a JWS");

  std::string used = header.value("nonce", "");
  std::string url = header.value("url", "");
  bool fresh = false;
  {
    base::MutexLock lock(mu_);
    fresh = nonces_.erase(used) > 0;
  }
  if (!fresh) return Problem(resp, 400, "badNonce", "unknown nonce " + used);
  if (RejectNonces > 0) {
    RejectNonces--;
    return Problem(resp, 400, "badNonce", "JWS has an invalid anti-replay nonce: " + used);
  }
  if (url != base + path) return Problem(resp, 400, "unauthorized", "url header does not match the request");

  base::MutexLock lock(mu_);
  if (path == "/new-acct") {
    std::string jwk = header.contains("jwk") ? header["jwk"].dump() : "";
    if (jwk.empty()) return Problem(resp, 400, "malformed", "newAccount needs a jwk");
    auto it = accounts_.find(jwk);
    if (payload.value("onlyReturnExisting", false)) {
      if (it == accounts_.end()) return Problem(resp, 400, "accountDoesNotExist", "no account for this key");
      resp.Header().Set("Location", it->second);
      return JSON(resp, 200, R"({"status":"valid"})");
    }
    if (RequireEAB && !payload.contains("externalAccountBinding")) {
      return Problem(resp, 400, "externalAccountRequired", "an external account binding is required");
    }
    if (!payload.value("termsOfServiceAgreed", false)) return Problem(resp, 400, "malformed", "terms not agreed");
    std::string acct = base + "/acct/" + std::to_string(accounts_.size() + 1);
    if (it == accounts_.end()) accounts_.emplace(jwk, acct);
    resp.Header().Set("Location", it == accounts_.end() ? acct : it->second);
    return JSON(resp, 201, R"({"status":"valid"})");
  }
  bool known = header.contains("kid") && header["kid"].is_string() &&
               std::any_of(accounts_.begin(), accounts_.end(),
                           [&](const auto& a) { return a.second == header["kid"].get<std::string>(); });
  if (!known) return Problem(resp, 400, "accountDoesNotExist", "unknown kid");

  auto order_json = [&]() {
    json authz = json::array();
    for (std::size_t i = 0; i < identifiers_.size(); i++) authz.push_back(base + "/authz/" + std::to_string(i + 1));
    std::string status = valid_authz_.size() < identifiers_.size() ? "pending" : "ready";
    if (!cert_pem_.empty()) status = OrderStaysProcessing ? "processing" : "valid";
    json o = {{"status", status}, {"authorizations", authz}, {"finalize", base + "/finalize/1"}};
    if (status == "valid") o["certificate"] = base + "/cert/1";
    return o.dump();
  };
  if (!RetryAfter.empty() && (path.starts_with("/order/") || path.starts_with("/authz/"))) {
    resp.Header().Set("Retry-After", RetryAfter);
  }
  if (path == "/new-order") {
    identifiers_.clear();
    valid_authz_.clear();
    cert_pem_.clear();
    for (const auto& id : payload.value("identifiers", json::array())) identifiers_.push_back(id.value("value", ""));
    resp.Header().Set("Location", base + "/order/1");
    return JSON(resp, 201, order_json());
  }
  if (path == "/order/1") return JSON(resp, 200, order_json());
  if (path.starts_with("/authz/")) {
    int i = std::atoi(path.c_str() + 7);
    if (i < 1 || static_cast<std::size_t>(i) > identifiers_.size()) return Problem(resp, 404, "malformed", "no such authz");
    std::string token = "token" + std::to_string(i);
    json challenges = json::array();
    for (const char* type : {"http-01", "dns-01", "tls-alpn-01"}) {
      challenges.push_back({{"type", type}, {"url", base + "/chall/" + std::to_string(i) + "/" + type},
                            {"token", token}, {"status", "pending"}});
    }
    std::string status = valid_authz_.contains(i) ? "valid" : "pending";
    return JSON(resp, 200,
                json{{"identifier", {{"type", "dns"}, {"value", identifiers_[static_cast<std::size_t>(i - 1)]}}},
                     {"status", status},
                     {"challenges", challenges}}
                    .dump());
  }
  if (path.starts_with("/chall/")) {
    valid_authz_.insert(std::atoi(path.c_str() + 7));
    return JSON(resp, 200, R"({"status":"processing"})");
  }
  if (path == "/finalize/1") {
    auto csr = DecodeBase64URL(payload.value("csr", ""));
    if (!csr) return Problem(resp, 400, "badCSR", "csr is no base64url");
    auto cert = IssueFromCSR(*csr, identifiers_, *ca_key_, *ca_cert_);
    if (!cert) return Problem(resp, 400, "badCSR", cert.error().Message());
    cert_pem_ = ossl::EncodePEM("CERTIFICATE", ossl::CertDER(**cert)) +
                ossl::EncodePEM("CERTIFICATE", ossl::CertDER(*ca_cert_));
    return JSON(resp, 200, order_json());
  }
  if (path == "/cert/1") {
    resp.Header().Set("Content-Type", "application/pem-certificate-chain");
    resp.WriteHeader(200);
    resp.Write(cert_pem_);
    return;
  }
  return Problem(resp, 404, "malformed", "no such resource");
}

Result<void> RecordingSolver::Present(const base::Context&, std::string_view domain, std::string_view token,
                                     std::string_view key_auth) {
  base::MutexLock lock(mu_);
  calls_.push_back({"present", std::string(domain), std::string(token), std::string(key_auth)});
  if (!fail_.empty()) return Error(fail_);
  return Ok();
}

Result<void> RecordingSolver::CleanUp(const base::Context&, std::string_view domain, std::string_view token,
                                     std::string_view key_auth) {
  base::MutexLock lock(mu_);
  calls_.push_back({"cleanup", std::string(domain), std::string(token), std::string(key_auth)});
  return Ok();
}

std::vector<RecordingSolver::Call> RecordingSolver::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

void RecordingSolver::FailPresent(std::string text) {
  base::MutexLock lock(mu_);
  fail_ = std::move(text);
}

}  // namespace quorvane::acme
