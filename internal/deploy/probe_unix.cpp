// The probe's connection over POSIX sockets: the context's end is an
// eventfd that every poll also watches.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file.h"
#include "base/hostport.h"
#include "deploy/probe_socket_internal.h"
#include "i18n/message.h"

namespace quorvane::deploy {

bool probeHostIsIP(std::string_view host) {
  const std::string h(host);
  in6_addr buf{};
  return inet_pton(AF_INET, h.c_str(), &buf) == 1 || inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

struct probeSocket::state {
  int wake = -1;
  int fd = -1;
  base::DoneRegistration done;
};

probeSocket::probeSocket(const base::Context& ctx) : ctx_(ctx), s_(std::make_unique<state>()) {
  s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->wake >= 0) {
    s_->done = ctx.OnDone([fd = s_->wake] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
}

probeSocket::~probeSocket() {
  s_->done.Reset();
  if (s_->fd >= 0) ::close(s_->fd);
  if (s_->wake >= 0) ::close(s_->wake);
}

quorvane::Result<void> probeSocket::Dial(std::string_view host, std::string_view port) {
  const std::string addr = base::JoinHostPort(host, port);
  if (s_->wake < 0) return i18n::Wrap(Error(base::ErrnoText(errno)), "err.deploy.probe_dial", addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string h(host), p(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &found); rc != 0) {
    return i18n::Wrap(i18n::Wrap(Error(::gai_strerror(rc)), "err.deploy.probe_lookup", h), "err.deploy.probe_dial", addr);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last = i18n::Wrap(i18n::E("err.deploy.probe_no_address"), "err.deploy.probe_dial", addr);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    QV_RETURN_IF_ERROR(ctx_.Check());
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = i18n::Wrap(i18n::Wrap(Error(base::ErrnoText(errno)), "err.deploy.probe_socket"), "err.deploy.probe_dial", addr);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = i18n::Wrap(i18n::Wrap(Error(base::ErrnoText(errno)), "err.deploy.probe_connect"), "err.deploy.probe_dial", addr);
      ::close(fd);
      continue;
    }
    s_->fd = fd;
    if (auto w = Wait(waitFor::Write); !w) {
      ::close(s_->fd);
      s_->fd = -1;
      if (ctx_.Done()) return w.error();
      last = i18n::Wrap(std::move(w).error(), "err.deploy.probe_dial", addr);
      continue;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(s_->fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return Ok();
    last = i18n::Wrap(i18n::Wrap(Error(base::ErrnoText(soerr)), "err.deploy.probe_connect"), "err.deploy.probe_dial", addr);
    ::close(s_->fd);
    s_->fd = -1;
  }
  return last;
}

quorvane::Result<void> probeSocket::Wait(waitFor what) {
  const short events = what == waitFor::Read ? POLLIN : POLLOUT;
  for (;;) {
    QV_RETURN_IF_ERROR(ctx_.Check());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady::now()).count();
    if (left <= 0) return i18n::E("err.deploy.probe_timeout");
    pollfd fds[2] = {{s_->fd, events, 0}, {s_->wake, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return Error("poll: " + base::ErrnoText(errno));
    if (fds[1].revents != 0) QV_RETURN_IF_ERROR(ctx_.Check());
    if (n > 0 && fds[0].revents != 0) return Ok();
  }
}

quorvane::Result<std::optional<std::size_t>> probeSocket::Send(std::string_view data) {
  for (;;) {
    ssize_t n = ::send(s_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>{};
    return Error("write: " + base::ErrnoText(errno));
  }
}

quorvane::Result<std::optional<std::size_t>> probeSocket::Recv(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(s_->fd, buf, size, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<std::size_t>{};
    return Error("read: " + base::ErrnoText(errno));
  }
}

int probeSocket::TLSDescriptor() const { return s_->fd; }

std::string probeSocket::LastErrorText() const { return errno != 0 ? base::ErrnoText(errno) : "EOF"; }

}  // namespace quorvane::deploy
