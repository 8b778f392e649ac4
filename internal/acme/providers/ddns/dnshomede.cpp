// dnsHome.de through its update URL (https://www.dnshome.de/dyndns.php):
// acme=add or acme=rm with the TXT value, signed in by Basic auth as the
// (sub)domain with its own password from the credential's list; one value
// per name.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory DNSHomeDeFactory(const BuiltinOptions& options) {
  return MakeFactory("dnshomede", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string list, b.V.Require("DNSHOMEDE_CREDENTIALS"));
    QV_ASSIGN_OR_RETURN(auto entries, ParseNamedList("DNSHOMEDE_CREDENTIALS", list, EntryValues::One));
    // The service's own published defaults have the two swapped: 1200 s of
    // waiting with a look every 2 s, not the other way round.
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DNSHOMEDE", 1200, 2, 120));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "dnshomede", "DNSHOMEDE", 30, EntryValuesOf(entries)));
    std::string url = b.BaseURL("dnshomede", "https://www.dnshome.de/dyndns.php");
    UpdateService service{
        .Words = {.Success = {{"successfully added"}, {"successfully removed"}}, .Failure = {{"badauth", true}, {"error", true}}},
        .Request = [url, entries = std::move(entries)](const DNSChallenge& ch,
                                                       UpdateKind kind) -> Result<httpc::Request> {
          const NamedEntry* e = EntryFor(entries, ch.FQDN);
          if (e == nullptr) return Error("DNSHOMEDE_CREDENTIALS has no password for " + Dotless(ch.FQDN));
          auto req = QueryRequest(url, {{"acme", kind == UpdateKind::Set ? "add" : "rm"}, {"txt", ch.Value}});
          req.Header.emplace_back("Authorization", BasicAuth(e->Name, e->Values[0]));
          return req;
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
