// The load side of the HTTP benchmark for what wrk cannot do: hold many long
// polls open at once, and time one event reaching many open event streams.
//
//   quorvane_http_bench_client hold PORT N   N long polls; prints the server's figures while all wait
//   quorvane_http_bench_client sse PORT N    N event streams; prints the time one published event takes to reach all

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection, read until the server closes it.
std::string Fetch(int port, const std::string& request) {
  int fd = Connect(port, true);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

long Field(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return -1;
  return std::stol(json.substr(at + name.size() + 3));
}

struct Conn {
  int fd = -1;
  bool sent = false;
  bool ready = false;  // got its first answer bytes (": connected" for streams)
  bool done = false;   // got the event
  std::string in;
};

// Opens n connections that each send request, a few hundred at a time so the
// listen backlog never overflows. Returns false when connections fail.
bool OpenAll(int port, int n, const std::string& request, int epoll, std::vector<Conn>& conns) {
  conns.resize(static_cast<std::size_t>(n));
  int opened = 0, sent = 0;
  epoll_event events[512];
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (sent < n) {
    if (Clock::now() > deadline) return false;
    while (opened < n && opened - sent < 256) {
      Conn& c = conns[static_cast<std::size_t>(opened)];
      c.fd = Connect(port, false);
      if (c.fd < 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        return false;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = static_cast<std::uint64_t>(opened);
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
      opened++;
    }
    int got = ::epoll_wait(epoll, events, 512, 1000);
    for (int i = 0; i < got; i++) {
      Conn& c = conns[events[i].data.u64];
      if (c.sent || !(events[i].events & EPOLLOUT)) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(err));
        return false;
      }
      ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      c.sent = true;
      sent++;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = events[i].data.u64;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }
  return true;
}

// Reads what arrived; marks each connection once its text holds the marker.
int Drain(int epoll, std::vector<Conn>& conns, const std::string& marker, bool Conn::*flag, int timeout_ms) {
  epoll_event events[512];
  int marked = 0;
  int got = ::epoll_wait(epoll, events, 512, timeout_ms);
  char buf[4096];
  for (int i = 0; i < got; i++) {
    Conn& c = conns[events[i].data.u64];
    ssize_t n;
    while ((n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) c.in.append(buf, static_cast<std::size_t>(n));
    if (!(c.*flag) && c.in.find(marker) != std::string::npos) {
      c.*flag = true;
      marked++;
    }
  }
  return marked;
}

int Hold(int port, int n) {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns;
  auto start = Clock::now();
  if (!OpenAll(port, n, "GET /poll?hold=600000 HTTP/1.1\r\nHost: bench\r\n\r\n", epoll, conns)) return 1;
  std::string stats;
  for (int i = 0; i < 600; i++) {
    stats = Fetch(port, "GET /stats HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
    if (Field(stats, "long_lived") >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("held=%ld rss_kb=%ld threads=%ld open_seconds=%.2f\n", Field(stats, "long_lived"), Field(stats, "rss_kb"),
              Field(stats, "threads"), took);
  for (auto& c : conns) ::close(c.fd);
  return Field(stats, "long_lived") >= n ? 0 : 1;
}

int Fanout(int port, int n) {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns;
  if (!OpenAll(port, n, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n", epoll, conns)) return 1;
  int ready = 0;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (ready < n && Clock::now() < deadline) ready += Drain(epoll, conns, ": connected", &Conn::ready, 1000);
  if (ready < n) {
    std::fprintf(stderr, "only %d of %d streams opened\n", ready, n);
    return 1;
  }
  // The publish goes out on its own connection; the clock runs from its send
  // to the last stream's event.
  int publisher = Connect(port, true);
  std::string request = "POST /publish HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto t0 = Clock::now();
  ::send(publisher, request.data(), request.size(), MSG_NOSIGNAL);
  int done = 0;
  deadline = Clock::now() + std::chrono::seconds(60);
  while (done < n && Clock::now() < deadline) done += Drain(epoll, conns, "event: certificates", &Conn::done, 1000);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(publisher);
  std::printf("streams=%d received=%d fanout_ms=%.2f\n", n, done, ms);
  for (auto& c : conns) ::close(c.fd);
  return done == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s hold|sse PORT N\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int port = std::stoi(argv[2]), n = std::stoi(argv[3]);
  if (mode == "hold") return Hold(port, n);
  if (mode == "sse") return Fanout(port, n);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
