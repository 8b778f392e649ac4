// The remote-install forms over HTTP with an admin session: refusals that
// start no job, a Linux installation against a real sshd that waits for the
// host-key confirmation and then stores the key, the decision form, the
// stored-key setting and the flash texts.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "agentca/ca.h"
#include "agentca/server.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "ossl/ossl.h"
#include "peers/sshd.h"
#include "peers/winrm.h"
#include "remoteinstall/remoteinstall.h"
#include "web/agents/agentinstall.h"
#include "web/testing.h"
#include "web/views/agents.h"

namespace quorvane::web {

namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using testing::TestServer;
using testing::TestServerOptions;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The agent program the packages are built from: reads the trailer's
// configuration and writes it with its user into marker.
std::string StubAgent(const fs::path& marker) {
  return "#!/bin/sh\n"
         "len=$(tail -c 24 \"$0\" | head -c 8 | od -An -tu1 | awk '{n=0; for(i=1;i<=NF;i++) n=n*256+$i; print n}')\n"
         "{ echo \"args: $*\"; echo \"uid: $(id -u)\"; tail -c $((len + 24)) \"$0\" | head -c \"$len\"; } > '" +
         marker.string() + "'\nprintf 'agent installed\\r\\n'\nexit 0\n";
}

class AgentInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { Start("enrol-tok", ""); }

