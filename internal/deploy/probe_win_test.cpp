#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/probe.h"
#include "deploy/tls_listener_win_testing.h"

namespace quorvane::deploy {
namespace {

using testing::MadeCert;
using testing::MakeCert;
using testing::tlsListener;

TEST(ProbeWinTest, ReadsThePresentedCertificate) {
  const MadeCert cert = MakeCert({.CN = "probe.example", .DNS = {"probe.example"}});
  tlsListener server(cert);
  auto got = presentedThumbprint(base::Context::Background(), "127.0.0.1", server.Port(), "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, cert.Thumbprint);
}

TEST(ProbeWinTest, RefusedPortIsTheDialError) {
  std::string port;
  {
    const MadeCert cert = MakeCert({.CN = "gone"});
    tlsListener closed(cert);
    port = closed.Port();
  }
  auto got = startTLSOnce(base::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("dial tcp 127.0.0.1:" + port + ": ")) << got.error().Message();
}

TEST(ProbeWinTest, ContextEndsASilentPeer) {
  const MadeCert cert = MakeCert({.CN = "silent"});
  tlsListener server(cert, {.Silent = true});
  auto [ctx, cancel_ctx] = base::WithCancel(base::Context::Background());
  std::thread stopper([cancel = cancel_ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto got = startTLSOnce(ctx, "127.0.0.1", server.Port());
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ctx.Err()->Message());
}

}  // namespace
}  // namespace quorvane::deploy
