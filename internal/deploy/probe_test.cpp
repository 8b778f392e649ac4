#include "deploy/probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/httpsys_deployer.h"
#include "deploy/scriptrunner_deployer.h"
#include "deploy/win_system_sim.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"
#include "peers/peer.h"
#include "peers/postfix.h"
#include "peers/smtp_sink.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::KeyOf;
using testing::MadeCert;
using testing::MakeCert;

TEST(PeerThumbprintTest, LeafOrNothing) {
  auto none = peerThumbprint({});
  ASSERT_FALSE(none);
  EXPECT_EQ(KeyOf(none.error()), "err.deploy.no_peer_cert");
  EXPECT_EQ(none.error().Message(), "no certificate");
  const MadeCert leaf = MakeCert({.CN = "leaf"}), ca = MakeCert({.CN = "ca", .CA = true});
  auto got = peerThumbprint({leaf.DER, ca.DER});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, leaf.Thumbprint);
  EXPECT_EQ(got->size(), 40u);
  EXPECT_EQ(got->find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// openssl s_server on a free loopback port with cert, and with second for
// the server name sni when given.
class sServer {
 public:
  static std::unique_ptr<sServer> Start(const MadeCert& cert, const MadeCert* second = nullptr,
                                        std::string_view sni = "") {
    auto s = std::make_unique<sServer>();
    s->port_ = peers::FreePort();
    EXPECT_TRUE(s->peer_.WriteFile("a.crt", cert.PEM));
    EXPECT_TRUE(s->peer_.WriteFile("a.key", cert.KeyPEM));
    const fs::path dir = s->peer_.Dir();
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s->port_),
                                     "-cert", (dir / "a.crt").string(), "-key", (dir / "a.key").string(), "-www"};
    if (second != nullptr) {
      EXPECT_TRUE(s->peer_.WriteFile("b.crt", second->PEM));
      EXPECT_TRUE(s->peer_.WriteFile("b.key", second->KeyPEM));
      args.insert(args.end(), {"-servername", std::string(sni), "-cert2", (dir / "b.crt").string(), "-key2",
                               (dir / "b.key").string()});
    }
    auto launched = s->peer_.Launch(args);
    EXPECT_TRUE(launched) << launched.error().Message();
    auto ready = s->peer_.WaitReady(s->port_);
    EXPECT_TRUE(ready) << ready.error().Message();
    return s;
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  peers::Peer peer_{"s_server"};
  int port_ = 0;
};

TEST(PresentedThumbprintTest, ReadsWhatIsPresentedWithoutChecking) {
  const struct {
    std::string_view name;
    MadeCert cert;
  } kCases[] = {
      {.name = "self-signed", .cert = MakeCert({.CN = "self.example"})},
      {.name = "expired", .cert = MakeCert({.CN = "old.example", .NotBeforeDays = -30, .NotAfterDays = -1})},
      {.name = "other name", .cert = MakeCert({.CN = "elsewhere.example"})},
  };
  base::FakeClock clock(base::Time{});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = sServer::Start(c.cert);
    auto got = presentedThumbprint(base::Context::Background(), "127.0.0.1", server->Port(), "www.example.com", clock);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.cert.Thumbprint);
    EXPECT_EQ(clock.Now(), base::Time{}) << "the first attempt answers without a pause";
  }
}

