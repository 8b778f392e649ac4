#include "sshrun/sshrun.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/random.h"
#include "base/wait_testing.h"
#include "i18n/message_testing.h"

namespace quorvane::sshrun {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

// A loopback listener that accepts one connection and treats it as told:
// the misbehaving servers a client must survive.
class BadServer {
 public:
  using Behaviour = std::function<void(int fd)>;

  explicit BadServer(Behaviour behaviour) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QV_CHECK(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "port 0 binds on loopback");
    QV_CHECK(::listen(listen_fd_, 4) == 0, "a bound socket listens");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, behaviour = std::move(behaviour)] {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        conn_fd_ = fd;
        accepted_ = true;
      }
      cv_.notify_all();
      behaviour(fd);
    });
  }

  ~BadServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  bool WaitAccepted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_; });
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int conn_fd_ = -1;
  bool accepted_ = false;
};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes or stops the connection.
void Drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

ClientConfig AcceptAnyKey() {
  ClientConfig c;
  c.User = "root";
  c.Auth.push_back(PasswordAuth{base::Secret(std::string("pw"))});
  c.HostKeyCheck = [](std::string_view, const PublicKey&) { return Ok(); };
  return c;
}

Result<Client> HandshakeWith(const base::Context& ctx, const std::string& address, std::chrono::nanoseconds limit) {
  auto conn = Dial(ctx, address, std::chrono::seconds(5));
  if (!conn) return conn.error();
  return Handshake(ctx, std::move(*conn), address, AcceptAnyKey(), limit);
}

class SshrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The deadline watcher of package base starts once, at its first use.
    auto warm = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
    warm.second();
    baseline_threads_ = base::testing::ThreadCount();
  }
  void TearDown() override {
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ThreadCount() <= baseline_threads_; },
                                          "no thread is left behind"));
  }

  int baseline_threads_ = 0;
};

TEST_F(SshrunTest, StalledHandshakeTimesOut) {
  BadServer server([](int fd) { Drain(fd); });
  auto client = HandshakeWith(base::Context::Background(), server.Address(), std::chrono::seconds(2));
  ASSERT_FALSE(client);
  EXPECT_EQ(KeyOf(client.error()), "err.ssh.handshake_timeout");
  EXPECT_EQ(ArgsOf(client.error()), std::vector<std::string>{"2"});
  EXPECT_EQ(client.error().Message(), "the target did not answer the SSH handshake within 2 seconds");
}

TEST_F(SshrunTest, CancelledHandshakeReturnsTheContextsError) {
  BadServer server([](int fd) { Drain(fd); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel] {
    server.WaitAccepted();
    cancel();
  });
  auto client = HandshakeWith(ctx, server.Address(), std::chrono::seconds(60));
  canceller.join();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(base::ErrCanceled)) << client.error().Message();
}

