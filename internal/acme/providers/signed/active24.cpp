// Active24 runs Websupport's REST API v1 under its own address: follows
// rest.active24.cz/docs/v1.intro and /docs/v1.zone, which match
// Websupport's pages word for word (see websupport.cpp).

#include "acme/providers/builtin_internal.h"
#include "acme/providers/signed.h"

namespace quorvane::acme::providers {

DNSProviderFactory Active24Factory(const BuiltinOptions& options) {
  return WebsupportFamilyFactory("active24", "ACTIVE24", "https://rest.active24.cz", 120, 0, options);
}

}  // namespace quorvane::acme::providers
