// The check command: one TLS handshake with the server under the agent's own
// checks of its certificate; nothing is sent.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/file.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "install.h"
#include "netio.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::agentcmd {
namespace {

using steady = std::chrono::steady_clock;

// The handshake; the chain is judged by the agent's peer check once the
// server has presented it.
Result<std::string> handshake(const base::Context& ctx, const tcpConn& conn, const std::string& host,
                              const tlsSettings& tls, steady::time_point deadline) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return ossl::OpenSSLError("tls");
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  QV_RETURN_IF_ERROR(ossl::PinKeyExchangeGroups(sctx.get()));
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), conn.Fd()) != 1) return ossl::OpenSSLError("tls");
  // SSL_set_tlsext_host_name is a macro with a C cast.
  if (!parseIPText(host) && SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(host.c_str())) != 1) {
    return ossl::OpenSSLError("tls: server name");
  }
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      QV_RETURN_IF_ERROR(waitSocket(ctx, conn, why == SSL_ERROR_WANT_READ, deadline));
      continue;
    }
    if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Error("tls handshake: connection closed");
    return ossl::OpenSSLError("tls handshake");
  }
  httpc::PeerChain chain;
  chain.Host = host;
  if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(sk); i++) chain.Certificates.push_back(sk_X509_value(sk, i));
  }
  if (chain.Certificates.empty()) return Error("the server presented no certificate");
  if (tls.VerifyPeer) QV_RETURN_IF_ERROR(tls.VerifyPeer(chain));
  std::string issuer;
  if (X509_NAME* name = X509_get_issuer_name(chain.Certificates.front())) {
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, data);
      if (n >= 0) issuer.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  (void)SSL_shutdown(ssl.get());
  return issuer;
}

}  // namespace

std::string inspectionWarning(const Error& err) {
  if (const auto* found = err.Find<agentca::InspectionError>()) return found->Text();
  return "";
}

Result<std::string> checkServer(const base::Context& ctx, const config::Agent& cfg, const agentca::SystemRoots& roots) {
  auto parsed = urlHostPort(cfg.ServerURL);
  if (!parsed || parsed->Host.empty()) {
    return Error("agent.server_url " + base::Quote(cfg.ServerURL) + " is not a URL");
  }
  if (base::ToLowerASCII(cfg.ServerURL.substr(0, cfg.ServerURL.find("://"))) != "https") {
    return Error("agent.server_url " + base::Quote(cfg.ServerURL) + " does not use HTTPS: nothing to check");
  }
  const std::string host = parsed->Host;
  std::string port = parsed->Port;
  if (port.empty()) port = "443";
  const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  auto a = newAgent(cfg, discardLogger(), base::RealClock::Get(), realHostFacts());
  std::string ca_pem;
  if (auto ident = a->loadIdentity()) ca_pem = ident->CAPEM;
  if (roots) a->systemRoots = roots;
  tlsSettings tls = a->serverTLS(ca_pem);

  const auto start = steady::now();
  tcpConn conn;
  auto fail = [&addr](Error err) { return Error::WithCause("connect to " + addr + ": " + err.Message(), err); };
  if (auto r = dialTCP(ctx, host, port, start + kCheckConnectTimeout, conn); !r) return fail(std::move(r).error());
  auto issuer = handshake(ctx, conn, host, tls, start + kCheckTimeout);
  if (!issuer) return fail(std::move(issuer).error());
  return "TLS connection to " + addr + " verified (certificate issued by " + base::Quote(*issuer) + ")";
}

Result<void> runCheck(const process& proc, std::span<const std::string> words) {
  cli::FlagSet flags("check", proc.Err);
  std::string path;
  flags.StringVar(&path, "config", "", "path to YAML config file");
  QV_RETURN_IF_ERROR(flags.Parse(words));
  QV_ASSIGN_OR_RETURN(config::Config conf, config::Load(path, proc.Env));
  QV_ASSIGN_OR_RETURN(std::string text, checkServer(base::Context::Background(), conf.Agent));
  std::fprintf(proc.Out, "ok: %s\n", text.c_str());
  std::fflush(proc.Out);
  return Ok();
}

}  // namespace quorvane::agentcmd
