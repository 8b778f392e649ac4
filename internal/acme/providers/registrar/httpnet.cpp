// http.net runs the hosting.de DNS API under its own address. Follows
// www.http.net/docs/api/ (the same methods and bodies as www.hosting.de/api/).

#include "acme/providers/builtin_internal.h"
#include "acme/providers/registrar.h"

namespace quorvane::acme::providers {

DNSProviderFactory HTTPNetFactory(const BuiltinOptions& options) {
  return MakeFactory("httpnet", options, [](const Build& b) {
    return MakeHostingDEStyle(b, "httpnet", "HTTPNET", "https://partner.http.net/api/dns/v1/json");
  });
}

}  // namespace quorvane::acme::providers