TEST_F(SshrunTest, BrokenServersFailWithTheHandshakesOwnError) {
  const std::string big(1 << 20, 'A');
  const struct {
    std::string_view name;
    BadServer::Behaviour behaviour;
  } kCases[] = {
      {.name = "binary garbage instead of a banner",
       .behaviour =
           [](int fd) {
             std::string junk;
             for (int i = 0; i < 512; i++) junk.push_back(static_cast<char>(0x80 + i % 0x80));
             WriteAll(fd, junk);
             Drain(fd);
           }},
      {.name = "another protocol's answer, then the end",
       .behaviour =
           [](int fd) {
             WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             ::shutdown(fd, SHUT_RDWR);
           }},
      {.name = "banner of 1 MiB",
       .behaviour =
           [&big](int fd) {
             WriteAll(fd, "SSH-2.0-" + big + "\r\n");
             Drain(fd);
           }},
      {.name = "closed in the middle of the key exchange",
       .behaviour =
           [](int fd) {
             WriteAll(fd, "SSH-2.0-OpenSSH_9.2p1\r\n");
             // The client's banner and the start of its key exchange, then hang up.
             std::string seen;
             char buf[4096];
             while (seen.find("curve25519") == std::string::npos) {
               ssize_t n = ::recv(fd, buf, sizeof buf, 0);
               if (n <= 0) return;
               seen.append(buf, static_cast<std::size_t>(n));
             }
             ::shutdown(fd, SHUT_RDWR);
           }},
      {.name = "closed at once", .behaviour = [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BadServer server(c.behaviour);
    auto client = HandshakeWith(base::Context::Background(), server.Address(), std::chrono::seconds(30));
    ASSERT_FALSE(client);
    EXPECT_EQ(KeyOf(client.error()), "") << client.error().Message();
    EXPECT_NE(client.error().Message().find("ssh: handshake failed"), std::string::npos) << client.error().Message();
  }
}

TEST_F(SshrunTest, HandshakeWithoutHostKeyCheckIsRefused) {
  BadServer server([](int fd) { Drain(fd); });
  auto conn = Dial(base::Context::Background(), server.Address(), std::chrono::seconds(5));
  ASSERT_TRUE(conn) << conn.error().Message();
  ClientConfig config = AcceptAnyKey();
  config.HostKeyCheck = nullptr;
  auto client = Handshake(base::Context::Background(), std::move(*conn), server.Address(), std::move(config),
                          std::chrono::seconds(5));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "ssh: no host key check given");
}

TEST_F(SshrunTest, DialFailures) {
  auto refused = Dial(base::Context::Background(), "127.0.0.1:1", std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");

  auto no_port = Dial(base::Context::Background(), "127.0.0.1", std::chrono::seconds(5));
  ASSERT_FALSE(no_port);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = Dial(ctx, "127.0.0.1:1", std::chrono::seconds(5));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled));
}

TEST(RoundedSecondsTest, RoundsToTheNearestSecond) {
  const struct {
    std::string_view name;
    std::chrono::nanoseconds limit;
    std::int64_t want;
  } kCases[] = {
      {.name = "29.6 s", .limit = std::chrono::milliseconds(29600), .want = 30},
      {.name = "29.4 s", .limit = std::chrono::milliseconds(29400), .want = 29},
      {.name = "whole", .limit = std::chrono::seconds(300), .want = 300},
      {.name = "half", .limit = std::chrono::milliseconds(1500), .want = 2},
      {.name = "short", .limit = std::chrono::milliseconds(100), .want = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundedSeconds(c.limit), c.want);
  }
}

struct GeneratedKey {
  std::string PublicBase64;
  std::string PrivatePEM;
  std::string EncryptedPEM;  // with the passphrase "secret"
};

GeneratedKey Generate(enum ssh_keytypes_e type, int bits) {
  ssh_key key = nullptr;
  QV_CHECK(ssh_pki_generate(type, bits, &key) == SSH_OK, "the library generates keys");
  GeneratedKey out;
  char* b64 = nullptr;
  QV_CHECK(ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK, "a generated key exports");
  out.PublicBase64 = b64;
  ssh_string_free_char(b64);
  char* pem = nullptr;
  QV_CHECK(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &pem) == SSH_OK, "a generated key exports");
  out.PrivatePEM = pem;
  ssh_string_free_char(pem);
  QV_CHECK(ssh_pki_export_privkey_base64(key, "secret", nullptr, nullptr, &pem) == SSH_OK, "a generated key exports");
  out.EncryptedPEM = pem;
  ssh_string_free_char(pem);
  ssh_key_free(key);
  return out;
}

