#include "config_deps.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "cmd_test_support.h"
#include "crypto/cipher.h"
#include "httpd/pki_testing.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/tinyproxy.h"
#include "store/settings_repo.h"
#include "store/store_testing.h"
#include "web/records_testing.h"

namespace quorvane::servercmd {
namespace {

// A proxy on loopback that records the head of each request it gets and
// answers 502, so a test can tell what a client sent to a proxy it should
// not trust.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(peers::FreePort()));
    port_ = ntohs(addr.sin_port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool Bound() const { return bound_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
    }
  }
  void answer(int c) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(got);
    }
    constexpr std::string_view kAnswer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, kAnswer.data(), kAnswer.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The server program's configuration access over a real config file and
// settings table, its proxy test aimed at an nginx page on loopback, and
// the web layer's editor driven over it.
class ConfigDepsTest : public testing::ProxyCommandTest {
 protected:
  void SetUp() override {
    ProxyCommandTest::SetUp();
    if (!peers::HaveProgram("tinyproxy") || !peers::HaveProgram("nginx")) GTEST_SKIP() << "tinyproxy or nginx missing";
    std::filesystem::create_directories(Dir() / "pki");
    auto pki = httpd::TestPKI::Make(Dir() / "pki");
    ASSERT_TRUE(pki) << pki.error().Message();
    auto nginx = peers::Nginx::Start({.CertFile = pki->ServerCertA, .KeyFile = pki->ServerKeyA});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
    ASSERT_TRUE(nginx_->WriteWebFile(".well-known/acme-challenge/probe", "here\n"));
    Write("config.yaml", "# test\nserver:\n  data_dir: data\n");
  }

  // The page the proxy test fetches: 0.0.0.0 reaches nginx but is no
  // loopback address, so the proxy rules send it through the proxy.
  std::string Target() const {
    return "http://0.0.0.0:" + std::to_string(nginx_->HTTPPort()) + "/.well-known/acme-challenge/probe";
  }

  void StartServer() {
    serverConfig sc;
    sc.cfgPath = (Dir() / "config.yaml").string();
    auto deps = configDeps(sc, secret_, *logger_, Target());
    ASSERT_TRUE(deps);
    web_ = std::make_unique<web::testing::RecordsServer>(web::testing::RecordsServerOptions{
        .Adjust = [d = std::move(*deps)](web::ServerOptions& o) mutable { o.config = std::move(d); }});
    admin_ = web_->Session("ann", "admin");
  }
  // The proxy test's result as the editor shows it: "ok: " or "failed: " and the detail.
  std::string TestProxy(const std::string& url, const std::string& password = "") {
    auto got = web_->Post(admin_, "/settings/config/test-proxy",
                          {{"s", "proxy"}, {"proxy.url", url}, {"proxy.password", password}});
    if (got.Status != 200) return "status " + std::to_string(got.Status);
    for (auto [marker, label] : {std::pair{"<span class=\"text-sm text-crit\">", "failed: "},
                                 std::pair{"text-ok\">", "ok: "}}) {
      auto at = got.Body.find(marker);
      if (at == std::string::npos) continue;
      at += std::string_view(marker).size();
      // The ok line holds an icon before its text.
      if (auto span = got.Body.find("<span>", at); label == std::string_view("ok: ") && span != std::string::npos) {
        at = span + 6;
      }
      return label + got.Body.substr(at, got.Body.find("</span>", at) - at);
    }
    return "no result";
  }

  store::testing::TestDB db_;
  store::SettingsRepo settings_{db_.db()};
  crypto::Cipher cipher_ = store::testing::TestCipher('c');
  proxySecret secret_{settings_, cipher_};
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(100);
  std::shared_ptr<logging::Logger> logger_ = logging::New("debug", "text", lines_);
  std::unique_ptr<peers::Nginx> nginx_;
  std::unique_ptr<web::testing::RecordsServer> web_;
  web::testing::TestSession admin_;
};

TEST_F(ConfigDepsTest, ProxyTestThroughTinyproxyWithAndWithoutAuth) {
  auto open = peers::Tinyproxy::Start();
  ASSERT_TRUE(open) << open.error().Message();
  auto guarded = peers::Tinyproxy::Start("proxyuser", "proxy-Pw.1");
  ASSERT_TRUE(guarded) << guarded.error().Message();
  StartServer();

  const std::string guarded_url = "http://proxyuser@127.0.0.1:" + std::to_string((*guarded)->Port());
  auto plain = TestProxy((*open)->URL());
  EXPECT_TRUE(plain.starts_with("ok: www.dorvik.de answered in ")) << plain;
  EXPECT_TRUE(plain.ends_with(" via " + (*open)->URL())) << plain;

  auto refused = TestProxy(guarded_url);
  EXPECT_TRUE(refused.starts_with("failed: ")) << refused;
  // tinyproxy refuses a plain-HTTP request without its password with 401.
  EXPECT_NE(refused.find("answered 401 Unauthorized"), std::string::npos) << "no password stored yet: " << refused;

  auto typed = TestProxy(guarded_url, "proxy-Pw.1");
  EXPECT_TRUE(typed.starts_with("ok: ")) << typed;

  // Saved with the password in the address: the file keeps the address,
  // the settings table the password, and the unchanged address is tested with it.
  auto saved = web_->Post(admin_, "/settings/config", {{"s", "proxy"}, {"proxy.url", (*guarded)->URLWithCredentials()}});
  ASSERT_EQ(saved.Status, 303) << saved.Body;
  EXPECT_EQ(Read("config.yaml").find("proxy-Pw.1"), std::string::npos) << Read("config.yaml");
  EXPECT_EQ(secret_.Load(base::Context::Background()).value().View(), "proxy-Pw.1");
  auto stored = TestProxy(guarded_url);
  EXPECT_TRUE(stored.starts_with("ok: ")) << stored;
  EXPECT_EQ(stored.find("proxy-Pw.1"), std::string::npos) << stored;
}

TEST_F(ConfigDepsTest, StoredPasswordNeverGoesToAnotherProxy) {
  RecordingProxy other;
  ASSERT_TRUE(other.Bound());
  auto guarded = peers::Tinyproxy::Start("proxyuser", "proxy-Pw.1");
  ASSERT_TRUE(guarded) << guarded.error().Message();
  StartServer();
  ASSERT_EQ(web_->Post(admin_, "/settings/config", {{"s", "proxy"}, {"proxy.url", (*guarded)->URLWithCredentials()}})
                .Status,
            303);

  // The same user at another proxy, and another proxy without a user: the
  // first may send the user name, neither gets the stored password.
  const std::string other_host = other.URL().substr(std::string_view("http://").size());
  EXPECT_TRUE(TestProxy("http://proxyuser@" + other_host).starts_with("failed: "));
  EXPECT_TRUE(TestProxy(other.URL()).starts_with("failed: "));
  auto requests = other.Requests();
  ASSERT_EQ(requests.size(), 2u) << "both tests went to the changed proxy";
  const std::string with_password = base::EncodeBase64("proxyuser:proxy-Pw.1");
  for (const auto& request : requests) {
    EXPECT_EQ(request.find(with_password), std::string::npos) << request;
    EXPECT_EQ(request.find("proxy-Pw.1"), std::string::npos) << request;
  }
  EXPECT_EQ(requests[1].find("Proxy-Authorization"), std::string::npos) << requests[1];
}

}  // namespace
}  // namespace quorvane::servercmd
