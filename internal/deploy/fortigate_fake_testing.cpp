#include "deploy/fortigate_fake_testing.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/base64.h"
#include "base/error.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"

namespace quorvane::deploy::testing {
namespace {

template <auto Free>
struct FGFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using FGKey = std::unique_ptr<EVP_PKEY, FGFree<EVP_PKEY_free>>;
using FGCert = std::unique_ptr<X509, FGFree<X509_free>>;
using FGP12 = std::unique_ptr<PKCS12, FGFree<PKCS12_free>>;

std::string FGBioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string FGCertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  return FGBioText(b);
}

FGCert FGSign(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, std::time_t not_before, bool ca) {
  FGCert c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x10);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(c.get()), not_before);
  ASN1_TIME_set(X509_getm_notAfter(c.get()), not_before + 90L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(c.get(), ext, -1);
  X509_EXTENSION_free(ext);
  QV_CHECK(X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing a test certificate works");
  return c;
}

std::string FGError(int status, int code, std::string_view cli) {
  nlohmann::json out = {{"http_status", status}, {"status", "error"}, {"error", code}};
  if (!cli.empty()) out["cli_error"] = std::string(cli);
  return out.dump();
}

std::string FGSuccess(const nlohmann::json& results) {
  nlohmann::json out = {{"http_status", 200}, {"status", "success"}, {"results", results}};
  return out.dump();
}

void FGAnswer(httpd::Response& res, int status, const std::string& body) {
  res.Header().Set("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write(body);
}

// Whether every object in v has its keys in lexical order (as sent).
bool FGSortedKeys(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    std::string prev;
    bool first = true;
    for (const auto& [k, child] : v.items()) {
      if (!first && k < prev) return false;
      first = false;
      prev = k;
      if (!FGSortedKeys(child)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& child : v) {
      if (!FGSortedKeys(child)) return false;
    }
  }
  return true;
}

// Whether the raw query's keys come in lexical order and decode.
bool FGSortedQuery(std::string_view raw) {
  if (raw.empty()) return true;
  std::string prev;
  for (std::string_view pair : base::Split(raw, "&")) {
    auto key = httpd::QueryUnescape(pair.substr(0, pair.find('=')));
    if (!key || *key < prev) return false;
    prev = *key;
  }
  return true;
}

bool FGRefers(const nlohmann::json& value, const std::string& name) {
  if (value.is_string()) return value.get<std::string>() == name;
  if (!value.is_array()) return false;
  return std::any_of(value.begin(), value.end(), [&](const nlohmann::json& e) {
    return e.is_object() && e.contains("name") && e["name"] == name;
  });
}

std::string FGObjectKey(const std::string& path, const std::string& name, const std::string& mkey) {
  return mkey.empty() ? path + " " + name : path + " " + name + "\n" + mkey;
}

// Objects that live once per VDOM (the rest are global).
bool FGPerVdom(const std::string& path) { return path == "vpn.ssl" || path == "user" || path == "web-proxy" || path == "firewall"; }

int FGAlgorithm(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  return OBJ_obj2nid(obj);
}

// Opens the file as the device does; an error text when it does not open.
std::string FGReadPFX(const std::string& der, const std::string& password, FGImport& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  FGP12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) return "no PKCS#12 file";
  const int pass_len = static_cast<int>(password.size());
  if (PKCS12_verify_mac(p12.get(), password.c_str(), pass_len) != 1) return "MAC does not verify";
  const X509_ALGOR* mac_alg = nullptr;
  PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, p12.get());
  out.MACDigest = FGAlgorithm(mac_alg);
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) return "no safes";
  FGKey key;
  std::string failure;
  for (int i = 0; i < sk_PKCS7_num(safes) && failure.empty(); i++) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(safe);
    } else if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      bags = PKCS12_unpack_p7encdata(safe, password.c_str(), pass_len);
      out.CertEncryption = FGAlgorithm(safe->d.encrypted->enc_data->algorithm);
    }
    if (bags == nullptr) {
      failure = "a safe does not open";
      break;
    }
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); j++) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      if (PKCS12_SAFEBAG_get_nid(bag) == NID_certBag) {
        FGCert cert(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* buf = nullptr;
        int n = i2d_X509(cert.get(), &buf);
        out.CertificatesDER.emplace_back(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        OPENSSL_free(buf);
      } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        out.KeyEncryption = FGAlgorithm(alg);
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, password.c_str(), pass_len);
        if (p8 == nullptr) {
          failure = "the key does not open";
          break;
        }
        key.reset(EVP_PKCS82PKEY(p8));
        PKCS8_PRIV_KEY_INFO_free(p8);
      }
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!failure.empty()) return failure;
  if (!key || out.CertificatesDER.empty()) return "key or certificate missing";
  const auto* c = reinterpret_cast<const unsigned char*>(out.CertificatesDER.front().data());
  FGCert first(d2i_X509(nullptr, &c, static_cast<long>(out.CertificatesDER.front().size())));
  out.KeyMatchesFirst = first && X509_check_private_key(first.get(), key.get()) == 1;
  return "";
}