TEST(PublicKeyTest, ParseAuthorizedKey) {
  const auto ed = Generate(SSH_KEYTYPE_ED25519, 0);
  const auto other = Generate(SSH_KEYTYPE_ED25519, 0);
  const struct {
    std::string_view name;
    std::string text;
    std::string want_error;  // empty: parses
  } kCases[] = {
      {.name = "type and key", .text = "ssh-ed25519 " + ed.PublicBase64},
      {.name = "blanks around", .text = "  ssh-ed25519\t" + ed.PublicBase64 + " \n"},
      {.name = "with a comment", .text = "ssh-ed25519 " + ed.PublicBase64 + " me@host", .want_error = "ssh: no key found"},
      {.name = "key alone", .text = ed.PublicBase64, .want_error = "ssh: no key found"},
      {.name = "empty", .text = "", .want_error = "ssh: no key found"},
      {.name = "unknown type", .text = "ssh-foo " + ed.PublicBase64, .want_error = "ssh: no key found"},
      {.name = "random Base64",
       .text = "ssh-ed25519 " + base::EncodeBase64(*base::RandomBytes(51)),
       .want_error = "ssh: invalid ssh-ed25519 key data"},
      {.name = "not Base64", .text = "ssh-ed25519 !!!!", .want_error = "ssh: decode key: "},
      {.name = "type not that of the key",
       .text = "ssh-rsa " + ed.PublicBase64,
       .want_error = "ssh: invalid ssh-rsa key data"},
      {.name = "truncated key",
       .text = "ssh-ed25519 " + base::EncodeBase64(base::DecodeBase64(ed.PublicBase64)->substr(0, 40)),
       .want_error = "ssh: invalid ssh-ed25519 key data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::ParseAuthorizedKey(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(key->Type(), "ssh-ed25519");
      EXPECT_EQ(base::EncodeBase64(key->Marshal()), ed.PublicBase64);
      EXPECT_EQ(key->HostKeyAlgorithms(), "ssh-ed25519");
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message().substr(0, c.want_error.size()), c.want_error);
    }
  }
  auto a = PublicKey::ParseAuthorizedKey("ssh-ed25519 " + ed.PublicBase64);
  auto b = PublicKey::ParseAuthorizedKey("ssh-ed25519 " + other.PublicBase64);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*a));
  EXPECT_FALSE(a->Equal(*b));
}

TEST(PublicKeyTest, RSAOffersItsSignatureAlgorithms) {
  const auto rsa = Generate(SSH_KEYTYPE_RSA, 2048);
  auto key = PublicKey::ParseAuthorizedKey("ssh-rsa " + rsa.PublicBase64);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->HostKeyAlgorithms(), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
}

TEST(PrivateKeyTest, Parse) {
  const auto ed = Generate(SSH_KEYTYPE_ED25519, 0);
  const auto rsa = Generate(SSH_KEYTYPE_RSA, 2048);
  const base::Secret right(std::string("secret"));
  const base::Secret wrong(std::string("wrong"));
  const struct {
    std::string_view name;
    std::string pem;
    const base::Secret* passphrase;
    std::string want_error;
  } kCases[] = {
      {.name = "ed25519", .pem = ed.PrivatePEM},
      {.name = "rsa", .pem = rsa.PrivatePEM},
      {.name = "encrypted with its passphrase", .pem = ed.EncryptedPEM, .passphrase = &right},
      {.name = "encrypted without passphrase",
       .pem = ed.EncryptedPEM,
       .want_error = "ssh: this private key is passphrase protected"},
      {.name = "encrypted, wrong passphrase",
       .pem = ed.EncryptedPEM,
       .passphrase = &wrong,
       .want_error = "ssh: cannot decode private key (wrong passphrase or damaged key)"},
      {.name = "garbage", .pem = "not a key at all", .want_error = "ssh: no key found"},
      {.name = "truncated", .pem = rsa.PrivatePEM.substr(0, rsa.PrivatePEM.size() / 2),
       .want_error = "ssh: cannot decode private key"},
      {.name = "public key only", .pem = "ssh-ed25519 " + ed.PublicBase64, .want_error = "ssh: no key found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = PrivateKey::Parse(base::Secret(c.pem), c.passphrase);
    if (c.want_error.empty()) {
      EXPECT_TRUE(key) << key.error().Message();
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace quorvane::sshrun
