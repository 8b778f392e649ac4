// The key-exchange groups our TLS clients offer and our servers accept do not
// depend on the machine's OpenSSL configuration: the test runs under one that
// allows P-384 alone.

#include <netinet/in.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/obtain_internal.h"
#include "acme/transport.h"
#include "agent.h"
#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "deploy/probe.h"
#include "httpc/client.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "install.h"
#include "netscan/netscan_internal.h"
#include "notify/email_internal.h"
#include "notify/message.h"
#include "ossl/tls_groups.h"
#include "peers/peer.h"

namespace quorvane {
namespace {

using ::testing::ElementsAre;

// Before OpenSSL reads its configuration, which it does on first use.
const bool kP384OnlyConfig = [] {
  setenv("OPENSSL_CONF", QV_TEST_DATA_DIR "/p384_only.cnf", 1);
  return true;
}();

constexpr int kX25519 = 29, kP256 = 23, kP384 = 24;

using SSLCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SSLPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TLS server on loopback that records the supported groups of every
// client hello it reads and then completes the handshake.
class groupRecorder {
 public:
  explicit groupRecorder(const httpd::TestPKI& pki) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_use_certificate_chain_file(ctx_.get(), pki.ServerCertA.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), pki.ServerKeyA.c_str(), SSL_FILETYPE_PEM);
    // The recorder itself must accept whatever a client offers.
    EXPECT_TRUE(ossl::PinKeyExchangeGroups(ctx_.get(), ossl::kProbeKeyExchangeGroups));
    SSL_CTX_set_client_hello_cb(ctx_.get(), &groupRecorder::onHello, this);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~groupRecorder() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  int Port() const { return port_; }

  // The groups of the first client hello since the last call.
  std::vector<int> TakeFirst() {
    base::MutexLock lock(mu_);
    std::vector<int> first = seen_.empty() ? std::vector<int>{} : seen_.front();
    seen_.clear();
    return first;
  }

 private:
  static int onHello(SSL* ssl, int* /*alert*/, void* arg) {
    const unsigned char* data = nullptr;
    size_t len = 0;
    std::vector<int> groups;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &len) == 1 && len >= 2) {
      size_t n = std::min<size_t>((static_cast<size_t>(data[0]) << 8 | data[1]), len - 2);
      for (size_t i = 0; i + 1 < n; i += 2) groups.push_back(data[2 + i] << 8 | data[3 + i]);
    }
    auto* self = static_cast<groupRecorder*>(arg);
    base::MutexLock lock(self->mu_);
    self->seen_.push_back(std::move(groups));
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  void serve() {
    while (!stop_) {
      pollfd p{.fd = listen_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval limit{.tv_sec = 10, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSLPtr ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
      close(fd);
    }
  }

  SSLCtxPtr ctx_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  base::Mutex mu_;
  std::vector<std::vector<int>> seen_;
};

// A handshake with a client context of the caller's.
bool handshake(SSL_CTX* ctx, int port) {
  int fd = dialLoopback(port);
  if (fd < 0) return false;
  SSLPtr ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  bool ok = SSL_connect(ssl.get()) == 1;
  close(fd);
  return ok;
}

class TLSGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kP384OnlyConfig);
    auto dir = base::TempDir::Make("tls-groups");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto pki = httpd::TestPKI::Make(dir_->Path());
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_.emplace(*pki);
  }
  std::optional<base::TempDir> dir_;
  std::optional<httpd::TestPKI> pki_;
};

TEST_F(TLSGroupsTest, ClientsOfferX25519FirstWhateverTheSystemPrefers) {
  groupRecorder recorder(*pki_);
  const std::string port = std::to_string(recorder.Port());
  auto ctx = base::Context::Background();

  // Without groups of its own a context takes the machine's: the test's
  // configuration is in force.
  SSLCtxPtr plain(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(handshake(plain.get(), recorder.Port()));
  ASSERT_THAT(recorder.TakeFirst(), ElementsAre(kP384));

  struct client {
    const char* name;
    std::function<void()> connect;
    bool probe;  // probes offer the rarer groups after the usual three
  };
  const std::string url = "https://127.0.0.1:" + port + "/";
  config::Agent agent_cfg;
  agent_cfg.ServerURL = url;
  agent_cfg.DataDir = (dir_->Path() / "agent").string();
  agent_cfg.InsecureSkipVerify = true;
  const std::vector<client> clients = {
      {"http client", [&] { (void)httpc::Do(ctx, httpc::Request{.URL = url, .InsecureSkipVerify = true}); }, false},
      {"acme transport",
       [&] {
         auto transport = acme::NewHTTPTransport({});
         ASSERT_TRUE(transport) << transport.error().Message();
         (void)(*transport)->Do(ctx, "GET", url, "", "");
       },
       false},
      {"agent's client to the server",
       [&] {
         auto agent = agentcmd::newAgent(agent_cfg, agentcmd::discardLogger(), base::RealClock::Get(),
                                         agentcmd::realHostFacts());
         agentcmd::serverHTTPClient server;
         server.TLS.InsecureSkipVerify = true;
         (void)agent->doWith(ctx, server, "GET", "/", std::nullopt, nullptr);
       },
       false},
      {"agent's connection check", [&] { (void)agentcmd::checkServer(ctx, agent_cfg); }, false},
      {"email over implicit TLS",
       [&] {
         const notify::Config smtp = {
             {"host", "127.0.0.1"}, {"port", port}, {"tls", "implicit"}, {"insecure", "true"},
             {"from", "qv@example.test"}, {"to", "ops@example.test"}};
         (void)notify::sendEmail(ctx, smtp, notify::Message{.Title = "groups", .Text = "groups"}, "");
       },
       false},
      {"deployment probe", [&] { (void)deploy::presentedThumbprint(ctx, "127.0.0.1", port, ""); }, true},
      {"network scan",
       [&] {
         auto made = netscan::newProbeContext();
         ASSERT_TRUE(made) << made.error().Message();
         SSLCtxPtr scan(*made, SSL_CTX_free);
         handshake(scan.get(), recorder.Port());
       },
       true},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    c.connect();
    std::vector<int> groups = recorder.TakeFirst();
    std::vector<int> first(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(groups.size(), 3)));
    EXPECT_THAT(first, ElementsAre(kX25519, kP256, kP384));
    if (!c.probe) {
      EXPECT_EQ(groups.size(), 3u);
    }
  }
}

