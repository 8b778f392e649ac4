// The system half of enroll_facts.cpp on Windows: the host's own names and
// addresses, and forward lookups on a thread of their own, which the caller
// stops waiting for at its bound.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sock.h"
#include "base/wintext.h"
#include "hostname/interfaces.h"
#include "web/agents/enroll_internal.h"

namespace quorvane::web {
namespace {

bool isLoopback(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  return ip.size() == 16 && std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

// One lookup, owned jointly by the caller and the thread that resolves, so
// a caller that gives up early leaves the thread to finish alone.
struct lookupRequest {
  std::wstring name;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addrs;
};

void resolve(const std::shared_ptr<lookupRequest>& req) {
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const int rc = ::GetAddrInfoW(req->name.c_str(), nullptr, &hints, &found);
  std::vector<std::string> addrs;
  for (ADDRINFOW* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
    wchar_t text[INET6_ADDRSTRLEN] = {};
    if (::GetNameInfoW(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, INET6_ADDRSTRLEN, nullptr, 0,
                       NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string addr = base::Utf8FromWide(text);
    if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(std::move(addr));
  }
  if (found != nullptr) ::FreeAddrInfoW(found);
  {
    std::lock_guard lock(req->mu);
    req->rc = rc;
    req->addrs = std::move(addrs);
    req->done = true;
  }
  req->cv.notify_all();
}

}  // namespace

hostIdentityInfo ReadHostIdentity() {
  hostIdentityInfo out;
  wchar_t name[256] = {};
  DWORD size = 256;
  if (::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) out.Hostname = base::Utf8FromWide(name);
  for (const auto& a : hostname::InterfaceAddresses()) {
    if (isLoopback(a.IP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(a.IP.size() == 4 ? AF_INET : AF_INET6, a.IP.data(), text, sizeof text) != nullptr) {
      out.Addresses.insert(text);
    }
  }
  return out;
}

Result<std::vector<std::string>> boundedLookupHost(const base::Context& ctx, const std::string& text) {
  if (!base::StartSockets()) {
    return Error("lookup " + text + ": " + base::WinErrorText(static_cast<unsigned long>(::WSAGetLastError())));
  }
  auto wide = base::WideFromUtf8(text);
  if (!wide) return Error("lookup " + text + ": no such host");
  auto req = std::make_shared<lookupRequest>();
  req->name = std::move(*wide);
  std::thread([req] { resolve(req); }).detach();
  std::unique_lock lock(req->mu);
  awaitLookup(ctx, lock, req->cv, req->done);
  if (!req->done) {
    lock.unlock();
    if (auto err = ctx.Err()) return *err;
    return Error("lookup " + text + ": i/o timeout");
  }
  if (req->rc != 0) return Error("lookup " + text + ": " + base::WinErrorText(static_cast<unsigned long>(req->rc)));
  if (req->addrs.empty()) return Error("lookup " + text + ": no such host");
  return req->addrs;
}

}  // namespace quorvane::web
