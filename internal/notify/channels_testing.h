#pragma once

// Shared by the channels' tests: a throw-away PKI per suite, and a loopback
// TCP server that plays a script against one client, for clients facing
// servers that misbehave. Test-only.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "httpd/pki_testing.h"

namespace quorvane::notify {

// A test PKI made once per suite: a CA (its PEM in ca_pem_) and server
// certificates for localhost, 127.0.0.1 and ::1.
class PKISuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(*base::TempDir::Make("channels-pki"));
    pki_ = new httpd::TestPKI(*httpd::TestPKI::Make(dir_->Path()));
    ca_pem_ = new std::string(*base::ReadFile(pki_->CACert));
  }
  static void TearDownTestSuite() {
    delete ca_pem_;
    delete pki_;
    delete dir_;
    ca_pem_ = nullptr;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  static inline base::TempDir* dir_ = nullptr;
  static inline httpd::TestPKI* pki_ = nullptr;
  static inline std::string* ca_pem_ = nullptr;
};

// Listens on 127.0.0.1 and runs script with the first connection; with no
// script it never accepts (the kernel still completes connections).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    if (script_) {
      thread_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        script_(c);
        ::close(c);
      });
    }
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

  // Helpers for scripts: each returns false once the client is gone.
  static bool Say(int fd, std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until the text has arrived or the client hangs up.
  static bool Await(int fd, std::string_view text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() > (1u << 20)) got.erase(0, got.size() - 1024);
    }
    return true;
  }
  // Greets, then answers each awaited text with its reply; stops when the client is gone.
  static bool Converse(int fd, std::string_view greeting,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> steps) {
    if (!Say(fd, greeting)) return false;
    for (const auto& [await, reply] : steps) {
      if (!Await(fd, await) || !Say(fd, reply)) return false;
    }
    return true;
  }
  static void UntilClosed(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  std::function<void(int)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quorvane::notify
