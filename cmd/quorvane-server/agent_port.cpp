#include "agent_port.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agentca/server.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"

namespace quorvane::servercmd {
namespace {

// The DER chain and key in PEM, the form the listener's certificate loads from.
Result<std::shared_ptr<const httpd::Certificate>> toListenerCert(const agentca::TLSCertificate& c) {
  std::string chain;
  for (const std::string& der : c.Certificate) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return Error("decode agent port certificate");
    ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return Error("encode agent port certificate");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    chain.append(data, static_cast<std::size_t>(n));
  }
  ossl::BIOPtr kb(BIO_new(BIO_s_secmem()));
  if (!kb || PEM_write_bio_PrivateKey(kb.get(), c.PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("encode agent port key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(kb.get(), &data);
  base::Secret key(std::string_view(data, static_cast<std::size_t>(n)));
  return httpd::Certificate::FromPEM(chain, key.View());
}

}  // namespace

std::unique_ptr<httpd::Router> agentPortRouter(const httpd::Router& main) {
  auto r = std::make_unique<httpd::Router>();
  httpd::Handler toMain = [&main](httpd::Request& req, httpd::Response& w) { main.Serve(req, w); };
  for (std::string_view p : {"/api/v1/agents/", "/api/v1/agent-setup/", "GET /health", "GET /healthz"}) {
    r->Handle(p, toMain);
  }
  return r;
}

httpd::TLSOptions agentPortTLS(const agentca::CA& ca, const std::shared_ptr<const logging::Logger>& logger) {
  struct state {
    std::unique_ptr<agentca::ServerCert> issuer;
    base::Mutex mu;
    // The issued certificate and its listener form, converted once per issue.
    std::shared_ptr<const agentca::TLSCertificate> from QV_GUARDED_BY(mu);
    std::shared_ptr<const httpd::Certificate> cert QV_GUARDED_BY(mu);
  };
  auto st = std::make_shared<state>();
  st->issuer = agentca::NewServerCert(ca);
  httpd::TLSOptions tls;
  tls.ClientCAPEM = ca.CertPEM();
  // Agents keep their connections open and offer no session when they open
  // a new one, so a ticket would only cost the port: OpenSSL encodes and
  // decodes the session, the agent's certificate included, for each one. A
  // client that offers a session anyway gets a full handshake.
  tls.Resumption = false;
  tls.GetCertificate = [st, logger]() -> std::shared_ptr<const httpd::Certificate> {
    auto issued = st->issuer->GetCertificate();
    if (!issued) {
      logger->Warn("agent port certificate", {{"error", issued.error()}});
      return nullptr;
    }
    base::MutexLock lock(st->mu);
    if (st->from != *issued) {
      auto conv = toListenerCert(**issued);
      if (!conv) {
        logger->Warn("agent port certificate", {{"error", conv.error()}});
        return st->cert;
      }
      st->from = *issued;
      st->cert = std::move(*conv);
    }
    return st->cert;
  };
  return tls;
}

Result<agentPort> startAgentPort(std::string_view addr, const agentca::CA& ca, const httpd::Router& main,
                                 const std::shared_ptr<const logging::Logger>& logger, httpd::Runtime* runtime) {
  agentPort port;
  port.router = agentPortRouter(main);
  httpd::ServerOptions o;
  o.Addr = std::string(addr);
  o.Handler = port.router->AsHandler();
  o.TLS = agentPortTLS(ca, logger);
  o.HeaderTimeout = std::chrono::seconds(10);
  o.BodyReadTimeout = std::chrono::seconds(10);
  o.Logger = logger;
  o.Runtime = runtime;
  auto server = httpd::Server::Listen(std::move(o));
  if (!server) return Error::Wrap("agent port " + std::string(addr), server.error());
  logger->Info("agent port listening", {{"addr", std::string(addr)}, {"ca_fingerprint", ca.Fingerprint()}});
  port.server = std::move(*server);
  return port;
}

std::string listenHint(const Error& err) {
  const std::string text = base::ToLowerASCII(err.Message());
  if (text.find("address already in use") != std::string::npos ||
      text.find("only one usage of each socket address") != std::string::npos) {
    return " (the port is taken by another program, e.g. a web server; stop it or set server.http_addr to another "
           "port such as 0.0.0.0:8443)";
  }
  if (text.find("permission denied") != std::string::npos || text.find("access permissions") != std::string::npos) {
    return " (ports below 1024 need root or CAP_NET_BIND_SERVICE on Linux: run as a service, grant the capability "
           "with setcap, or set server.http_addr to a port above 1024)";
  }
  return "";
}

}  // namespace quorvane::servercmd
