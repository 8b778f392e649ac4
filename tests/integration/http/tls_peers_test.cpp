#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/wait_testing.h"
#include "peer_servers_testing.h"
#include "peers/peer.h"

namespace quorvane::httpd {
namespace {

class TLSPeersTest : public PeerServers {
 protected:
  void AddRoutes(Router& r) override {
    r.Handle("GET /wait", [this](Request& req, Response& res) {
      waiting_++;
      if (req.Context().WaitFor(std::chrono::seconds(10))) cancelled_++;
      res.Write("waited");
    });
    r.Handle("GET /poll", [](Request&, Response& res) {
      res.Defer().CompleteAfter(std::chrono::milliseconds(200), [](Response& done) { done.Write("[]"); });
    });
    r.Handle("GET /events", [](Request&, Response& res) {
      res.Header().Set("Content-Type", "text/event-stream");
      auto s = res.StartStream();
      s->Write(": connected\n\n");
      s->Write("event: agents\ndata: 1\n\n");
      s->Close();
    });
  }

  void SetUp() override {
    if (!peers::HaveProgram("openssl") || !peers::HaveProgram("curl")) GTEST_SKIP() << "openssl and curl are needed";
    PeerServers::SetUp();
  }

  // openssl s_client against the TLS listener; the request goes in on stdin.
  base::CommandResult SClient(std::vector<std::string> extra, std::string request = "") {
    std::vector<std::string> args{"openssl", "s_client", "-connect", SecureAddr(), "-servername", "localhost",
                                  "-CAfile", pki_->CACert.string(), "-verify_return_error"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args, std::move(request));
  }

  std::atomic<int> waiting_{0}, cancelled_{0};

  base::CommandResult Curl(std::vector<std::string> extra) {
    std::vector<std::string> args{"curl", "-q", "-sS", "--noproxy", "*", "--max-time", "10", "--cacert", pki_->CACert.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
};

TEST_F(TLSPeersTest, SpeaksTLS12AndLaterOnly) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    bool ok;
    std::string_view protocol;
  } kCases[] = {
      // The client's own security level would refuse TLS 1.1 before the server could.
      {.name = "TLS 1.1", .args = {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, .ok = false, .protocol = ""},
      {.name = "TLS 1.0", .args = {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, .ok = false, .protocol = ""},
      {.name = "TLS 1.2", .args = {"-tls1_2"}, .ok = true, .protocol = "TLSv1.2"},
      {.name = "TLS 1.3", .args = {"-tls1_3"}, .ok = true, .protocol = "TLSv1.3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back("-brief");
    auto r = SClient(args);
    EXPECT_EQ(r.ExitCode == 0, c.ok) << r.Output;
    if (c.ok) {
      EXPECT_NE(r.Output.find(fmt::format("Protocol version: {}", c.protocol)), std::string::npos) << r.Output;
      EXPECT_NE(r.Output.find("Verification: OK"), std::string::npos) << r.Output;
    }
  }
  auto old = Curl({"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0", SecureURL("/hello")});
  EXPECT_NE(old.ExitCode, 0) << old.Output;
  auto current = Curl({SecureURL("/hello")});
  EXPECT_EQ(current.ExitCode, 0) << current.Output;
  EXPECT_EQ(current.Output, "hello");
}

TEST_F(TLSPeersTest, ClientCertificateIsOptionalAndVerifiedWhenPresented) {
  const struct {
    std::string_view name;
    std::vector<std::string> cert;
    bool ok;
    std::string_view who;
  } kCases[] = {
      {.name = "none", .cert = {}, .ok = true, .who = "anonymous"},
      {.name = "signed by the CA", .cert = {"--cert", pki_->ClientCert.string(), "--key", pki_->ClientKey.string()},
       .ok = true, .who = "agent-1"},
      {.name = "from a foreign CA",
       .cert = {"--cert", pki_->ForeignClientCert.string(), "--key", pki_->ForeignClientKey.string()}, .ok = false,
       .who = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string_view version : {"1.2", "1.3"}) {
      SCOPED_TRACE(version);
      auto args = c.cert;
      args.insert(args.end(), {"--tls-max", std::string(version), SecureURL("/whoami")});
      auto r = Curl(args);
      EXPECT_EQ(r.ExitCode == 0, c.ok) << r.Output;
      if (c.ok) {
        EXPECT_EQ(r.Output, c.who);
      }
    }
  }

  const std::string request = "GET /whoami HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto with = SClient({"-quiet", "-ign_eof", "-cert", pki_->ClientCert.string(), "-key", pki_->ClientKey.string()}, request);
  EXPECT_NE(with.Output.find("\r\n\r\nagent-1"), std::string::npos) << with.Output;
  auto without = SClient({"-quiet", "-ign_eof"}, request);
  EXPECT_NE(without.Output.find("\r\n\r\nanonymous"), std::string::npos) << without.Output;
  auto foreign = SClient({"-quiet", "-ign_eof", "-cert", pki_->ForeignClientCert.string(), "-key",
                          pki_->ForeignClientKey.string()},
                         request);
  EXPECT_EQ(foreign.Output.find("HTTP/1.1 200"), std::string::npos) << foreign.Output;
}

TEST_F(TLSPeersTest, SwappedCertificateShowsOnTheNextHandshake) {
  auto before = SClient({"-brief"});
  ASSERT_EQ(before.ExitCode, 0) << before.Output;
  EXPECT_NE(before.Output.find("O = test-a"), std::string::npos) << before.Output;
  int port = secure_->Port();

  UseCertificate(pki_->ServerCertB, pki_->ServerKeyB);
  auto after = SClient({"-brief"});
  ASSERT_EQ(after.ExitCode, 0) << after.Output;
  EXPECT_NE(after.Output.find("O = test-b"), std::string::npos) << after.Output;
  EXPECT_EQ(secure_->Port(), port);
  auto curl = Curl({"-w", " %{ssl_verify_result}", SecureURL("/hello")});
  EXPECT_EQ(curl.Output, "hello 0");
}

TEST_F(TLSPeersTest, PlainAndTLSListenersShareOneProcess) {
  auto plain = Curl({PlainURL("/hello")});
  auto secure = Curl({SecureURL("/hello")});
  EXPECT_EQ(plain.Output, "hello");
  EXPECT_EQ(secure.Output, "hello");
  auto http_to_https = Curl({fmt::format("http://{}/hello", SecureAddr())});
  EXPECT_NE(http_to_https.ExitCode, 0) << "plain HTTP on the TLS port does not get through";
}

TEST_F(TLSPeersTest, LongLivedAnswersAndDisconnectsWorkOverTLS) {
  auto poll = Curl({SecureURL("/poll"), SecureURL("/events")});
  EXPECT_EQ(poll.ExitCode, 0) << poll.Output;
  EXPECT_EQ(poll.Output, "[]: connected\n\nevent: agents\ndata: 1\n\n");

  // s_client sends the request, then closes when its input ends.
  std::thread client([this] { SClient({"-brief", "-no_ign_eof"}, "GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n"); });
  EXPECT_TRUE(base::testing::Eventually([&] { return cancelled_ > 0; }, "the handler's context is cancelled"));
  client.join();
  EXPECT_EQ(waiting_, 1);
  EXPECT_EQ(cancelled_, 1) << "the client's close cancels the handler's context";
}

}  // namespace
}  // namespace quorvane::httpd
