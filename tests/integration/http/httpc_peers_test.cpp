#include <openssl/x509.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "base/wait_testing.h"
#include "httpc/client.h"
#include "netdiag/errors.h"
#include "peer_servers_testing.h"
#include "peers/nginx.h"
#include "peers/tinyproxy.h"

namespace quorvane::httpd {
namespace {

std::string Token() {
  auto bytes = base::RandomBytes(8);
  std::string out;
  for (unsigned char c : bytes ? *bytes : std::string(8, 'x')) out += fmt::format("{:02x}", c);
  return out;
}

class ProxyTest : public PeerServers {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    PeerServers::SetUp();
  }
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ProxyTest, GoesThroughTheProxyWhenAskedTo) {
  auto proxy = peers::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto ca = base::ReadFile(pki_->CACert);
  ASSERT_TRUE(ca);
  const struct {
    std::string_view name;
    bool secure;
    std::string no_proxy;
    bool via_proxy;
  } kCases[] = {
      {.name = "plain through the proxy", .secure = false, .no_proxy = "", .via_proxy = true},
      {.name = "tls through a tunnel", .secure = true, .no_proxy = "", .via_proxy = true},
      {.name = "exception goes direct", .secure = false, .no_proxy = "127.0.0.1", .via_proxy = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string token = Token();
    std::string path = "/echo-header/X-Token?t=" + token;
    auto r = httpc::Do(ctx_, {.URL = c.secure ? SecureURL(path) : PlainURL(path),
                              .Header = {{"X-Token", token}},
                              .Proxy = {.URL = (*proxy)->URL(), .NoProxy = c.no_proxy},
                              .CAPEM = *ca});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, token);
    // tinyproxy logs every request it forwards or tunnels.
    std::string seen = c.secure ? fmt::format("CONNECT 127.0.0.1:{}", secure_->Port()) : token;
    EXPECT_EQ((*proxy)->Log().find(seen) != std::string::npos, c.via_proxy) << (*proxy)->Log();
  }
}

TEST_F(ProxyTest, SendsProxyCredentials) {
  auto proxy = peers::Tinyproxy::Start("quorvane", "s3cret-pw");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto ca = base::ReadFile(pki_->CACert);
  ASSERT_TRUE(ca);
  auto ok = httpc::Do(ctx_, {.URL = PlainURL("/hello"), .Proxy = {.URL = (*proxy)->URLWithCredentials()}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "hello");
  auto refused = httpc::Do(ctx_, {.URL = PlainURL("/hello"), .Proxy = {.URL = (*proxy)->URL()}});
  ASSERT_TRUE(refused) << "a plain request gets the proxy's own answer";
  EXPECT_EQ(refused->Status, 407);
  auto tunnel = httpc::Do(ctx_, {.URL = SecureURL("/hello"), .Proxy = {.URL = (*proxy)->URL()}, .CAPEM = *ca});
  ASSERT_FALSE(tunnel);
  EXPECT_TRUE(tunnel.error().Is(netdiag::ErrProxyConnect)) << tunnel.error().Message();
  EXPECT_NE(tunnel.error().Message().find("proxyconnect"), std::string::npos);
}

TEST(NginxPeerTest, ServesFilesOverHTTPAndHTTPS) {
  if (!peers::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto dir = base::TempDir::Make("nginx-peer");
  ASSERT_TRUE(dir);
  auto pki = TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto ca = base::ReadFile(pki->CACert);
  ASSERT_TRUE(ca);
  auto nginx = peers::Nginx::Start({.CertFile = pki->ServerCertA, .KeyFile = pki->ServerKeyA, .ServeFiles = true});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  ASSERT_TRUE((*nginx)->WriteWebFile("sub/file.txt", "static content\n"));
  auto ctx = base::Context::Background();
  for (std::string url : {fmt::format("http://127.0.0.1:{}/sub/file.txt", (*nginx)->HTTPPort()),
                          fmt::format("https://127.0.0.1:{}/sub/file.txt", (*nginx)->HTTPSPort())}) {
    SCOPED_TRACE(url);
    auto r = httpc::Do(ctx, {.URL = url, .CAPEM = *ca});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "static content\n");
  }
  // A certificate swapped on disk takes effect with a reload.
  auto cert_b = base::ReadFile(pki->ServerCertB);
  auto key_b = base::ReadFile(pki->ServerKeyB);
  ASSERT_TRUE(cert_b && key_b);
  ASSERT_TRUE(base::WriteFileAtomic((*nginx)->CertPath(), *cert_b, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic((*nginx)->KeyPath(), *key_b, base::FileMode::OwnerOnly));
  ASSERT_TRUE((*nginx)->Reload());
  // The old workers finish their connections first: new ones see B soon after.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        bool swapped = false;
        auto r = httpc::Do(ctx, {.URL = fmt::format("https://127.0.0.1:{}/sub/file.txt", (*nginx)->HTTPSPort()),
                                 .VerifyPeer = [&](const httpc::PeerChain& chain) -> Result<void> {
                                   char buf[256] = {};
                                   X509_NAME_get_text_by_NID(X509_get_subject_name(chain.Certificates.front()),
                                                             NID_organizationName, buf, sizeof buf);
                                   swapped = std::string(buf) == "test-b";
                                   return Ok();
                                 }});
        EXPECT_TRUE(r) << r.error().Message();
        return swapped;
      },
      "nginx serves certificate B"));
}

}  // namespace
}  // namespace quorvane::httpd
