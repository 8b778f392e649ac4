// The whole road on loopback, every part a real program: pebble asks for
// HTTP-01, the built server hands the challenge to the built agent through
// its long poll, the agent writes it into nginx's web root, where pebble
// fetches it; the issued certificate then goes through three nginx tasks
// made on the certificate's page into that nginx, reloaded once.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agent_harness.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "httpd/values.h"
#include "peers/http_client.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "peers/tls_probe.h"

namespace quorvane::agenttest {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

constexpr std::string_view kToken = "agent-road-api-token-0123456789abcdef";

std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class AgentRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pebble", "pebble-challtestsrv", "nginx", "sqlite3", "openssl", "curl"}) {
      if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    auto chall = peers::ChallTestSrv::Start();
    ASSERT_TRUE(chall) << chall.error().Message();
    chall_ = std::move(*chall);
    const auto& pki = httpd::TestPKI::Shared();
    auto nginx = peers::Nginx::Start({.CertFile = pki.ServerCertA, .KeyFile = pki.ServerKeyA});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
    // pebble validates on nginx's plain port, where only the challenge folder is served.
    auto pebble = peers::Pebble::Start({.DNSServer = chall_->DNSAddr(), .HTTP01Port = nginx_->HTTPPort()});
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
    auto server = ServerUnderTest::Start(
        dir_.Path() / "server", {.ServerLines = "  api_token: \"" + std::string(kToken) + "\"\n",
                                 .Env = {{"SSL_CERT_FILE", pebble_->TLSCAFile()}}});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  std::string Query(const std::string& sql) const {
    return std::string(base::TrimSpace(
        peers::RunTool({"sqlite3", "-readonly", (server_->DataDir() / "quorvane.db").string(), sql}).value_or("")));
  }

  base::TempDir dir_ = base::TempDir::Make("agent-road").value();
  std::unique_ptr<peers::ChallTestSrv> chall_;
  std::unique_ptr<peers::Nginx> nginx_;
  std::unique_ptr<peers::Pebble> pebble_;
  std::unique_ptr<ServerUnderTest> server_;
};

TEST_F(AgentRoadTest, IssuedThroughTheAgentAndDeployedIntoNginx) {
  auto agent = AgentUnderTest::Start(dir_.Path() / "agent",
                                     {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()})
                   .value();
  const auto id_file = agent->DataDir() / "agent-id";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(id_file); }, "the agent enrols")) << agent->Log();
  const std::string agent_id(base::TrimSpace(base::ReadFile(id_file).value()));

  // HTTP-01 through the agent into nginx's web root.
  const nlohmann::json create = {{"common_name", "road.example.test"},
                                 {"challenge", "http"},
                                 {"account_email", "ops@example.test"},
                                 {"ca", pebble_->DirectoryURL()},
                                 {"http_agent_id", agent_id},
                                 {"http_webroot", nginx_->WebRoot().string()}};
  auto issued = IssueThroughAPI(*server_, kToken, create.dump());
  ASSERT_TRUE(issued) << issued.error().Message() << agent->Log();
  const std::string& cert_id = *issued;
  // pebble read the key authorisation from nginx, which only the agent wrote there.
  const auto access = base::ReadFile(nginx_->Dir() / "logs" / "access.log").value_or("");
  EXPECT_NE(access.find("GET /.well-known/acme-challenge/"), std::string::npos) << access;
  EXPECT_NE(access.find("\" 200 "), std::string::npos) << access;
  EXPECT_TRUE(Eventually([&] { return std::filesystem::is_empty(nginx_->ChallengeDir()); }, "the cleanup ran"))
      << agent->Log();
  EXPECT_NE(agent->Log().find("http-01 challenge file handled\" action=present"), std::string::npos) << agent->Log();

  // Three tasks with one reload command, which the batch runs once. The
  // peer's folder is named after the product, which keeps a command from
  // being deferred: the command reaches it through a link.
  const auto via = dir_.Path() / "web";
  std::filesystem::create_directory_symlink(nginx_->Dir(), via);
  const std::string reload = "nginx -p " + via.string() + " -c " + (via / "nginx.conf").string() + " -s reload";
  const auto ssl = nginx_->CertPath().parent_path();
  const std::pair<std::string, std::string> paths[] = {{nginx_->CertPath().string(), nginx_->KeyPath().string()},
                                                       {(ssl / "b.crt").string(), (ssl / "b.key").string()},
                                                       {(ssl / "c.crt").string(), (ssl / "c.key").string()}};
  // The agent is stopped while the tasks are added, so that its first tick
  // after the start finds all three: a tick between two additions would
  // split them over two batches, each with its own reload.
  ASSERT_TRUE(agent->Stop());
  agent.reset();
  for (const auto& [cert_path, key_path] : paths) {
    const std::string config =
        nlohmann::json{{"cert_path", cert_path}, {"key_path", key_path}, {"reload_command", reload}}.dump();
    auto posted = server_->PostForm("/certificates/" + cert_id + "/tasks",
                                    "type=nginx&agent_id=" + httpd::QueryEscape(agent_id) +
                                        "&config=" + httpd::QueryEscape(config));
    ASSERT_TRUE(posted) << posted.error().Message();
    ASSERT_EQ(*posted, 303) << server_->Log();
  }
  agent = AgentUnderTest::Start(dir_.Path() / "agent",
                                {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()})
              .value();
  const std::string deployed_sql =
      "SELECT COUNT(*) FROM cert_history WHERE certificate_id = '" + cert_id + "' AND event = 'deployed'";
  ASSERT_TRUE(Eventually([&] { return Query(deployed_sql) == "3"; }, "three deployments are recorded"))
      << agent->Log() << server_->Log();

  auto serial = peers::RunTool({"openssl", "x509", "-noout", "-serial", "-in", nginx_->CertPath().string()});
  ASSERT_TRUE(serial) << serial.error().Message();
  const std::string want = std::string(base::TrimSpace(*serial)).substr(std::string_view("serial=").size());
  auto issuer = peers::RunTool({"openssl", "x509", "-noout", "-issuer", "-in", nginx_->CertPath().string()});
  EXPECT_NE(issuer.value_or("").find("Pebble"), std::string::npos) << issuer.value_or("");
  auto served = peers::WaitForServedSerial(nginx_->HTTPSPort(), "road.example.test", want);
  EXPECT_TRUE(served) << served.error().Message();
  // One reload: the signal's line and nginx's own.
  const auto errors = base::ReadFile(nginx_->Dir() / "logs" / "error.log").value_or("");
  EXPECT_EQ(Occurrences(errors, "reconfiguring"), 2u) << errors;

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Query("SELECT DISTINCT detail FROM cert_history WHERE certificate_id = '" + cert_id +
                  "' AND event = 'deployed'"),
            "deployed by " + std::string(host));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM deployment_tasks WHERE certificate_id = '" + cert_id +
                  "' AND last_deploy_at IS NOT NULL AND last_deploy_error = ''"),
            "3");
  EXPECT_TRUE(agent->Stop());
}

}  // namespace
}  // namespace quorvane::agenttest
