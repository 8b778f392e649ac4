#include "crlserver/firewall_internal.h"

namespace quorvane::crlserver {

Firewall SystemFirewall() {
#if defined(_WIN32)
#error "this tree has no Windows command runner for crlserver; build one and return netshFirewall over it"
#else
  return nullptr;
#endif
}

}  // namespace quorvane::crlserver