std::string FGDERToPEM(const std::string& der) {
  const auto* c = reinterpret_cast<const unsigned char*>(der.data());
  FGCert cert(d2i_X509(nullptr, &c, static_cast<long>(der.size())));
  return cert ? FGCertPEM(cert.get()) : "";
}

std::string FGKeyPEM(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return FGBioText(b);
}

}  // namespace

FGMaterial MakeFGMaterial(std::time_t not_before, bool self_signed) {
  FGKey leaf_key(EVP_EC_gen("P-256"));
  FGMaterial out;
  if (self_signed) {
    FGCert leaf = FGSign("example.com", leaf_key.get(), nullptr, nullptr, not_before, false);
    out.LeafPEM = FGCertPEM(leaf.get());
  } else {
    FGKey ca_key(EVP_EC_gen("P-256"));
    FGCert ca = FGSign("FortiGate Test CA", ca_key.get(), nullptr, nullptr, not_before - 86400, true);
    FGCert leaf = FGSign("example.com", leaf_key.get(), ca.get(), ca_key.get(), not_before, false);
    out.LeafPEM = FGCertPEM(leaf.get());
    out.IssuerPEM = FGCertPEM(ca.get());
  }
  out.KeyPEM = FGKeyPEM(leaf_key.get());
  return out;
}

FakeFortiGate::FakeFortiGate(std::string token) : token_(std::move(token)) {
  FGMaterial own = MakeFGMaterial(std::time(nullptr) - 3600, true);
  auto cert = httpd::Certificate::FromPEM(own.LeafPEM, own.KeyPEM);
  QV_CHECK(cert.has_value(), "a fresh self-signed certificate loads");
  own_ = *cert;
  for (const auto& [path, name, fields] : {
           std::tuple{"system", "global", nlohmann::json{{"hostname", "FGT"}, {"admin-server-cert", "Fortinet_Factory"}}},
           std::tuple{"vpn.ssl", "settings", nlohmann::json{{"servercert", "Fortinet_Factory"}}},
           std::tuple{"user", "setting", nlohmann::json{{"auth-cert", "Fortinet_Factory"}}},
           std::tuple{"web-proxy", "global", nlohmann::json{{"ssl-cert", "Fortinet_Factory"}}},
           std::tuple{"system", "dns", nlohmann::json{{"ssl-certificate", "Fortinet_Factory"}}},
           std::tuple{"system", "ftm-push", nlohmann::json{{"server-cert", "Fortinet_Factory"}}},
       }) {
    objects_[FGObjectKey(path, name, "")] = fields;
  }
  locals_.push_back({"Fortinet_Factory", local{.cert_pem = own.LeafPEM, .key_pem = "", .chain_pem = ""}});
  router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) { Serve(req, res); });
  Listen();
  QV_CHECK(server_ != nullptr, "a loopback port is free");
  port_ = server_->Port();
}

FakeFortiGate::~FakeFortiGate() {
  stop_.second();
  for (auto& t : restarts_) t.join();
  std::unique_ptr<httpd::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server) server->Close();
}

void FakeFortiGate::Listen() {
  httpd::ServerOptions options{.Addr = "127.0.0.1:" + std::to_string(port_), .Handler = router_.AsHandler(),
                               .Runtime = &runtime_};
  options.TLS = httpd::TLSOptions{.GetCertificate = [this] { return Presented(); }};
  auto server = httpd::Server::Listen(std::move(options));
  std::lock_guard lock(mu_);
  if (server) server_ = std::move(*server);
}

