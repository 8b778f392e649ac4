// The system half of enroll_facts.cpp on Linux: the host's own names and
// addresses, and forward lookups bounded by glibc's asynchronous resolver.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "web/agents/enroll_internal.h"

namespace quorvane::web {
namespace {

// The textual form of an interface address that is no loopback address.
std::optional<std::string> NonLoopbackText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return std::nullopt;
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return std::nullopt;
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

// One getaddrinfo_a request. Owned jointly by the caller and by the
// completion callback, so a caller that gives up early leaves it to glibc
// to finish, and the last owner frees the answer.
struct gaiRequest {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ~gaiRequest() {
    if (cb.ar_result != nullptr) ::freeaddrinfo(cb.ar_result);
  }
};

void GaiCompleted(sigval v) {
  auto* holder = static_cast<std::shared_ptr<gaiRequest>*>(v.sival_ptr);
  {
    std::lock_guard lock((*holder)->mu);
    (*holder)->done = true;
  }
  (*holder)->cv.notify_all();
  delete holder;
}

}  // namespace

hostIdentityInfo ReadHostIdentity() {
  hostIdentityInfo out;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) out.Hostname = name;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (auto text = NonLoopbackText(a->ifa_addr)) out.Addresses.insert(std::move(*text));
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::vector<std::string>> boundedLookupHost(const base::Context& ctx, const std::string& text) {
  auto req = std::make_shared<gaiRequest>();
  req->name = text;
  req->hints.ai_socktype = SOCK_STREAM;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  auto* holder = new std::shared_ptr<gaiRequest>(req);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = GaiCompleted;
  sev.sigev_value.sival_ptr = holder;
  gaicb* list[1] = {&req->cb};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete holder;
    return Error("lookup " + text + ": " + ::gai_strerror(rc));
  }
  std::unique_lock lock(req->mu);
  awaitLookup(ctx, lock, req->cv, req->done);
  if (!req->done) {
    lock.unlock();
    // A request glibc had not started yet is dropped without a callback.
    if (::gai_cancel(&req->cb) == EAI_CANCELED) delete holder;
    if (auto err = ctx.Err()) return *err;
    return Error("lookup " + text + ": i/o timeout");
  }
  lock.unlock();
  if (int rc = ::gai_error(&req->cb); rc != 0) return Error("lookup " + text + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = req->cb.ar_result; a != nullptr; a = a->ai_next) {
    char addr[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::find(out.begin(), out.end(), addr) == out.end()) {
      out.emplace_back(addr);
    }
  }
  if (out.empty()) return Error("lookup " + text + ": no such host");
  return out;
}

}  // namespace quorvane::web
