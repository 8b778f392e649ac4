#include "netscan/netscan_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <unistd.h>

#include <cstring>

#include "base/hostport.h"

namespace quorvane::netscan {

bool IsLoopback(std::string_view ip) {
  unsigned char b[16];
  const std::string s(ip);
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ::inet_pton(AF_INET6, s.c_str(), b) == 1 && std::memcmp(b, kLoop6, 16) == 0;
}

Result<int> SilentListener(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("silent listener: socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return Error("silent listener " + ip + ":" + std::to_string(port) + ": bind or listen failed");
  }
  return fd;
}

Result<Conn> LoopbackDialer::Dial(const base::Context& ctx, std::string_view ip, int port,
                                  std::chrono::steady_clock::time_point deadline) const {
  const std::string addr = base::JoinHostPort(ip, std::to_string(port));
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    dials_++;
    hook = on_dial_;
    if (!IsLoopback(ip)) {
      refused_.push_back(addr);
      return Error("dial tcp " + addr + ": refused: not a loopback address");
    }
  }
  if (hook) hook(addr);
  {
    std::lock_guard lock(mu_);
    max_open_ = std::max(max_open_, ++open_);
  }
  auto release = [this] {
    std::lock_guard lock(mu_);
    open_--;
  };
  auto conn = SystemDialer().Dial(ctx, ip, port, deadline);
  if (!conn) {
    release();
    return std::move(conn).error();
  }
  const int fd = conn->FD();
  std::string peer = conn->Peer();
  // Hand the socket over to a connection that counts its close.
  Conn counted(::dup(fd), std::move(peer), release);
  return counted;
}

int LoopbackDialer::MaxOpen() const {
  std::lock_guard lock(mu_);
  return max_open_;
}

int LoopbackDialer::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

std::vector<std::string> LoopbackDialer::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void LoopbackDialer::OnDialForTest(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_dial_ = std::move(fn);
}

Result<std::vector<std::string>> TableResolver::LookupHost(const base::Context&, std::string_view name) const {
  if (auto it = Hosts.find(name); it != Hosts.end() && !it->second.empty()) return it->second;
  return Error("lookup " + std::string(name) + ": no such host");
}

Result<std::vector<std::string>> TableResolver::LookupAddr(const base::Context&, std::string_view ip,
                                                           base::Duration) const {
  if (auto it = PTR.find(ip); it != PTR.end() && !it->second.empty()) return it->second;
  return Error("lookup " + std::string(ip) + ": no such host");
}

}  // namespace quorvane::netscan
