#include "discover/tls_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/ports_testing.h"

namespace quorvane::discover::testing {
namespace {

using namespace std::chrono_literals;

SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
int ListenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TestTLSServer>> TestTLSServer::Start(int n, Serve mode, std::string cert, std::string key,
                                                            int hold) {
  std::unique_ptr<TestTLSServer> s(new TestTLSServer());
  s->mode_ = mode;
  s->hold_ = hold;
  if (mode == Serve::Cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      return Error("test TLS server: certificate or key not loaded");
    }
    s->tls_ = ctx;
  }
  // Ports from the suite's shared allocator: a port this server took on its
  // own could be one another test was just handed for its daemon.
  for (int tries = 0; static_cast<int>(s->fds_.size()) < n && tries < 5000; tries++) {
    const int port = base::testing::FreePort();
    int fd = ListenOn(port);
    if (fd < 0) continue;
    s->fds_.push_back(fd);
    s->ports_.push_back(port);
  }
  if (static_cast<int>(s->fds_.size()) < n || ::pipe2(s->wake_, O_CLOEXEC) != 0) {
    return Error("test TLS server: ports not bound");
  }
  s->loop_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

TestTLSServer::~TestTLSServer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (loop_.joinable()) loop_.join();
  for (auto& w : workers_) w.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (tls_ != nullptr) SSL_CTX_free(Ctx(tls_));
}

int TestTLSServer::MaxOpen() const {
  std::lock_guard lock(mu_);
  return max_open_;
}

int TestTLSServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TestTLSServer::Loop() {
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
  polls.push_back({wake_[0], POLLIN, 0});
  while (true) {
    if (::poll(polls.data(), polls.size(), -1) < 0) continue;
    if (polls.back().revents != 0) return;
    for (std::size_t i = 0; i + 1 < polls.size(); i++) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      int c = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      accepted_++;
      workers_.emplace_back([this, c] { Handle(c); });
    }
  }
}

void TestTLSServer::Handle(int fd) {
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  switch (mode_) {
    case Serve::Cert: {
      SSL* ssl = SSL_new(Ctx(tls_));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
      break;
    }
    case Serve::Hold: {
      std::unique_lock lock(mu_);
      max_open_ = std::max(max_open_, ++open_);
      if (open_ >= hold_) cv_.notify_all();
      cv_.wait_for(lock, 1s, [this] { return stop_ || open_ >= hold_; });
      open_--;
      break;
    }
    case Serve::Trickle: {
      // A TLS record header, then never more than one byte per wait.
      const char bytes[] = "\x16\x03\x03\x40\x00\x02\x00\x3f\xfc\x03\x03";
      for (std::size_t i = 0;; i = (i + 1) % (sizeof bytes - 1)) {
        if (::send(fd, bytes + i, 1, MSG_NOSIGNAL) != 1) break;
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, 100ms, [this] { return stop_; })) break;
      }
      break;
    }
  }
  ::close(fd);
}

}  // namespace quorvane::discover::testing
