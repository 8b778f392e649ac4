#include <cerrno>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include "base/context.h"
#include "netdiag/errors.h"
#include "netdiag/netdiag.h"
#include "netproxy/discovery.h"

namespace quorvane::netdiag {
namespace {

TEST(ProblemOfTest, Classes) {
  const struct {
    std::string_view name;
    Error err;
    std::string_view want;
  } kCases[] = {
      {.name = "proxy refuses the connection", .err = CurlError(CURLE_COULDNT_CONNECT, "Connection refused", true), .want = "proxy"},
      {.name = "proxy name unknown", .err = CurlError(CURLE_COULDNT_RESOLVE_PROXY, "", true), .want = "proxy"},
      {.name = "proxy refuses CONNECT", .err = CurlError(CURLE_RECV_ERROR, "CONNECT tunnel failed, response 407", true), .want = "proxy"},
      {.name = "proxyconnect in the text", .err = Error("proxyconnect tcp: dial failed"), .want = "proxy"},
      {.name = "target name unknown", .err = CurlError(CURLE_COULDNT_RESOLVE_HOST, "", false), .want = "dns"},
      {.name = "getaddrinfo", .err = ResolveError("acme.example", EAI_NONAME), .want = "dns"},
      {.name = "self-signed certificate", .err = CurlError(CURLE_PEER_FAILED_VERIFICATION, "self-signed certificate", false), .want = "tls"},
      {.name = "openssl verify result", .err = CertificateError(X509_V_ERR_CERT_HAS_EXPIRED), .want = "tls"},
      {.name = "curl time-out", .err = CurlError(CURLE_OPERATION_TIMEDOUT, "Operation timed out", false), .want = "timeout"},
      {.name = "deadline while dialling", .err = Wrap("dial", Error(base::ErrDeadlineExceeded)), .want = "timeout"},
      {.name = "socket time-out", .err = SocketError("read", ETIMEDOUT), .want = "timeout"},
      {.name = "refused direct connection", .err = CurlError(CURLE_COULDNT_CONNECT, "Connection refused", false), .want = "connect"},
      {.name = "reset", .err = SocketError("read", ECONNRESET), .want = "connect"},
      {.name = "unreachable", .err = SocketError("dial", ENETUNREACH), .want = "connect"},
      {.name = "malformed answer", .err = Error("decode directory: invalid JSON"), .want = "other"},
      {.name = "tls handshake without certificate fault", .err = CurlError(CURLE_SSL_CONNECT_ERROR, "wrong version number", false), .want = "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProblemOf(Wrap("get feed", c.err)), c.want);
  }
  EXPECT_EQ(ProblemOf(nullptr), "");
}

TEST(CurlErrorTest, SaysTheCauseOnce) {
  const struct {
    std::string_view name;
    int code;
    std::string_view detail;
    bool proxy;
    std::string_view want;
  } kCases[] = {
      {.name = "the code's text inside libcurl's", .code = CURLE_COULDNT_CONNECT,
       .detail = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (Connection refused)",
       .want = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (Connection refused)"},
      {.name = "through the proxy", .code = CURLE_COULDNT_CONNECT,
       .detail = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", .proxy = true,
       .want = "proxyconnect: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
      {.name = "a detail of its own", .code = CURLE_COULDNT_CONNECT, .detail = "Connection refused",
       .want = "Couldn't connect to server: Connection refused"},
      {.name = "no detail", .code = CURLE_OPERATION_TIMEDOUT, .detail = "", .want = "Timeout was reached"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurlError(c.code, c.detail, c.proxy).Message(), c.want);
  }
}

TEST(ProxyForTest, FollowsTheProcessSelection) {
  netproxy::InitProcess({{"HTTPS_PROXY", "http://user:pw@proxy.corp:3128/"}, {"NO_PROXY", "files.corp"}});
  EXPECT_EQ(ProxyFor("https://feed.example/manifest"), "http://proxy.corp:3128");
  EXPECT_EQ(ProxyFor("https://files.corp/"), "");
  EXPECT_EQ(ProxyFor("https://localhost/"), "");
  EXPECT_EQ(ProxyFor("http://feed.example/"), "");
  EXPECT_EQ(ProxyFor("::not a url"), "");
  netproxy::InitProcess({});
}

TEST(HintForTest, EveryClassNamesTheHostWhereItMatters) {
  const struct {
    std::string_view problem;
    std::string_view want;
  } kCases[] = {
      {"dns",
       "the server cannot resolve h.example; it probably has no direct internet access: set the proxy (proxy.url in "
       "config.yaml or the Settings tab of the console window, or HTTPS_PROXY) or allow DNS and HTTPS to h.example"},
      {"tls",
       "the certificate of h.example is not trusted, usually because a firewall or proxy inspects TLS: exempt "
       "h.example from inspection or trust its CA on this server"},
      {"http", "h.example answered with an error; it is retried automatically"},
      {"proxy",
       "the proxy cannot be reached or refused the connection: check its address and port (proxy.url or "
       "HTTPS_PROXY)"},
      {"connect",
       "the connection to h.example on port 443 was refused or the network is unreachable: check the firewall, or "
       "set a proxy (proxy.url or HTTPS_PROXY)"},
      {"timeout",
       "h.example did not answer in time: a firewall probably drops the connection; allow HTTPS to h.example or set "
       "a proxy (proxy.url or HTTPS_PROXY)"},
      {"other", ""},
      {"", ""},
      {"DNS", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(HintFor(c.problem, "h.example"), c.want);
  }
}

}  // namespace
}  // namespace quorvane::netdiag
