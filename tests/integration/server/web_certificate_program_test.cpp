// The web interface's own certificate with the real program: a certificate
// issued by pebble through the management API, chosen in POST
// /settings/https/use, is written by the server's deployment run into the
// data folder and named in the config file; started again, the program
// serves it on the web port, as openssl s_client sees it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/wait_testing.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "server_program.h"
#include "store/db.h"
#include "store/session_repo.h"

namespace quorvane::servertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "web-cert-test-token-0123456789abcdef";
// A password is set, so no first-run setup stands in the way; nobody signs in with it.
constexpr std::string_view kAdminHash =
    "$argon2id$v=19$m=65536,t=2,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

struct Answer {
  int Status = 0;
  std::string Body;
  std::string Location;
};

// One request with curl; headers are "Name: value" lines.
Answer Curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
            const std::string& body) {
  std::vector<std::string> args = {"curl", "-s", "-X", method, "-w", "\n%{http_code} %{redirect_url}", "--max-time", "10"};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(url);
  auto out = peers::RunTool(args);
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return {};
  std::size_t nl = out->rfind('\n');
  Answer a{.Body = out->substr(0, nl)};
  std::string tail = out->substr(nl + 1);
  a.Status = std::atoi(tail.c_str());
  if (std::size_t sp = tail.find(' '); sp != std::string::npos) a.Location = tail.substr(sp + 1);
  return a;
}

// The SHA-256 fingerprint openssl gives for the first certificate of pem_file.
std::string Fingerprint(const fs::path& pem_file) {
  auto out = peers::RunTool({"openssl", "x509", "-in", pem_file.string(), "-noout", "-fingerprint", "-sha256"});
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

class WebCertificateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("pebble")) GTEST_SKIP() << "pebble is not installed (scripts/setup.sh installs it)";
    auto dns = peers::ChallTestSrv::Start();
    ASSERT_TRUE(dns) << dns.error().Message();
    challtest_ = std::move(*dns);
    peers::PebbleOptions o{.DNSServer = challtest_->DNSAddr()};
    o.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    auto pebble = peers::Pebble::Start(o);
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
    auto dir = base::TempDir::Make("web-cert-program");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    port_ = peers::FreePort();
    fs::create_directories(DataDir());
    const std::string config = "server:\n  http_addr: \"127.0.0.1:" + std::to_string(port_) + "\"\n  data_dir: \"" +
                               DataDir().string() + "\"\n  api_token: \"" + std::string(kToken) +
                               "\"\n  challenge_http_iface: \"127.0.0.1\"\n  challenge_http_port: \"" +
                               std::to_string(pebble_->HTTP01Port()) + "\"\ndatabase:\n  dsn: \"" + DBPath().string() +
                               "\"\nauth:\n  local_admin_password_hash: \"" + std::string(kAdminHash) +
                               "\"\nagent:\n  listen_addr: \"127.0.0.1:" + std::to_string(peers::FreePort()) + "\"\n";
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), config, base::FileMode::OwnerOnly));
  }
  void TearDown() override {
    if (running_) Stop();
  }

  fs::path DataDir() const { return dir_->Path() / "data"; }
  fs::path DBPath() const { return DataDir() / "quorvane.db"; }
  fs::path ConfigPath() const { return dir_->Path() / "config.yaml"; }
  std::string Base(std::string_view scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }

  void Start() {
    auto r = Running::Start({.Args = {"-config", ConfigPath().string(), "-no-tui"},
                             .Env = {{"SSL_CERT_FILE", pebble_->TLSCAFile()}},
                             .Dir = dir_->Path()});
    ASSERT_TRUE(r) << r.error().Message();
    running_.emplace(std::move(*r));
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          std::string err = running_->Err();
          return err.find("msg=\"http server listening\"") != std::string::npos || err.find("error: ") != std::string::npos;
        },
        30s, "the server listens or fails"))
        << running_->Err();
    ASSERT_EQ(running_->Err().find("error: "), std::string::npos) << running_->Err();
  }
  Outcome Stop() {
    ::kill(running_->Pid(), SIGTERM);
    auto o = running_->Wait(30s);
    EXPECT_TRUE(o) << o.error().Message();
    running_.reset();
    return o.value_or(Outcome{});
  }

  std::unique_ptr<peers::ChallTestSrv> challtest_;
  std::unique_ptr<peers::Pebble> pebble_;
  std::optional<base::TempDir> dir_;
  std::optional<Running> running_;
  int port_ = 0;
};

TEST_F(WebCertificateProgramTest, ChosenPebbleCertificateIsServedAfterTheDeploymentRun) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> api = {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json"};
  const nlohmann::json create = {{"common_name", "web.example.test"},
                                 {"challenge", "http-01"},
                                 {"account_email", "ops@example.test"},
                                 {"ca", pebble_->DirectoryURL()},
                                 {"http_iface", "127.0.0.1"},
                                 {"http_port", std::to_string(pebble_->HTTP01Port())}};
  Answer made = Curl("POST", Base("http") + "/api/v1/certificates", api, create.dump());
  ASSERT_EQ(made.Status, 201) << made.Body;
  const std::string id = nlohmann::json::parse(made.Body).value("id", "");
  ASSERT_FALSE(id.empty());
  std::string status;
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        Answer got = Curl("GET", Base("http") + "/api/v1/certificates/" + id, api, "");
        status = nlohmann::json::parse(got.Body, nullptr, false).value("status", "");
        return status == "active" || status == "error";
      },
      90s, "pebble to issue the certificate"));
  ASSERT_EQ(status, "active") << running_->Err();

  // An administrator's session, made in the store beside the running program.
  std::string cookie, csrf;
  {
    auto db = store::DB::Open("sqlite", DBPath().string());
    ASSERT_TRUE(db) << db.error().Message();
    store::SessionRepo sessions(*db);
    auto s = sessions.Create(base::Context::Background(), "admin", "admin", std::chrono::hours(1));
    ASSERT_TRUE(s) << s.error().Message();
    cookie = "Cookie: quorvane_session=" + std::string(s->Token.View());
    csrf = s->Session.CSRFToken;
  }
  Answer chose = Curl("POST", Base("http") + "/settings/https/use",
                      {cookie, "Content-Type: application/x-www-form-urlencoded"},
                      "certificate_id=" + id + "&csrf_token=" + csrf);
  ASSERT_EQ(chose.Status, 303) << chose.Body;
  EXPECT_EQ(chose.Location, Base("http") + "/settings?https=set");

  const fs::path served = DataDir() / "tls" / "server.crt";
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        auto text = base::ReadFile(ConfigPath());
        return fs::exists(served) && text && text->find("tls_cert") != std::string::npos;
      },
      60s, "the deployment run to write and name the web certificate"))
      << running_->Err();

  // The console asks for a restart; the next start serves HTTPS.
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  auto shown = peers::RunTool({"sh", "-c",
                               "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                   " -servername web.example.test </dev/null 2>/dev/null | openssl x509 -noout "
                                   "-fingerprint -sha256 -issuer -ext subjectAltName"});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_NE(shown->find(Fingerprint(served)), std::string::npos) << *shown;
  EXPECT_NE(shown->find("DNS:web.example.test"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("Pebble"), std::string::npos) << *shown;
}

}  // namespace
}  // namespace quorvane::servertest