  void Start(std::string token, std::string agent_addr) {
    t_.reset();
    t_ = std::make_unique<TestServer>(TestServerOptions{
        .Version = "v1.2.3.4+dev", .Adjust = [&, token, agent_addr](ServerOptions& o) {
          o.DataDir = dir_.Path().string();
          o.enrollToken = base::Secret(token);
          o.agentListenAddr = agent_addr;
        }});
    fs::path program = dir_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent";
    ASSERT_TRUE(base::MkdirOwnerOnly(program.parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(program, StubAgent(dir_.Path() / "marker"), base::FileMode::OwnerOnly));
  }

  httpd::TestResult Post(std::string_view path, const Fields& fields, std::string_view role = "admin") {
    auto s = t_->Session("ada", role);
    httpd::Values v;
    for (const auto& [k, val] : fields) v.Add(k, val);
    v.Add("csrf_token", s.CSRF);
    httpd::TestRequest req{.Method = "POST", .Target = std::string(path), .Body = v.Encode()};
    req.Header.Set("Host", "q.test:8443");
    req.Header.Set("Cookie", t_->CookieName() + "=" + s.Token);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }

  httpd::TestResult Get(std::string_view path, std::string_view role = "admin") {
    auto s = t_->Session("ada", role);
    httpd::TestRequest req{.Method = "GET", .Target = std::string(path)};
    req.Header.Set("Host", "q.test:8443");
    req.Header.Set("Cookie", t_->CookieName() + "=" + s.Token);
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }

  std::vector<views::InstallJob> Jobs() { return t_->server().agentInstall().installJobs(); }

  views::InstallJob WaitEnded(std::string_view id) {
    views::InstallJob got;
    EXPECT_TRUE(Eventually(
        [&] {
          for (auto& j : Jobs()) {
            if (j.ID == id && !j.Running()) {
              got = j;
              return true;
            }
          }
          return false;
        },
        "the job ends"));
    return got;
  }

  std::vector<store::AuditEntry> Audit(std::string_view action) {
    std::vector<store::AuditEntry> out;
    auto all = t_->audit().List(base::Context::Background(), 100);
    EXPECT_TRUE(all);
    if (!all) return out;
    for (auto& e : *all) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }

  std::string Setting(std::string_view key) {
    auto v = t_->settings().Get(base::Context::Background(), key);
    return v && *v ? **v : "";
  }

  base::TempDir dir_ = base::TempDir::Make("agent-install-test").value();
  std::unique_ptr<TestServer> t_;
};

TEST_F(AgentInstallTest, RefusedRequestsStartNoJob) {
  const struct {
    std::string_view name;
    Fields fields;
    std::string token;
    std::string location;
  } kCases[] = {
      {.name = "no host", .fields = {{"platform", "linux"}, {"host", "  "}, {"user", "root"}}, .token = "t",
       .location = "/agents?install=invalid"},
      {.name = "no user", .fields = {{"platform", "linux"}, {"host", "web"}, {"user", "\t"}}, .token = "t",
       .location = "/agents?install=invalid"},
      {.name = "no token", .fields = {{"platform", "linux"}, {"host", "web"}, {"user", "root"}}, .token = "",
       .location = "/agents?install=failed&reason=err.setup.no_token"},
      {.name = "unreadable pin",
       .fields = {{"platform", "linux"}, {"host", "web"}, {"user", "root"}, {"host_key", "SHA256:short"}},
       .token = "t", .location = "/agents?install=failed&reason=err.setup.host_key_parse"},
      {.name = "windows without a transport", .fields = {{"platform", "windows"}, {"host", "win"}, {"user", "a"}},
       .token = "t", .location = "/agents?install=failed&reason=err.setup.windows_transport"},
      {.name = "other platform", .fields = {{"platform", "Linux"}, {"host", "web"}, {"user", "root"}}, .token = "t",
       .location = "/agents?install=failed&reason=err.setup.platform_choice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(c.token, "");
    auto got = Post("/agents/install", c.fields);
    EXPECT_EQ(got.Status, 303) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), c.location);
    EXPECT_TRUE(Jobs().empty());
    EXPECT_TRUE(Audit("agent_install").empty());
  }
  EXPECT_EQ(Post("/agents/install", {{"platform", "linux"}, {"host", "web"}, {"user", "root"}}, "operator").Status,
            403);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(AgentInstallTest, AnUnknownHostWaitsForTheConfirmationThenStoresItsKey) {
  auto sshd = peers::Sshd::Start({.PasswordLogin = true, .IPv6 = false, .LogLevel = "VERBOSE", .FakeBin = {},
                                  .Sudoers = "tester ALL=(ALL) NOPASSWD: ALL\n"});
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto& peer = **sshd;
  const std::string port = std::to_string(peer.Port());
  const Fields form = {{"platform", "linux"}, {"host", " 127.0.0.1 "}, {"port", port},
                       {"user", " tester "},  {"password", peers::Sshd::kTesterPassword}};

  auto got = Post("/agents/install", form);
  ASSERT_EQ(got.Header.Get("Location"), "/agents?install=confirm");
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const views::InstallJob waiting = jobs[0];
  EXPECT_EQ(waiting.Target, "tester@127.0.0.1:" + port);
  EXPECT_TRUE(waiting.AwaitsHostKey());
  EXPECT_EQ(waiting.HostKeyType, "ssh-ed25519");
  ASSERT_EQ(Audit("agent_install").size(), 1u);
  EXPECT_EQ(Audit("agent_install")[0].Target, waiting.Target);
  EXPECT_EQ(Audit("agent_install")[0].Detail, "linux");
  EXPECT_EQ(Audit("agent_install")[0].Actor, "ada");

  const std::string decide = "/agents/install/" + waiting.ID + "/hostkey";
  EXPECT_EQ(Post(decide, {{"fingerprint", "SHA256:not-the-one"}, {"decision", "confirm"}}).Header.Get("Location"),
            "/agents?install=otherkey");
  EXPECT_EQ(Post(decide, {{"fingerprint", " " + waiting.HostKeyFingerprint + " "}, {"decision", "confirm"}})
                .Header.Get("Location"),
            "/agents?install=confirmed");
  EXPECT_EQ(Post(decide, {{"fingerprint", waiting.HostKeyFingerprint}, {"decision", "confirm"}}).Header.Get("Location"),
            "/agents?install=gone");
  auto confirmed = Audit("agent_install_host_key");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].Target, waiting.Target);
  EXPECT_EQ(confirmed[0].Detail, waiting.HostKeyFingerprint);

  auto done = WaitEnded(waiting.ID);
  ASSERT_TRUE(done.OK) << base::Join(done.Lines, "\n");
  EXPECT_FALSE(done.AwaitsHostKey());
  auto marker = base::ReadFile(dir_.Path() / "marker");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, "args: setup\nuid: 0\nagent:\n  server_url: \"http://q.test:8443\"\n  enroll_token: \"enrol-tok\"\n");
  const std::string stored = Setting("remoteinstall.hostkey.127.0.0.1:" + port);
  const std::string pub = peer.HostKeyPub("ed25519");
  EXPECT_EQ(stored, pub.substr(0, pub.rfind(' ')));
  for (const auto& line : done.Lines) {
    EXPECT_EQ(line.find(peers::Sshd::kTesterPassword), std::string::npos) << "the password never reaches the log";
  }

  // The next installation on this host expects the stored key without asking.
  Fields blanks = form;
  blanks[4].second = std::string(" ") + peers::Sshd::kTesterPassword + " ";
  EXPECT_EQ(Post("/agents/install", blanks).Header.Get("Location"), "/agents?install=started");
  auto second = WaitEnded(Jobs()[0].ID);
  EXPECT_FALSE(second.OK) << "the password reaches the target with its blanks";
  const std::string log = base::Join(second.Lines, "\n");
  EXPECT_NE(log.find("expecting the host key stored for this host: ssh-ed25519"), std::string::npos) << log;
  EXPECT_NE(log.find("unable to authenticate"), std::string::npos) << log;
}

