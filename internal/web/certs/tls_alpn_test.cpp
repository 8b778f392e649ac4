// The tls-alpn-01 check against the main listener's port.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "i18n/message.h"
#include "store/certificate.h"
#include "web/certs/certpages.h"
#include "web/server.h"

namespace quorvane::web {
namespace {

TEST(ValidateTLSALPNTest, ComparesThePortTexts) {
  const struct {
    std::string_view name, challenge, tls_port, http_addr;
    bool refused;
    std::string_view want_args = "";
  } kCases[] = {
      {.name = "default port on :443", .challenge = "tls-alpn-01", .http_addr = ":443", .refused = true,
       .want_args = "443|:443"},
      {.name = "default port on :8443", .challenge = "tls-alpn-01", .http_addr = ":8443", .refused = false},
      {.name = "same port with a host", .challenge = "tls-alpn-01", .tls_port = "8443", .http_addr = "0.0.0.0:8443",
       .refused = true, .want_args = "8443|0.0.0.0:8443"},
      {.name = "other port", .challenge = "tls-alpn-01", .tls_port = "8443", .http_addr = ":443", .refused = false},
      {.name = "texts, not numbers", .challenge = "tls-alpn-01", .tls_port = "0443", .http_addr = ":443",
       .refused = false},
      {.name = "address without port", .challenge = "tls-alpn-01", .http_addr = "localhost", .refused = false},
      {.name = "IPv6 listen address", .challenge = "tls-alpn-01", .tls_port = "443", .http_addr = "[::]:443",
       .refused = true, .want_args = "443|[::]:443"},
      {.name = "http-01", .challenge = "http-01", .http_addr = ":443", .refused = false},
      {.name = "dns-01", .challenge = "dns-01", .http_addr = ":443", .refused = false},
      {.name = "other letter case", .challenge = "TLS-ALPN-01", .http_addr = ":443", .refused = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.httpAddr = std::string(c.http_addr);
    auto server = NewServer(std::move(options));
    store::Certificate cert{.ChallengeType = std::string(c.challenge), .TLSPort = std::string(c.tls_port)};
    auto got = server->certPages().validateTLSALPN(cert);
    EXPECT_EQ(!got.has_value(), c.refused);
    if (!got) {
      const auto* loc = i18n::AsLocalized(got.error());
      ASSERT_NE(loc, nullptr);
      EXPECT_EQ(loc->Key, "err.cert.tlsalpn_port");
      ASSERT_EQ(loc->Args.size(), 2u);
      EXPECT_EQ(loc->Args[0].String() + "|" + loc->Args[1].String(), c.want_args);
    }
  }
}

}  // namespace
}  // namespace quorvane::web
