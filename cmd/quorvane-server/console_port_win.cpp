#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "base/sock.h"
#include "console.h"

namespace quorvane::servercmd {

bool portTaken(std::string_view host, int port) {
  if (!base::StartSockets()) return true;
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfoW* found = nullptr;
  const std::wstring node(host.begin(), host.end());  // an address or a host name in ASCII
  const std::wstring service = std::to_wstring(port);
  if (::GetAddrInfoW(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &found) != 0) return true;
  bool taken = true;
  for (addrinfoW* a = found; a != nullptr && taken; a = a->ai_next) {
    const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    // As the server listens: exclusively, so a port another program holds
    // is taken; one in TIME_WAIT binds on Windows without asking.
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    taken = ::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 1) != 0;
    ::closesocket(s);
  }
  ::FreeAddrInfoW(found);
  return taken;
}

}  // namespace quorvane::servercmd
