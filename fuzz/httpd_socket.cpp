// HTTP requests over a loopback socket: the input is sent as it is to a
// server on 127.0.0.1, the client then closes its sending side, and the
// server must answer with HTTP and close the connection in bounded time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "fuzz.h"
#include "httpd/server.h"
#include "httpd_handler.h"

namespace {

using namespace quorvane;

// Read limit of the whole exchange; the server's own timeouts are shorter.
constexpr auto kExchangeLimit = std::chrono::seconds(15);

httpd::Server& TheServer() {
  static httpd::Runtime runtime({.IOThreads = 1, .Workers = 2, .MaxQueued = 16});
  static std::unique_ptr<httpd::Server> server = [] {
    auto router = fuzz::HarnessRouter();
    auto s = httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                    .Handler = [router](httpd::Request& req, httpd::Response& res) {
                                      router->Serve(req, res);
                                    },
                                    .HeaderTimeout = std::chrono::seconds(2),
                                    .IdleTimeout = std::chrono::seconds(2),
                                    .BodyReadTimeout = std::chrono::seconds(2),
                                    .MaxHeaderBytes = 64 * 1024,
                                    .Runtime = &runtime});
    if (!s) fuzz::Fail("cannot start the server", s.error().Message());
    return std::move(*s);
  }();
  return *server;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::Fail("socket", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fuzz::Fail("connect to the harness's server", std::strerror(errno));
  }
  return fd;
}

// Reads what is there; false at the end of the stream or a reset.
bool ReadSome(int fd, std::string& into) {
  char buf[16384];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const int fd = Connect(TheServer().Port());
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  std::string received;
  bool open = true;
  std::size_t sent = 0;
  // Sends and reads in turn, so a server that answers early never blocks
  // the client. MSG_NOSIGNAL: a server that closes first is no crash here.
  while (open && sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;  // the server closed or reset the connection
    }
    open = ReadSome(fd, received);
    if (n <= 0) {
      pollfd p{.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
      poll(&p, 1, 100);
    }
    if (std::chrono::steady_clock::now() > deadline) fuzz::Fail("the server took the request for too long");
  }
  shutdown(fd, SHUT_WR);
  while (open) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    poll(&p, 1, 100);
    open = ReadSome(fd, received);
    if (open && std::chrono::steady_clock::now() > deadline) {
      fuzz::Fail("the server kept the connection open after the client finished", received.substr(0, 200));
    }
    if (received.size() > (64u << 20)) fuzz::Fail("the server answered more than 64 MiB");
  }
  close(fd);
  if (!received.empty() && !received.starts_with("HTTP/1.1 ")) {
    fuzz::Fail("the server answered with something other than HTTP/1.1", received.substr(0, 200));
  }
  return 0;
}