TEST_F(AgentInstallTest, ARejectionCancelsTheJob) {
  auto sshd = peers::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  const Fields form = {{"platform", "linux"}, {"host", "127.0.0.1"}, {"port", std::to_string((*sshd)->Port())},
                       {"user", "root"},      {"private_key", (*sshd)->ClientKeyPEM()}};
  ASSERT_EQ(Post("/agents/install", form).Header.Get("Location"), "/agents?install=confirm");
  const std::string id = Jobs()[0].ID;
  EXPECT_EQ(Post("/agents/install/" + id + "/hostkey", {{"fingerprint", ""}, {"decision", "reject"}})
                .Header.Get("Location"),
            "/agents?install=rejected");
  auto ended = WaitEnded(id);
  EXPECT_FALSE(ended.OK);
  EXPECT_EQ(ended.Lines.back().substr(10), "failed: the host key was not confirmed, cancelled by ada");
  ASSERT_EQ(Audit("agent_install_rejected").size(), 1u);
  EXPECT_EQ(Audit("agent_install_rejected")[0].Target, "root@127.0.0.1:" + std::to_string((*sshd)->Port()));
  EXPECT_EQ(Post("/agents/install/0000000000000000/hostkey", {{"decision", "reject"}}).Header.Get("Location"),
            "/agents?install=gone");
  EXPECT_EQ(Audit("agent_install_rejected").size(), 1u) << "a decision no job takes is not audited";
}

TEST_F(AgentInstallTest, PortsWithLettersAndPinnedHostsStartAtOnce) {
  // Nothing listens on the default port: the job fails, the redirect came before.
  auto got = Post("/agents/install", {{"platform", "linux"},
                                      {"host", "127.0.0.1"},
                                      {"port", "22x"},
                                      {"user", "root"},
                                      {"password", "pw"},
                                      {"host_key", "SHA256:3m5/YB79bsF/ZSpL9kLQQYVYmG9nQNRIwTgwhDTfsLY"}});
  EXPECT_EQ(got.Header.Get("Location"), "/agents?install=started");
  EXPECT_EQ(Jobs()[0].Target, "root@127.0.0.1:22");
  WaitEnded(Jobs()[0].ID);
}

TEST_F(AgentInstallTest, StoredKeysAreReadByLowerCaseHostAndWrittenOnlyWhenChanged) {
  const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIANi1uuZO/b1sZmU5rCADLNesc6yJPuXQuR/cvPET1/T";
  ASSERT_TRUE(t_->settings().Set(base::Context::Background(), "remoteinstall.hostkey.web.corp.test:22", line));
  remoteinstall::Spec spec;
  spec.Platform = "linux";
  spec.Host = "WEB.Corp.Test";
  spec.Port = 0;
  t_->server().agentInstall().useKnownHostKey(base::Context::Background(), spec);
  EXPECT_EQ(spec.KnownHostKey, line);
  ASSERT_TRUE(spec.RememberHostKey);
  spec.RememberHostKey("ssh-ed25519 AAAAnew");
  EXPECT_EQ(Setting("remoteinstall.hostkey.web.corp.test:22"), "ssh-ed25519 AAAAnew");

  remoteinstall::Spec other;
  other.Host = "db";
  other.Port = 2222;
  t_->server().agentInstall().useKnownHostKey(base::Context::Background(), other);
  EXPECT_EQ(other.KnownHostKey, "");
  other.RememberHostKey("ssh-rsa AAAAx");
  EXPECT_EQ(Setting("remoteinstall.hostkey.db:2222"), "ssh-rsa AAAAx");
}

