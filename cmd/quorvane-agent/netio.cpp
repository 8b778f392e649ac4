#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "netio.h"
#include "netio_internal.h"

namespace quorvane::agentcmd {

std::optional<resolvedAddr> resolveWithin(const std::string& host, const std::string& port,
                                          std::chrono::milliseconds limit) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<resolvedAddr> addr;
  };
  auto s = std::make_shared<shared>();
  std::thread([s, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::optional<resolvedAddr> found;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0 && res != nullptr) {
      resolvedAddr r;
      const auto n = std::min<std::size_t>(res->ai_addrlen, r.Storage.size());
      std::memcpy(r.Storage.data(), res->ai_addr, n);
      r.Len = static_cast<int>(n);
      r.Family = res->ai_family;
      found = r;
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(s->mu);
    s->addr = found;
    s->done = true;
    s->cv.notify_all();
  }).detach();
  std::unique_lock lock(s->mu);
  if (!s->cv.wait_for(lock, limit, [&] { return s->done; })) return std::nullopt;
  return s->addr;
}

std::string addrText(const sockaddr* addr) {
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  if (::inet_ntop(addr->sa_family, src, buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::optional<ipBytes> parseIPText(std::string_view text) {
  std::string s(text);
  ipBytes ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.Bytes.data()) == 1) {
    ip.V4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.Bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string formatIP(const ipBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.V4 ? AF_INET : AF_INET6, ip.Bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace quorvane::agentcmd
