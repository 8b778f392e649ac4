// Vscale domains API v1, in the shape of Selectel's DNS v1 (the same
// company runs both): a static X-Token, domains, records. No reference of
// the owner could be found any more; this follows the catalogue's
// description of the API (the v1 shape of selectel).

#include "acme/providers/builtin_internal.h"
#include "acme/providers/selectel_v1.h"

namespace quorvane::acme::providers {

DNSProviderFactory VscaleFactory(const BuiltinOptions& options) {
  return MakeFactory("vscale", options, [](const Build& b) {
    return MakeSelectelV1(b, "vscale", "VSCALE", "https://api.vscale.io/v1/domains");
  });
}

}  // namespace quorvane::acme::providers
