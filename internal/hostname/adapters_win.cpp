// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "base/wintext.h"
#include "hostname/adapters_win.h"

namespace quorvane::hostname {

std::vector<AdapterAddress> ListAdapterAddresses() {
  std::vector<AdapterAddress> out;
  // The list's size is known only from a first call, and it may grow before
  // the next: ask again with the size the last call named.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    // The adapter's own name is a GUID.
    const std::string name =
        a->FriendlyName != nullptr ? base::Utf8FromWide(a->FriendlyName) : std::string(a->AdapterName);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* addr = u->Address.lpSockaddr;
      if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = addr->sa_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
      if (::inet_ntop(addr->sa_family, raw, text, sizeof text) == nullptr) continue;
      out.push_back({.Adapter = name,
                     .Up = a->OperStatus == IfOperStatusUp,
                     .Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK,
                     .Addr = text});
    }
  }
  return out;
}

}  // namespace quorvane::hostname
