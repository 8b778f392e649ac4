#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/file.h"
#include "peers/apache2.h"
#include "peers/peer.h"
#include "peers/postfix.h"

namespace quorvane::peers {
namespace {

// Daemons that leave the peer's process group (postfix's master makes a
// session of its own; apache2 started by a reload before its pid file exists
// daemonizes) must not outlive the peer.
TEST(StopPeerTest, NoDaemonOutlivesItsPeer) {
  auto tmp = base::TempDir::Make("stop-peer");
  ASSERT_TRUE(tmp) << tmp.error().Message();
  auto pki = RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-subj", "/CN=localhost", "-days", "1", "-keyout", "key.pem", "-out", "cert.pem"},
                     tmp->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  const std::filesystem::path cert = tmp->Path() / "cert.pem";
  const std::filesystem::path key = tmp->Path() / "key.pem";
  const struct {
    std::string_view name;
    std::string program;
    std::function<Result<std::unique_ptr<Peer>>()> start;
  } kCases[] = {
      {.name = "postfix",
       .program = "postfix",
       .start = [&]() -> Result<std::unique_ptr<Peer>> {
         QV_ASSIGN_OR_RETURN(auto p, Postfix::Start({.CertFile = cert, .KeyFile = key}));
         return std::unique_ptr<Peer>(std::move(p));
       }},
      {.name = "apache2 reloaded at once",
       .program = "apache2",
       .start = [&]() -> Result<std::unique_ptr<Peer>> {
         QV_ASSIGN_OR_RETURN(auto a, Apache2::Start({.CertFile = cert, .KeyFile = key}));
         QV_RETURN_IF_ERROR(RunTool({"sh", "-c", a->ReloadCommand()}));
         return std::unique_ptr<Peer>(std::move(a));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!HaveProgram(c.program)) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup.sh installs it)";
      continue;
    }
    auto peer = c.start();
    ASSERT_TRUE(peer) << peer.error().Message();
    const std::filesystem::path dir = (*peer)->Dir();
    EXPECT_FALSE(ProcessesUsing(dir).empty()) << "the peer's daemons are found";
    peer->reset();
    EXPECT_EQ(ProcessesUsing(dir), std::vector<int>{}) << "still running after the peer stopped";
  }
}

}  // namespace
}  // namespace quorvane::peers
