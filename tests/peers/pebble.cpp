#include "peers/pebble.h"

#include <nlohmann/json.hpp>

#include "peers/http_client.h"

namespace quorvane::peers {

Result<std::unique_ptr<ChallTestSrv>> ChallTestSrv::Start() {
  std::unique_ptr<ChallTestSrv> srv(new ChallTestSrv());
  srv->dns_port_ = FreePort();
  srv->mgmt_port_ = FreePort();
  QV_RETURN_IF_ERROR(srv->Launch({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                                  "-dns01", srv->DNSAddr(), "-management",
                                  "127.0.0.1:" + std::to_string(srv->mgmt_port_), "-http01", "", "-https01", "",
                                  "-tlsalpn01", ""}));
  QV_RETURN_IF_ERROR(srv->WaitReady(srv->mgmt_port_));
  QV_RETURN_IF_ERROR(srv->WaitReady(srv->dns_port_));
  return srv;
}

Result<void> ChallTestSrv::Manage(const std::string& path, const std::string& json) {
  TestRequest req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1:" + std::to_string(mgmt_port_) + path;
  req.Body = json;
  req.ContentType = "application/json";
  QV_ASSIGN_OR_RETURN(auto resp, Fetch(req));
  if (resp.Status != 200) return Error("challtestsrv " + path + ": status " + std::to_string(resp.Status) + ": " + resp.Body);
  return Ok();
}

Result<void> ChallTestSrv::SetTXT(const std::string& host, const std::string& value) {
  return Manage("/set-txt", nlohmann::json{{"host", host}, {"value", value}}.dump());
}

Result<void> ChallTestSrv::ClearTXT(const std::string& host) {
  return Manage("/clear-txt", nlohmann::json{{"host", host}}.dump());
}

Result<void> ChallTestSrv::AddA(const std::string& host, const std::string& address) {
  return Manage("/add-a", nlohmann::json{{"host", host}, {"addresses", {address}}}.dump());
}

Result<void> ChallTestSrv::AddCNAME(const std::string& host, const std::string& target) {
  return Manage("/set-cname", nlohmann::json{{"host", host}, {"target", target}}.dump());
}

Result<std::unique_ptr<Pebble>> Pebble::Start(const PebbleOptions& options) {
  if (options.DNSServer.empty()) return Error("pebble needs a loopback DNS server");
  std::unique_ptr<Pebble> p(new Pebble());
  p->acme_port_ = FreePort();
  p->mgmt_port_ = FreePort();
  p->http_port_ = options.HTTP01Port ? options.HTTP01Port : FreePort();
  p->tls_port_ = options.TLSALPN01Port ? options.TLSALPN01Port : FreePort();
  auto dir = p->Dir().string();
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "7"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-subj", "/CN=pebble test TLS CA", "-keyout", dir + "/tls-ca.key", "-out", dir + "/tls-ca.pem"});
  QV_RETURN_IF_ERROR(RunTool(ca));
  std::vector<std::string> leaf = {"openssl", "req", "-x509"};
  leaf.insert(leaf.end(), ec.begin(), ec.end());
  leaf.insert(leaf.end(), {"-subj", "/CN=localhost", "-CA", dir + "/tls-ca.pem", "-CAkey", dir + "/tls-ca.key",
                           "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", "-addext",
                           "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth",
                           "-keyout", dir + "/tls-key.pem", "-out", dir + "/tls-cert.pem"});
  QV_RETURN_IF_ERROR(RunTool(leaf));

  nlohmann::json cfg = {{"pebble",
                         {{"listenAddress", "127.0.0.1:" + std::to_string(p->acme_port_)},
                          {"managementListenAddress", "127.0.0.1:" + std::to_string(p->mgmt_port_)},
                          {"certificate", dir + "/tls-cert.pem"},
                          {"privateKey", dir + "/tls-key.pem"},
                          {"httpPort", p->http_port_},
                          {"tlsPort", p->tls_port_},
                          {"ocspResponderURL", ""},
                          {"externalAccountBindingRequired", options.ExternalAccountBinding}}}};
  if (options.ExternalAccountBinding) {
    QV_ASSIGN_OR_RETURN(auto raw, RunTool({"openssl", "rand", "-base64", "32"}));
    std::string key;
    for (char c : raw) {
      if (c == '+') key += '-';
      else if (c == '/') key += '_';
      else if (c != '=' && c != '\n') key += c;
    }
    p->eab_kid_ = "kid-1";
    p->eab_hmac_ = key;
    cfg["pebble"]["externalAccountMACKeys"] = {{p->eab_kid_, key}};
  }
  QV_RETURN_IF_ERROR(p->WriteFile("pebble-config.json", cfg.dump(2)));

  std::map<std::string, std::string> env = options.Env;
  env.emplace("PEBBLE_VA_NOSLEEP", "1");
  env["PEBBLE_WFE_NONCEREJECT"] = std::to_string(options.NonceRejectPercent);
  QV_RETURN_IF_ERROR(p->Launch({"pebble", "-config", dir + "/pebble-config.json", "-dnsserver", options.DNSServer}, env));
  QV_RETURN_IF_ERROR(p->WaitReady(p->acme_port_));
  QV_RETURN_IF_ERROR(p->WaitReady(p->mgmt_port_));
  return p;
}

}  // namespace quorvane::peers