TEST_F(AgentInstallTest, FlashTextsInTheRequestsLanguage) {
  const struct {
    std::string_view name;
    std::string query;
    std::string_view lang;
    std::string text;
    bool error;
  } kCases[] = {
      {.name = "none", .query = "", .lang = "en", .text = "", .error = false},
      {.name = "unlisted", .query = "install=bogus", .lang = "en", .text = "", .error = false},
      {.name = "started", .query = "install=started", .lang = "en",
       .text = "The installation is running. The job appears below with its log; the page refreshes once it is done.",
       .error = false},
      {.name = "gone", .query = "install=gone", .lang = "en",
       .text = "This installation does not wait for a host key any more.", .error = true},
      {.name = "failed with a catalogue reason", .query = "install=failed&reason=err.setup.no_token", .lang = "en",
       .text = "The installation could not start: no enrollment token: set agent.enroll_token", .error = true},
      {.name = "failed with another reason", .query = "install=failed&reason=" + httpd::QueryEscape("<b>x</b>"),
       .lang = "en", .text = "The installation could not start: <b>x</b>", .error = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::pair<std::string, bool> flash;
    httpd::TestRequest req{.Target = "/agents?" + std::string(c.query)};
    req.Header.Set("Accept-Language", std::string(c.lang));
    (void)httpd::ServeForTest([&](httpd::Request& r, httpd::Response&) { flash = t_->server().agentInstall().agentsFlash(r); },
                              std::move(req));
    EXPECT_EQ(flash.first, c.text);
    EXPECT_EQ(flash.second, c.error);
  }
  httpd::TestRequest de{.Target = "/agents?install=confirmed"};
  de.Header.Set("Accept-Language", "de");
  std::pair<std::string, bool> flash;
  (void)httpd::ServeForTest([&](httpd::Request& r, httpd::Response&) { flash = t_->server().agentInstall().agentsFlash(r); },
                            std::move(de));
  EXPECT_FALSE(flash.first.empty());
  EXPECT_NE(flash.first, "Host key confirmed. The installation continues with exactly this key.");
}

// The agent port's certificate in the listener's form.
std::shared_ptr<const httpd::Certificate> ListenerCert(const agentca::TLSCertificate& c) {
  std::string chain;
  for (const std::string& der : c.Certificate) chain += ossl::EncodePEM("CERTIFICATE", der);
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  QV_CHECK(bio && PEM_write_bio_PrivateKey(bio.get(), c.PrivateKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
           "a fresh key encodes");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  auto cert = httpd::Certificate::FromPEM(chain, std::string_view(data, static_cast<std::size_t>(n)));
  QV_CHECK(cert.has_value(), "an issued certificate loads");
  return *cert;
}

// A Windows job end to end: the server's agent port on loopback hands the
// package out through a one-time link, which the WinRM peer fetches once,
// pinned to the agent CA.
TEST_F(AgentInstallTest, AWindowsJobDownloadsThroughAOneTimeLinkOfTheAgentPort) {
  auto ca = agentca::LoadOrCreate(dir_.Path() / "agent-ca", base::RealClock::Get());
  ASSERT_TRUE(ca) << ca.error().Message();
  agentca::ServerCert issuer(*ca, {"127.0.0.1"});
  auto issued = issuer.GetCertificate();
  ASSERT_TRUE(issued) << issued.error().Message();
  auto cert = ListenerCert(**issued);

  std::atomic<int> link_requests{0};
  TestServer* server = nullptr;
  httpd::ServerOptions opts;
  opts.Addr = "127.0.0.1:0";
  opts.TLS = httpd::TLSOptions{.GetCertificate = [cert] { return cert; }, .ClientCAPEM = ca->CertPEM()};
  opts.Handler = [&](httpd::Request& r, httpd::Response& w) {
    const bool link = r.Path().starts_with("/api/v1/agent-setup/");
    server->Handler()(r, w);
    if (link) ++link_requests;
  };
  auto port = httpd::Server::Listen(std::move(opts));
  ASSERT_TRUE(port) << port.error().Message();
  const std::string agent_addr = "127.0.0.1:" + std::to_string((*port)->Port());
  t_.reset();
  t_ = std::make_unique<TestServer>(TestServerOptions{
      .Version = "v1.2.3.4+dev", .Adjust = [&](ServerOptions& o) {
        o.DataDir = dir_.Path().string();
        o.enrollToken = base::Secret(std::string("win-tok"));
        o.agentListenAddr = agent_addr;
        o.agentCA = &*ca;
      }});
  server = t_.get();
  fs::path program = dir_.Path() / "agent-bin" / "windows-amd64" / "quorvane-agent.exe";
  ASSERT_TRUE(base::MkdirOwnerOnly(program.parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(program, "MZ agent program", base::FileMode::OwnerOnly));

  auto peer = peers::WinRMPeer::Start({});
  ASSERT_TRUE(peer) << peer.error().Message();
  auto got = Post("/agents/install", {{"platform", "windows"},
                                      {"host", "127.0.0.1"},
                                      {"port", std::to_string((*peer)->Port())},
                                      {"user", "CORP\\installer"},
                                      {"password", "S3cret-pass"}});
  ASSERT_EQ(got.Header.Get("Location"), "/agents?install=started");
  auto done = WaitEnded(Jobs()[0].ID);
  const std::string log = base::Join(done.Lines, "\n");
  ASSERT_TRUE(done.OK) << log << "\n" << base::Join((*peer)->Events(), "\n");
  EXPECT_EQ(done.Target, "CORP\\installer@127.0.0.1:" + std::to_string((*peer)->Port()));
  EXPECT_NE(log.find("from https://" + agent_addr + "/api/v1/agent-setup/"), std::string::npos) << log;
  EXPECT_NE(log.find(ca->Fingerprint()), std::string::npos) << "the download is pinned to the agent CA";
  EXPECT_TRUE((*peer)->Violations().empty()) << base::Join((*peer)->Violations(), "\n");
  EXPECT_EQ(link_requests.load(), 1) << "the peer fetched the link once";

  // The link is gone: its token, read from the log, answers 404 now.
  const std::string marker = "/api/v1/agent-setup/";
  std::string token = log.substr(log.find(marker) + marker.size(), 64);
  httpd::TestRequest again{.Target = marker + token, .TLS = true};
  again.Header.Set("Host", agent_addr);
  EXPECT_EQ(httpd::ServeForTest(t_->Handler(), std::move(again)).Status, 404);
}

TEST_F(AgentInstallTest, TheListKeepsTheTokenOutOfCachesAndSecretsOutOfTheLog) {
  // A sudo on the target that prints everything it was given, then fails,
  // so the job logs its output.
  const std::string kSudo =
      "#!/bin/sh\necho \"fake sudo args: $*\"\nenv\ntimeout 2 cat\necho 'fake sudo done'\nexit 1\n";
  auto sshd = peers::Sshd::Start(
      {.PasswordLogin = true, .IPv6 = false, .LogLevel = "VERBOSE", .FakeBin = {{"sudo", kSudo}}, .Sudoers = {}});
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto& peer = **sshd;
  const std::string key = peer.ClientKeyPEM();
  auto got = Post("/agents/install", {{"platform", "linux"},
                                      {"host", "127.0.0.1"},
                                      {"port", std::to_string(peer.Port())},
                                      {"user", peers::Sshd::kTester},
                                      {"password", peers::Sshd::kTesterPassword},
                                      {"private_key", key},
                                      {"host_key", peer.HostKeyPub("ed25519")}});
  ASSERT_EQ(got.Header.Get("Location"), "/agents?install=started");
  auto ended = WaitEnded(Jobs()[0].ID);
  EXPECT_FALSE(ended.OK);

  auto admin = Get("/agents");
  ASSERT_EQ(admin.Status, 200) << admin.Body;
  EXPECT_EQ(admin.Header.Get("Cache-Control"), "no-store") << "no cache keeps the token";
  EXPECT_NE(admin.Body.find("hx-history=\"false\""), std::string::npos);
  EXPECT_NE(admin.Body.find("enroll_token: &quot;enrol-tok&quot;"), std::string::npos);
  EXPECT_NE(admin.Body.find("fake sudo args: "), std::string::npos) << "the target's output is in the log";
  EXPECT_NE(admin.Body.find("fake sudo done"), std::string::npos);
  EXPECT_EQ(admin.Body.find(peers::Sshd::kTesterPassword), std::string::npos);
  // Every line of the key's body, the armour lines aside.
  for (std::string_view line : base::Split(key, "\n")) {
    if (line.empty() || line.starts_with("-----")) continue;
    EXPECT_EQ(admin.Body.find(line), std::string::npos) << line;
  }

  auto viewer = Get("/agents", "viewer");
  ASSERT_EQ(viewer.Status, 200);
  EXPECT_EQ(viewer.Body.find("enrol-tok"), std::string::npos);
  EXPECT_EQ(viewer.Body.find("hx-history"), std::string::npos);
  EXPECT_EQ(viewer.Body.find("fake sudo"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web
