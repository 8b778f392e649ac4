#pragma once

// A loopback TCP server that plays a script against one client, for tests of
// clients facing servers that misbehave. Test-only.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::notify {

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