std::shared_ptr<const httpd::Certificate> FakeFortiGate::Presented() const {
  std::lock_guard lock(mu_);
  auto global = objects_.find(FGObjectKey("system", "global", ""));
  if (global == objects_.end()) return own_;
  const std::string name = global->second.value("admin-server-cert", "");
  for (const auto& [n, l] : locals_) {
    if (n != name || l.key_pem.empty()) continue;
    auto cert = httpd::Certificate::FromPEM(serve_chain_ ? l.cert_pem + l.chain_pem : l.cert_pem, l.key_pem);
    if (cert) return *cert;
  }
  return own_;
}

void FakeFortiGate::Restart(std::chrono::milliseconds down) {
  std::unique_ptr<httpd::Server> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(server_);
  }
  if (old) old->Close();
  old.reset();
  if (stop_.first.WaitFor(down)) return;
  Listen();
}

std::string FakeFortiGate::Host() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeFortiGate::AddLocal(const std::string& name, const std::string& cert_pem, const std::string& key_pem,
                             const std::string& chain_pem) {
  std::lock_guard lock(mu_);
  locals_.push_back({name, local{.cert_pem = cert_pem, .key_pem = key_pem, .chain_pem = chain_pem}});
}

std::vector<std::string> FakeFortiGate::Locals() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, _] : locals_) out.push_back(n);
  return out;
}

nlohmann::json FakeFortiGate::Object(const std::string& path, const std::string& name, const std::string& mkey) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(FGObjectKey(path, name, mkey));
  return it == objects_.end() ? nlohmann::json() : it->second;
}

void FakeFortiGate::SetObject(const std::string& path, const std::string& name, const std::string& mkey,
                              nlohmann::json fields) {
  std::lock_guard lock(mu_);
  if (!mkey.empty()) fields["name"] = mkey;
  objects_[FGObjectKey(path, name, mkey)] = std::move(fields);
}

void FakeFortiGate::DropObject(const std::string& path, const std::string& name, const std::string& mkey) {
  std::lock_guard lock(mu_);
  objects_.erase(FGObjectKey(path, name, mkey));
}

void FakeFortiGate::Pin(const std::string& name) {
  std::lock_guard lock(mu_);
  pinned_.push_back(name);
}

void FakeFortiGate::AddUsageEntry(nlohmann::json entry) {
  std::lock_guard lock(mu_);
  usage_extra_.push_back(std::move(entry));
}

void FakeFortiGate::Reply(const std::string& method, const std::string& api_path, FGReply reply) {
  std::lock_guard lock(mu_);
  replies_[method + " " + api_path] = std::move(reply);
}

void FakeFortiGate::RefuseModern(bool on) {
  std::lock_guard lock(mu_);
  refuse_modern_ = on;
}

void FakeFortiGate::RestartAdminFor(std::chrono::milliseconds down) {
  std::lock_guard lock(mu_);
  admin_down_ = down;
}

void FakeFortiGate::ServeChain(bool on) {
  std::lock_guard lock(mu_);
  serve_chain_ = on;
}

std::vector<FGCall> FakeFortiGate::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FGImport> FakeFortiGate::Imports() const {
  std::lock_guard lock(mu_);
  return imports_;
}

bool FakeFortiGate::UsedLocked(const std::string& name) const {
  if (std::find(pinned_.begin(), pinned_.end(), name) != pinned_.end()) return true;
  for (const auto& [_, fields] : objects_) {
    for (const auto& [field, value] : fields.items()) {
      if (field != "name" && FGRefers(value, name)) return true;
    }
  }
  return false;
}

