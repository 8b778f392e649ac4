// The key-exchange groups our TLS clients offer and our servers accept do not
// depend on the machine's OpenSSL configuration: the test runs under one that
// allows P-384 alone.

#include <netinet/in.h>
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

#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "deploy/probe.h"
#include "httpc/client.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "netscan/netscan_internal.h"
#include "ossl/tls_groups.h"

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
  const std::vector<client> clients = {
      {"http client",
       [&] {
         (void)httpc::Do(ctx, httpc::Request{.URL = "https://127.0.0.1:" + port + "/", .InsecureSkipVerify = true});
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
    ASSERT_GE(groups.size(), 3u);
    EXPECT_THAT(std::vector<int>(groups.begin(), groups.begin() + 3), ElementsAre(kX25519, kP256, kP384));
    if (!c.probe) {
      EXPECT_EQ(groups.size(), 3u);
    }
  }
}

TEST_F(TLSGroupsTest, OurServerAcceptsX25519WhereTheSystemAllowsOnlyP384) {
  httpd::Runtime runtime{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 2}};
  httpd::Router router;
  router.Handle("GET /hello", [](httpd::Request&, httpd::Response& res) { res.Write("hello"); });
  auto cert = httpd::Certificate::LoadFiles(pki_->ServerCertA, pki_->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  std::shared_ptr<const httpd::Certificate> current = *cert;
  httpd::TLSOptions tls{.GetCertificate = [current] { return current; }};
  auto server =
      httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler(), .TLS = tls, .Runtime = &runtime});
  ASSERT_TRUE(server) << server.error().Message();

  // TLS 1.3 alone: no key exchange without a shared group.
  SSLCtxPtr client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(client.get(), TLS1_3_VERSION);
  ASSERT_TRUE(ossl::PinKeyExchangeGroups(client.get(), "X25519"));
  EXPECT_TRUE(handshake(client.get(), (*server)->Port()));
}

}  // namespace
}  // namespace quorvane