// The group a handshake with ctx agreed on (OpenSSL's NID); 0 when it
// failed. sni empty sends none.
int negotiatedGroup(SSL_CTX* ctx, int port, const std::string& sni = "") {
  int fd = dialLoopback(port);
  if (fd < 0) return 0;
  SSLPtr ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // SSL_set_tlsext_host_name is a macro with a C cast.
  if (!sni.empty()) SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(sni.c_str()));
  int group = SSL_connect(ssl.get()) == 1 ? SSL_get_negotiated_group(ssl.get()) : 0;
  close(fd);
  return group;
}

TEST_F(TLSGroupsTest, OurListenersAgreeOnX25519WhereTheSystemAllowsOnlyP384) {
  httpd::Runtime runtime{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 2}};
  httpd::Router router;
  router.Handle("GET /hello", [](httpd::Request&, httpd::Response& res) { res.Write("hello"); });
  auto cert = httpd::Certificate::LoadFiles(pki_->ServerCertA, pki_->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  std::shared_ptr<const httpd::Certificate> current = *cert;
  auto ca = base::ReadFile(pki_->CACert, 1 << 20);
  ASSERT_TRUE(ca) << ca.error().Message();

  struct listener {
    const char* name;
    httpd::TLSOptions tls;
  };
  // The web listener asks for no client certificate, the agent port asks
  // for one of the agent CA.
  const std::vector<listener> listeners = {
      {"web listener", {.GetCertificate = [current] { return current; }}},
      {"agent port", {.GetCertificate = [current] { return current; }, .ClientCAPEM = *ca}},
  };
  struct offer {
    const char* name;
    int version;
    const char* groups;
  };
  // TLS 1.3 sends a key share for the first group only, so a server that
  // lacks X25519 asks again for P-384; a TLS 1.2 client also lists the
  // certificates' curve, P-256.
  const std::vector<offer> offers = {
      {"TLS 1.3", TLS1_3_VERSION, "X25519:P-384"},
      {"TLS 1.2", TLS1_2_VERSION, "X25519:P-384:P-256"},
  };
  auto expectX25519 = [&](int port, const std::string& sni, std::string_view alpn) {
    for (const auto& o : offers) {
      SCOPED_TRACE(o.name);
      SSLCtxPtr client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
      SSL_CTX_set_min_proto_version(client.get(), o.version);
      SSL_CTX_set_max_proto_version(client.get(), o.version);
      ASSERT_TRUE(ossl::PinKeyExchangeGroups(client.get(), o.groups));
      if (!alpn.empty()) {
        std::string wire = std::string(1, static_cast<char>(alpn.size())) + std::string(alpn);
        SSL_CTX_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
      }
      EXPECT_EQ(negotiatedGroup(client.get(), port, sni), NID_X25519);
    }
  };
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name);
    auto server =
        httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler(), .TLS = l.tls, .Runtime = &runtime});
    ASSERT_TRUE(server) << server.error().Message();
    expectX25519((*server)->Port(), "", "");
  }

  SCOPED_TRACE("TLS-ALPN-01 responder");
  const int port = peers::FreePort();
  auto responder = acme::NewTLSALPNSolver("127.0.0.1", std::to_string(port));
  auto ctx = base::Context::Background();
  ASSERT_TRUE(responder->Present(ctx, "a.example.test", "tok", "tok.thumb"));
  expectX25519(port, "a.example.test", "acme-tls/1");
  responder->CleanUp(ctx, "a.example.test", "tok", "tok.thumb");
}

}  // namespace
}  // namespace quorvane