void FakeFortiGate::Serve(httpd::Request& req, httpd::Response& res) {
  auto body = req.ReadAllBody();
  FGCall call{.Method = req.Method(), .Path = req.Path(), .RawPath = req.RawPath(), .RawQuery = req.RawQuery(),
              .Body = body ? *body : ""};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  if (req.Header().Get("Authorization") != "Bearer " + token_) return FGAnswer(res, 401, "");
  if (req.Header().Get("Accept") != "application/json") return FGAnswer(res, 406, FGError(406, -1, "Accept"));
  if (!call.Body.empty()) {
    auto doc = nlohmann::ordered_json::parse(call.Body, nullptr, false);
    if (req.Header().Get("Content-Type") != "application/json" || doc.is_discarded() || !FGSortedKeys(doc)) {
      return FGAnswer(res, 400, FGError(400, -1, "body"));
    }
  }
  if (!FGSortedQuery(call.RawQuery)) return FGAnswer(res, 400, FGError(400, -1, "query"));

  // Each raw segment decoded on its own: an escaped "/" stays inside its name.
  std::vector<std::string> segments;
  std::string_view raw = call.RawPath;
  if (!raw.starts_with("/api/v2/")) return FGAnswer(res, 404, "<html>not found</html>");
  for (std::string_view s : base::Split(raw.substr(8), "/")) {
    auto decoded = httpd::PathUnescape(s);
    if (!decoded) return FGAnswer(res, 400, FGError(400, -1, "path"));
    segments.push_back(*decoded);
  }
  std::string api_path = base::Join(segments, "/");
  std::optional<FGReply> canned;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(call.Method + " " + api_path);
    if (it != replies_.end() && it->second.Times != 0) {
      canned = it->second;
      if (it->second.Times > 0) it->second.Times--;
    }
  }
  if (canned) {
    if (canned->Stall) {
      res.Header().Set("Content-Type", "application/json");
      auto stream = res.StartStream();
      stream->Write(R"({"status":"success","results":[)");
      stream->Context().Wait();
      return;
    }
    std::string out = canned->Body;
    if (canned->Bytes > 0) {
      out = R"({"status":"success","results":[{"name":")";
      out.append(canned->Bytes > out.size() + 4 ? canned->Bytes - out.size() - 4 : 0, 'x');
      out += R"("}]})";
    }
    return FGAnswer(res, canned->Status, out);
  }
  Route(req, res, segments, call.Body);
}

void FakeFortiGate::Route(httpd::Request& req, httpd::Response& res, const std::vector<std::string>& seg,
                          const std::string& body) {
  const std::string& method = req.Method();
  const std::string vdom(req.Query().Get("vdom"));
  if (!vdom.empty() && vdom != "root") return FGAnswer(res, 404, FGError(404, -3, "vdom"));
  const auto n = seg.size();
  if (method == "GET" && n == 3 && seg[0] == "monitor" && seg[1] == "system" && seg[2] == "status") {
    return FGAnswer(res, 200, FGSuccess({{"version", "v7.4.3"}}));
  }
  if (method == "POST" && n == 4 && seg[0] == "monitor" && seg[1] == "vpn-certificate" && seg[2] == "local" &&
      seg[3] == "import") {
    return Import(res, body);
  }
  if (method == "GET" && n == 4 && seg[0] == "monitor" && seg[1] == "system" && seg[2] == "object" &&
      seg[3] == "usage") {
    return Usage(req, res);
  }
  if (n < 3 || seg[0] != "cmdb") return FGAnswer(res, 404, FGError(404, -3, ""));
  std::unique_lock lock(mu_);
  if (seg[1] == "vpn.certificate" && seg[2] == "local") {
    if (method == "GET" && n == 3) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [name, _] : locals_) list.push_back({{"name", name}});
      return FGAnswer(res, 200, FGSuccess(list));
    }
    if (n != 4) return FGAnswer(res, 404, FGError(404, -3, ""));
    auto it = std::find_if(locals_.begin(), locals_.end(), [&](const auto& l) { return l.first == seg[3]; });
    if (it == locals_.end()) return FGAnswer(res, 404, FGError(404, -3, ""));
    if (method == "GET") {
      return FGAnswer(res, 200, FGSuccess(nlohmann::json::array({{{"name", it->first}, {"certificate", it->second.cert_pem}}})));
    }
    if (method == "DELETE") {
      if (UsedLocked(seg[3])) return FGAnswer(res, 500, FGError(500, -23, "entry is used by other entries"));
      locals_.erase(it);
      return FGAnswer(res, 200, FGSuccess(nullptr));
    }
    return FGAnswer(res, 405, FGError(405, -1, ""));
  }
  if (n != 3 && n != 4) return FGAnswer(res, 404, FGError(404, -3, ""));
  const std::string key = FGObjectKey(seg[1], seg[2], n == 4 ? seg[3] : "");
  auto it = objects_.find(key);
  if (it == objects_.end()) return FGAnswer(res, 404, FGError(404, -3, ""));
  if (method == "GET") {
    // Table entries come as a list of one, settings objects as the object.
    return FGAnswer(res, 200, FGSuccess(n == 4 ? nlohmann::json::array({it->second}) : it->second));
  }
  if (method != "PUT") return FGAnswer(res, 405, FGError(405, -1, ""));
  auto changes = nlohmann::json::parse(body, nullptr, false);
  if (!changes.is_object()) return FGAnswer(res, 400, FGError(400, -1, "body"));
  const std::string admin_before = it->second.value("admin-server-cert", "");
  for (const auto& [field, value] : changes.items()) {
    if (!it->second.contains(field)) return FGAnswer(res, 500, FGError(500, -651, "unknown field " + field));
  }
  for (const auto& [field, value] : changes.items()) it->second[field] = value;
  const bool restart = key == FGObjectKey("system", "global", "") && admin_down_.count() > 0 &&
                       it->second.value("admin-server-cert", "") != admin_before;
  const auto down = admin_down_;
  lock.unlock();
  if (restart) {
    // The admin interface restarts before it answers: the connection is cut.
    {
      std::lock_guard rlock(mu_);
      restarts_.emplace_back([this, down] { Restart(down); });
    }
    req.Context().Wait();
    return;
  }
  FGAnswer(res, 200, FGSuccess(nullptr));
}

