// myaddr through its update endpoint (https://myaddr.tools/): a POST with
// the name's private key (from the credential's list) and the challenge
// value; an empty value takes it away. One value per name; the key travels
// in the body.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory MyAddrFactory(const BuiltinOptions& options) {
  return MakeFactory("myaddr", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string list, b.V.Require("MYADDR_PRIVATE_KEYS_MAPPING"));
    QV_ASSIGN_OR_RETURN(auto entries, ParseNamedList("MYADDR_PRIVATE_KEYS_MAPPING", list, EntryValues::One));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "MYADDR", 60, 2, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "myaddr", "MYADDR", 30, EntryValuesOf(entries)));
    std::string url = b.BaseURL("myaddr", "https://myaddr.tools/update");
    UpdateService service{
        .Words = {.Success = {{"OK"}}, .Failure = {{"invalid", true}, {"error", true}}},
        .Request = [url, entries = std::move(entries)](const DNSChallenge& ch,
                                                       UpdateKind kind) -> Result<httpc::Request> {
          const NamedEntry* e = EntryFor(entries, ch.FQDN);
          if (e == nullptr) return Error("MYADDR_PRIVATE_KEYS_MAPPING has no key for " + Dotless(ch.FQDN));
          return FormRequest(url, {{"key", e->Values[0]}, {"acme_challenge", kind == UpdateKind::Set ? ch.Value : ""}});
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