TEST(PresentedThumbprintTest, ServerNameChoosesTheCertificate) {
  const MadeCert main = MakeCert({.CN = "main"}), named = MakeCert({.CN = "localhost"});
  auto server = sServer::Start(main, &named, "localhost");
  const struct {
    std::string_view name, host, server_name;
    std::string want;
  } kCases[] = {
      {.name = "server name sent", .host = "127.0.0.1", .server_name = "localhost", .want = named.Thumbprint},
      {.name = "IP address never sent", .host = "127.0.0.1", .server_name = "", .want = main.Thumbprint},
      {.name = "host name stands in", .host = "localhost", .server_name = "", .want = named.Thumbprint},
      {.name = "other name", .host = "127.0.0.1", .server_name = "other.example", .want = main.Thumbprint},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = presentedThumbprint(base::Context::Background(), c.host, server->Port(), c.server_name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The port scan's probe: the leaf itself, no server name even for a host
// name, and one attempt only.
TEST(PresentedLeafTest, OneAttemptWithoutServerName) {
  const MadeCert main = MakeCert({.CN = "main"}), named = MakeCert({.CN = "localhost"});
  auto server = sServer::Start(main, &named, "localhost");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto got = presentedLeaf(base::Context::Background(), "localhost", server->Port(), deadline);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, main.DER);

  const std::string port = std::to_string(peers::FreePort());
  auto refused = presentedLeaf(base::Context::Background(), "127.0.0.1", port, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(PresentedThumbprintTest, RefusedPortGivesTheFifthErrorAfterFourPauses) {
  base::FakeClock clock(base::Time{});
  clock.AutoAdvance(1);
  const std::string port = std::to_string(peers::FreePort());
  for (std::string_view host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const base::Time start = clock.Now();
    auto got = presentedThumbprint(base::Context::Background(), host, port, "", clock);
    ASSERT_FALSE(got);
    const std::string addr = host == "::1" ? "[::1]:" + port : "127.0.0.1:" + port;
    EXPECT_EQ(got.error().Message(), "dial tcp " + addr + ": connect: connection refused");
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(8));
  }
}

TEST(PresentedThumbprintTest, ContextEndsAPause) {
  base::FakeClock clock(base::Time{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const std::string port = std::to_string(peers::FreePort());
  auto result = std::async(std::launch::async, [&, c = ctx] { return presentedThumbprint(c, "127.0.0.1", port, "", clock); });
  ASSERT_TRUE(base::testing::Eventually([&] { return clock.Sleepers() == 1; }, "the probe pauses"));
  cancel();
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(clock.Now(), base::Time{});
}

// A listening socket on a free loopback port, and that port.
int loopbackListener(std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

TEST(PresentedThumbprintTest, ContextEndsAHandshake) {
  // A port that takes the connection and never says a word.
  std::string port;
  int fd = loopbackListener(port);
  ASSERT_GE(fd, 0);
  base::FakeClock clock(base::Time{});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async, [&, c = ctx] { return presentedThumbprint(c, "127.0.0.1", port, "", clock); });
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char hello[16];
  ASSERT_GT(::recv(conn, hello, sizeof hello, 0), 0) << "the client hello arrives";
  cancel();
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(clock.Now(), base::Time{}) << "no pause after the aborted attempt";
  ::close(conn);
  ::close(fd);
}

// The targets without a stand-in for the served check ask the local port
// itself: ScriptRunner without a server name, HTTP.sys with the binding's host.
TEST(PresentedThumbprintTest, TargetsProbeTheLocalPort) {
  const MadeCert served = MakeCert({.CN = "sr.example.com"}), other = MakeCert({.CN = "other"});
  auto server = sServer::Start(other, &served, "sr.example.com");
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(server->Port()));
  const Bundle bundle{.Domain = "sr.example.com",
                      .CertificatePEM = served.PEM,
                      .PrivateKeyPEM = base::Secret(served.KeyPEM),
                      .IssuerPEM = ""};
  base::FakeClock clock(base::Time{});
  {
    auto sys = std::make_shared<testing::SimWinSystem>(clock);
    sys->AddBinding({.SNI = true, .Host = "elsewhere.example", .Port = port, .Hash = other.Thumbprint});
    ScriptRunnerDeployer d(sys, nullptr, std::chrono::seconds(1), std::chrono::seconds(1));
    auto probed = d.present(base::Context::Background(), server->Port());
    ASSERT_TRUE(probed) << probed.error().Message();
    EXPECT_EQ(*probed, other.Thumbprint) << "no server name goes out";
    auto r = d.Deploy(base::Context::Background(), bundle, Options{{"port", server->Port()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "ScriptRunner does not serve the new certificate, previous binding restored: port " + server->Port() +
                  " presents " + other.Thumbprint + ", not " + served.Thumbprint);
  }
  {
    auto sys = std::make_shared<testing::SimWinSystem>(clock);
    sys->AddBinding({.SNI = true, .Host = "sr.example.com", .Port = port, .Hash = other.Thumbprint});
    HTTPSysDeployer d(sys, nullptr, std::chrono::seconds(1), std::chrono::seconds(1));
    auto r = d.Deploy(base::Context::Background(), bundle, Options{{"port", server->Port()}, {"host", "sr.example.com"}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "HTTP.sys serves certificate " + served.Thumbprint + " for sr.example.com on sr.example.com:" +
                              server->Port());
  }
}

class StartTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("starttls");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    ASSERT_TRUE(base::WriteFileAtomic(CertFile(), cert_.PEM, base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(KeyFile(), cert_.KeyPEM, base::FileMode::OwnerOnly));
  }
  fs::path CertFile() const { return tmp_->Path() / "smtp.crt"; }
  fs::path KeyFile() const { return tmp_->Path() / "smtp.key"; }
  std::optional<base::TempDir> tmp_;
  const MadeCert cert_ = MakeCert({.CN = "mail.example.com"});
};

TEST_F(StartTLSTest, Postfix) {
  if (!peers::HaveProgram("postfix")) GTEST_SKIP() << "postfix is not installed";
  auto postfix = peers::Postfix::Start({.CertFile = CertFile(), .KeyFile = KeyFile()});
  ASSERT_TRUE(postfix) << postfix.error().Message();
  auto got = startTLSOnce(base::Context::Background(), "127.0.0.1", std::to_string((*postfix)->SMTPPort()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, cert_.Thumbprint);
}

TEST_F(StartTLSTest, AiosmtpdSink) {
  auto sink = peers::SMTPSink::Start({.TLS = peers::SinkTLS::StartTLS, .CertFile = CertFile(), .KeyFile = KeyFile()});
  if (!sink && sink.error().Message().find("aiosmtpd") != std::string::npos) GTEST_SKIP() << sink.error().Message();
  ASSERT_TRUE(sink) << sink.error().Message();
  base::FakeClock clock(base::Time{});
  auto got = presentedSTARTTLS(base::Context::Background(), "127.0.0.1", std::to_string((*sink)->Port()),
                               std::chrono::minutes(3), clock);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, cert_.Thumbprint);
  EXPECT_EQ(clock.Now(), base::Time{});
}

TEST_F(StartTLSTest, NoSTARTTLSOfferedKeepsTryingForThePatience) {
  auto sink = peers::SMTPSink::Start({.TLS = peers::SinkTLS::None});
  if (!sink && sink.error().Message().find("aiosmtpd") != std::string::npos) GTEST_SKIP() << sink.error().Message();
  ASSERT_TRUE(sink) << sink.error().Message();
  const std::string port = std::to_string((*sink)->Port());
  auto once = startTLSOnce(base::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Message().substr(0, 4), "454 ") << once.error().Message();
  base::FakeClock clock(base::Time{});
  clock.AutoAdvance(1);
  auto got = presentedSTARTTLS(base::Context::Background(), "127.0.0.1", port, std::chrono::seconds(12), clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), once.error().Message());
  // Attempts at 0, 5, 10 and 15 s; the last one starts after the patience.
  EXPECT_EQ(clock.Now(), base::Time{} + std::chrono::seconds(15));
}

// aiosmtpd taught to refuse EHLO, so only HELO leads to STARTTLS.
constexpr std::string_view kHELOOnlyScript = R"py(import signal, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP
class HeloOnly(SMTP):
    async def smtp_EHLO(self, hostname):
        await self.push("502 5.5.2 Error: command not recognized")
class Ctl(Controller):
    def factory(self):
        return HeloOnly(self.handler, tls_context=self.tls, hostname="localhost")
class Handler:
    pass
tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(sys.argv[2], sys.argv[3])
c = Ctl(Handler(), hostname="127.0.0.1", port=int(sys.argv[1]))
c.tls = tls
c.start()
print("listening", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
c.stop()
)py";

TEST_F(StartTLSTest, FallsBackToHELO) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 for aiosmtpd";
  peers::Peer server("helo-only");
  auto script = server.WriteFile("helo.py", kHELOOnlyScript);
  ASSERT_TRUE(script);
  const int port = peers::FreePort();
  auto launched = server.Launch({"/usr/bin/python3", script->string(), std::to_string(port), CertFile().string(),
                                 KeyFile().string()});
  ASSERT_TRUE(launched) << launched.error().Message();
  auto ready = server.WaitReady(port);
  if (!ready && server.Log().find("No module named 'aiosmtpd'") != std::string::npos) GTEST_SKIP() << "no aiosmtpd";
  ASSERT_TRUE(ready) << ready.error().Message();
  auto got = startTLSOnce(base::Context::Background(), "127.0.0.1", std::to_string(port));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, cert_.Thumbprint);
}

// A loopback stand-in for a mail server: the first reply goes out at once,
// each further one after a command line. It serves one connection.
class scriptedSMTP {
 public:
  explicit scriptedSMTP(std::vector<std::string> replies) : listener_(loopbackListener(port_)) {
    serving_ = std::thread([this, replies = std::move(replies)] {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char c = 0;
      for (std::size_t i = 0; i < replies.size(); i++) {
        if (i > 0) {
          while (::recv(conn, &c, 1, 0) == 1 && c != '\n') {
          }
        }
        (void)::send(conn, replies[i].data(), replies[i].size(), MSG_NOSIGNAL);
      }
      while (::recv(conn, &c, 1, 0) == 1) {
      }
      ::close(conn);
    });
  }
  scriptedSMTP(const scriptedSMTP&) = delete;
  ~scriptedSMTP() {
    serving_.join();
    ::close(listener_);
  }
  const std::string& Port() const { return port_; }

 private:
  std::string port_;
  int listener_;
  std::thread serving_;
};

// The probe's own steps read in the reader's language; the system's and the
// peer's words stay last.
TEST_F(StartTLSTest, FailuresReadInEnglishAndGerman) {
  const struct {
    std::string_view name;
    std::vector<std::string> replies;
    std::string en, de;
  } kCases[] = {
      {.name = "greeting too short", .replies = {"hi\r\n"}, .en = "smtp: short response: hi",
       .de = "smtp: zu kurze Antwort: hi"},
      {.name = "data after the STARTTLS reply",
       .replies = {"220 mail\r\n", "250 ok\r\n", "220 go ahead\r\nextra\r\n"},
       .en = "smtp: data after the STARTTLS reply",
       .de = "smtp: Daten nach der STARTTLS-Antwort"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scriptedSMTP server(c.replies);
    auto got = startTLSOnce(base::Context::Background(), "127.0.0.1", server.Port());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.en);
    EXPECT_EQ(i18n::ErrorIn("de", got.error()), c.de);
  }
  const std::string port = std::to_string(peers::FreePort());
  auto refused = startTLSOnce(base::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(i18n::ErrorIn("de", refused.error()), "Verbindung zu 127.0.0.1:" + port + ": verbinden: connection refused");
}

TEST_F(StartTLSTest, RefusedPortIsTheDialError) {
  const std::string port = std::to_string(peers::FreePort());
  auto got = startTLSOnce(base::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

}  // namespace
}  // namespace quorvane::deploy
