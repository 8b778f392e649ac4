#include "hostname/hostname.h"

#include "base/strings.h"

namespace quorvane::hostname {

std::string FQDNWindows(const System& sys) {
  if (auto name = sys.ComputerDNSName(); name && !name->empty()) return *name;
  return sys.HostName();
}

std::string FQDNUnix(const System& sys) {
  std::string host = sys.HostName();
  if (host.empty() || host.find('.') != std::string::npos) return host;
  auto canonical = sys.CanonicalName(host);
  if (!canonical) return host;
  std::string name = *canonical;
  if (name.ends_with('.')) name.pop_back();
  if (base::ToLowerASCII(name).starts_with(base::ToLowerASCII(host) + ".")) return name;
  return host;
}

std::string FQDN() {
  auto sys = NewSystem();
#if defined(_WIN32)
  return FQDNWindows(*sys);
#else
  return FQDNUnix(*sys);
#endif
}

}  // namespace quorvane::hostname
