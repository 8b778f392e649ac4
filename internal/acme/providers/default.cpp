#include "acme/dns_provider.h"
#include "acme/providers/providers.h"

namespace quorvane::acme {

const DNSProviderRegistry& DefaultDNSProviders() {
  // Built once, on first use, and never changed afterwards: safe to share.
  static const DNSProviderRegistry* registry = [] {
    auto* r = new DNSProviderRegistry();
    providers::RegisterBuiltins(*r);
    return r;
  }();
  return *registry;
}

}  // namespace quorvane::acme
