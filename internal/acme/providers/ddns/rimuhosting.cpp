// RimuHosting's DNS API (https://rimuhosting.com/dns/dyndns.jsp): the same
// interface as Zonomi's, at RimuHosting's address.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory RimuHostingFactory(const BuiltinOptions& options) {
  return DynDNSJSPFactory("rimuhosting", "RIMUHOSTING", "https://rimuhosting.com/dns/dyndns.jsp", options);
}

}  // namespace quorvane::acme::providers
