// Raw HTTP/1.1 over plain sockets, so that an answer can break the rules a
// well-behaved server keeps: lengths that lie, bodies that never end,
// redirects to places a client must not go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "acme/providers/fakes_testing.h"

namespace quorvane::acme::providers::fake {

const std::vector<HostileMode>& HostileModes() {
  static const std::vector<HostileMode> modes = {
      {Hostile::HugeBody, "5 MiB body"},
      {Hostile::LengthNeverArrives, "Content-Length that never arrives"},
      {Hostile::OneBytePerSecond, "one byte per second"},
      {Hostile::NoAnswer, "no answer"},
      {Hostile::RedirectFile, "redirect to file:"},
      {Hostile::RedirectFTP, "redirect to ftp:"},
      {Hostile::RedirectMetadata, "redirect to the metadata address"},
      {Hostile::RedirectLoopback, "redirect to a second listener"},
      {Hostile::InvalidJSON, "invalid JSON"},
      {Hostile::InvalidXML, "invalid XML"},
      {Hostile::DeepNesting, "200 000 nested brackets"},
      {Hostile::HTMLWith200, "HTML with 200"},
      {Hostile::Empty200, "empty 200"},
      {Hostile::CutShort, "body cut short"},
  };
  return modes;
}

namespace {

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool Say(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request head (the body, if any, is left unread).
bool ReadHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > (64u << 10)) return false;
  }
  return true;
}

// Waits up to ms for the client to hang up (or the server to stop, which
// shuts the socket); true when it did.
bool HungUp(int fd, int ms) {
  char buf[4096];
  while (true) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    // The rest of a request body is read and dropped.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

void UntilHungUp(int fd) {
  while (!HungUp(fd, 60'000)) {
  }
}

std::string Head(int status, std::string_view reason, std::string_view type, std::size_t length,
                 std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

std::string Whole(int status, std::string_view type, std::string_view body) {
  return Head(status, status == 200 ? "OK" : "Found", type, body.size()) + std::string(body);
}

}  // namespace

struct HostileServer::Impl {
  Hostile mode;
  int fd = -1, second_fd = -1;
  int port = 0, second_port = 0;
  std::atomic<bool> second_reached{false};
  std::atomic<int> connections{0};
  std::thread accepter, second;
  std::mutex mu;
  std::vector<int> clients;
  std::vector<std::thread> workers;

  void Serve(int c) {
    if (!ReadHead(c)) return;
    switch (mode) {
      case Hostile::HugeBody: {
        constexpr std::size_t kSize = 5u << 20;
        if (!Say(c, Head(200, "OK", "application/json", kSize))) return;
        const std::string chunk(64u << 10, ' ');
        for (std::size_t sent = 0; sent < kSize; sent += chunk.size()) {
          if (!Say(c, chunk)) return;
        }
        return;
      }
      case Hostile::LengthNeverArrives:
        if (Say(c, Head(200, "OK", "application/json", 1u << 20) + "{\"zones\":[")) UntilHungUp(c);
        return;
      case Hostile::OneBytePerSecond: {
        const std::string answer = Whole(200, "application/json", "{}");
        for (char ch : answer) {
          if (!Say(c, std::string_view(&ch, 1)) || HungUp(c, 1000)) return;
        }
        return;
      }
      case Hostile::NoAnswer:
        UntilHungUp(c);
        return;
      case Hostile::RedirectFile:
      case Hostile::RedirectFTP:
      case Hostile::RedirectMetadata:
      case Hostile::RedirectLoopback: {
        std::string to = mode == Hostile::RedirectFile ? "file:///etc/passwd"
                         : mode == Hostile::RedirectFTP ? "ftp://127.0.0.1/zones"
                         : mode == Hostile::RedirectMetadata
                             ? "http://169.254.169.254/metadata/identity/oauth2/token?api-version=2018-02-01"
                             : "http://127.0.0.1:" + std::to_string(second_port) + "/zones";
        (void)Say(c, Head(302, "Found", "text/plain", 0, "Location: " + to + "\r\n"));
        return;
      }
      case Hostile::InvalidJSON:
        (void)Say(c, Whole(200, "application/json", R"({"zones": [{"id": 1, "name": "example.test",)"));
        return;
      case Hostile::InvalidXML:
        (void)Say(c, Whole(200, "text/xml",
                           R"(<?xml version="1.0"?><ApiResponse Status="OK"><CommandResponse><DomainDNSGetHostsResult>)"));
        return;
      case Hostile::DeepNesting:
        (void)Say(c, Whole(200, "application/json", std::string(200'000, '[')));
        return;
      case Hostile::HTMLWith200:
        (void)Say(c, Whole(200, "text/html", "<!DOCTYPE html><html><body><h1>Sign in</h1><form></form></body></html>"));
        return;
      case Hostile::Empty200:
        (void)Say(c, Whole(200, "application/json", ""));
        return;
      case Hostile::CutShort:
        (void)Say(c, Head(200, "OK", "application/json", 400) + R"({"zones":[{"id":"21","name":"example.test")");
        return;
    }
  }

  void Accept() {
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections++;
      std::lock_guard lock(mu);
      clients.push_back(c);
      workers.emplace_back([this, c] {
        Serve(c);
        ::shutdown(c, SHUT_WR);
      });
    }
  }
};

std::unique_ptr<HostileServer> HostileServer::Start(Hostile mode) {
  auto impl = std::make_unique<Impl>();
  impl->mode = mode;
  impl->fd = ListenLoopback(&impl->port);
  impl->second_fd = ListenLoopback(&impl->second_port);
  if (impl->fd < 0 || impl->second_fd < 0) {
    if (impl->fd >= 0) ::close(impl->fd);
    if (impl->second_fd >= 0) ::close(impl->second_fd);
    return nullptr;
  }
  Impl* self = impl.get();
  impl->accepter = std::thread([self] { self->Accept(); });
  impl->second = std::thread([self] {
    while (true) {
      int c = ::accept4(self->second_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      self->second_reached = true;
      ::close(c);
    }
  });
  return std::unique_ptr<HostileServer>(new HostileServer(std::move(impl)));
}

HostileServer::HostileServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), root_("http://127.0.0.1:" + std::to_string(impl_->port)) {}

HostileServer::~HostileServer() {
  // Shutting the sockets wakes every accept, poll and recv.
  ::shutdown(impl_->fd, SHUT_RDWR);
  ::shutdown(impl_->second_fd, SHUT_RDWR);
  impl_->accepter.join();
  impl_->second.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (int c : impl_->clients) ::shutdown(c, SHUT_RDWR);
    workers = std::move(impl_->workers);
  }
  for (auto& t : workers) t.join();
  for (int c : impl_->clients) ::close(c);
  ::close(impl_->fd);
  ::close(impl_->second_fd);
}

bool HostileServer::SecondReached() const { return impl_->second_reached; }
int HostileServer::Connections() const { return impl_->connections; }

}  // namespace quorvane::acme::providers::fake