void FakeFortiGate::Import(httpd::Response& res, const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || doc.value("type", "") != "pkcs12" || doc.value("scope", "") != "global" ||
      !doc.contains("certname") || !doc.contains("password") || !doc.contains("file_content")) {
    return FGAnswer(res, 400, FGError(400, -1, "import fields"));
  }
  const std::string content = doc.value("file_content", "");
  auto der = base::DecodeBase64(content);
  if (content.size() % 4 != 0 || !der) return FGAnswer(res, 500, FGError(500, -1, "file_content is no padded Base64"));
  FGImport seen{.CertName = doc.value("certname", ""), .Password = doc.value("password", "")};
  const std::string failure = FGReadPFX(*der, seen.Password, seen);
  std::lock_guard lock(mu_);
  imports_.push_back(seen);
  if (!failure.empty()) return FGAnswer(res, 500, FGError(500, -328, failure));
  if (refuse_modern_ && seen.MACDigest == NID_sha256) {
    return FGAnswer(res, 500, FGError(500, -328, "Could not import the PKCS12 file"));
  }
  if (std::any_of(locals_.begin(), locals_.end(), [&](const auto& l) { return l.first == seen.CertName; })) {
    return FGAnswer(res, 500, FGError(500, -5, "entry exists"));
  }
  std::string chain;
  for (std::size_t i = 1; i < seen.CertificatesDER.size(); i++) chain += FGDERToPEM(seen.CertificatesDER[i]);
  // The key is kept only so that the admin interface can present the certificate.
  std::string key_pem;
  {
    PKCS12* p12 = nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der->size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (p12 != nullptr && PKCS12_parse(p12, seen.Password.c_str(), &key, &cert, nullptr) == 1) {
      key_pem = FGKeyPEM(key);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
  }
  locals_.push_back({seen.CertName, local{.cert_pem = FGDERToPEM(seen.CertificatesDER.front()), .key_pem = key_pem,
                                          .chain_pem = chain}});
  FGAnswer(res, 200, FGSuccess(nlohmann::json{{"status", "success"}}));
}

void FakeFortiGate::Usage(httpd::Request& req, httpd::Response& res) {
  const auto& q = req.Query();
  if (q.Get("q_path") != "vpn.certificate" || q.Get("q_name") != "local" || q.Get("mkey").empty()) {
    return FGAnswer(res, 400, FGError(400, -1, "usage query"));
  }
  const std::string name(q.Get("mkey"));
  // The scoped answer names the VDOM, the global one does not: the same
  // object may come twice.
  const bool global = q.Get("scope") == "global";
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(mu_);
  for (const auto& [key, fields] : objects_) {
    const auto space = key.find(' ');
    const auto nl = key.find('\n');
    nlohmann::json ref = {{"path", key.substr(0, space)},
                          {"name", key.substr(space + 1, nl == std::string::npos ? std::string::npos : nl - space - 1)}};
    if (nl != std::string::npos) ref["mkey"] = key.substr(nl + 1);
    if (!global && FGPerVdom(key.substr(0, space))) ref["vdom"] = "root";
    bool uses = false;
    for (const auto& [field, value] : fields.items()) uses = uses || (field != "name" && FGRefers(value, name));
    if (uses) list.push_back(ref);
  }
  for (const auto& e : usage_extra_) list.push_back(e);
  FGAnswer(res, 200, FGSuccess({{"currently_using", list}}));
}

}  // namespace quorvane::deploy::testing
