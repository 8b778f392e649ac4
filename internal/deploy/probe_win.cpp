// The probe's connection over Winsock. select waits in short slices and the
// context is looked at between them, so its end stops a wait within one
// slice.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>

#include "base/hostport.h"
#include "base/wintext.h"
#include "deploy/probe_socket_internal.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr long kSliceMicros = 50'000;

// Winsock is started once per process and stays up for its life.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string SocketErrorText(int code) { return base::WinErrorText(static_cast<unsigned long>(code)); }

}  // namespace

bool probeHostIsIP(std::string_view host) {
  if (!WinsockReady()) return false;
  const std::string h(host);
  in6_addr buf{};
  return ::inet_pton(AF_INET, h.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

struct probeSocket::state {
  SOCKET fd = INVALID_SOCKET;
  int last_error = 0;
};

probeSocket::probeSocket(const base::Context& ctx) : ctx_(ctx), s_(std::make_unique<state>()) {}

probeSocket::~probeSocket() {
  if (s_->fd != INVALID_SOCKET) ::closesocket(s_->fd);
}

quorvane::Result<void> probeSocket::Dial(std::string_view host, std::string_view port) {
  const std::string addr = base::JoinHostPort(host, port);
  if (!WinsockReady()) return i18n::Wrap(i18n::E("err.deploy.probe_winsock"), "err.deploy.probe_dial", addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string h(host), p(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &found); rc != 0) {
    return i18n::Wrap(i18n::Wrap(Error(SocketErrorText(rc)), "err.deploy.probe_lookup", h), "err.deploy.probe_dial", addr);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last = i18n::Wrap(i18n::E("err.deploy.probe_no_address"), "err.deploy.probe_dial", addr);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    QV_RETURN_IF_ERROR(ctx_.Check());
    SOCKET fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == INVALID_SOCKET) {
      last = i18n::Wrap(i18n::Wrap(Error(SocketErrorText(::WSAGetLastError())), "err.deploy.probe_socket"), "err.deploy.probe_dial", addr);
      continue;
    }
    u_long nonblocking = 1;
    ::ioctlsocket(fd, FIONBIO, &nonblocking);
    if (::connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
      last = i18n::Wrap(i18n::Wrap(Error(SocketErrorText(::WSAGetLastError())), "err.deploy.probe_connect"), "err.deploy.probe_dial", addr);
      ::closesocket(fd);
      continue;
    }
    s_->fd = fd;
    if (auto w = Wait(waitFor::Write); !w) {
      ::closesocket(s_->fd);
      s_->fd = INVALID_SOCKET;
      if (ctx_.Done()) return w.error();
      last = i18n::Wrap(std::move(w).error(), "err.deploy.probe_dial", addr);
      continue;
    }
    int soerr = 0;
    int len = sizeof soerr;
    ::getsockopt(s_->fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr == 0) return Ok();
    last = i18n::Wrap(i18n::Wrap(Error(SocketErrorText(soerr)), "err.deploy.probe_connect"), "err.deploy.probe_dial", addr);
    ::closesocket(s_->fd);
    s_->fd = INVALID_SOCKET;
  }
  return last;
}

quorvane::Result<void> probeSocket::Wait(waitFor what) {
  for (;;) {
    QV_RETURN_IF_ERROR(ctx_.Check());
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - steady::now()).count();
    if (left <= 0) return i18n::E("err.deploy.probe_timeout");
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s_->fd, &ready);
    // A refused connect shows in the exception set, not the write set.
    FD_SET(s_->fd, &failed);
    const long micros = static_cast<long>(std::min<long long>(left, kSliceMicros));
    timeval slice{.tv_sec = 0, .tv_usec = micros};
    int n = what == waitFor::Read ? ::select(0, &ready, nullptr, &failed, &slice)
                                  : ::select(0, nullptr, &ready, &failed, &slice);
    if (n == SOCKET_ERROR) return Error("select: " + SocketErrorText(::WSAGetLastError()));
    if (n > 0) return Ok();
  }
}

quorvane::Result<std::optional<std::size_t>> probeSocket::Send(std::string_view data) {
  const int want = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
  int n = ::send(s_->fd, data.data(), want, 0);
  if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  s_->last_error = ::WSAGetLastError();
  if (s_->last_error == WSAEWOULDBLOCK) return std::optional<std::size_t>{};
  return Error("write: " + SocketErrorText(s_->last_error));
}

quorvane::Result<std::optional<std::size_t>> probeSocket::Recv(char* buf, std::size_t size) {
  int n = ::recv(s_->fd, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  s_->last_error = ::WSAGetLastError();
  if (s_->last_error == WSAEWOULDBLOCK) return std::optional<std::size_t>{};
  return Error("read: " + SocketErrorText(s_->last_error));
}

// OpenSSL's socket BIO takes a Winsock SOCKET in an int.
int probeSocket::TLSDescriptor() const { return static_cast<int>(s_->fd); }

std::string probeSocket::LastErrorText() const {
  const int code = ::WSAGetLastError();
  return code != 0 ? SocketErrorText(code) : "EOF";
}

}  // namespace quorvane::deploy
