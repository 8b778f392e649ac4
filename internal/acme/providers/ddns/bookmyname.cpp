// BookMyName through its dynamic-DNS URL (https://www.bookmyname.com/),
// signed in by Basic auth: do=add or do=remove of one TXT value at a name,
// beside the others there.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory BookMyNameFactory(const BuiltinOptions& options) {
  return MakeFactory("bookmyname", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("BOOKMYNAME_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("BOOKMYNAME_PASSWORD"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("BOOKMYNAME_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "BOOKMYNAME", 60, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "bookmyname", "BOOKMYNAME", 30));
    api.SetHeader("Authorization", BasicAuth(user, password));
    std::string url = b.BaseURL("bookmyname", "https://www.bookmyname.com/dyndns/");
    UpdateService service{
        .Words = {.Success = {{"good: update done"}, {"good: remove done"}},
                  .Failure = {{"badauth", true}, {"notfqdn:", true}, {"nohost", true}, {"KO", true}}},
        .Request = [url, ttl](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          return QueryRequest(url, {{"hostname", Dotless(ch.FQDN)},
                                    {"type", "TXT"},
                                    {"ttl", std::to_string(ttl)},
                                    {"do", kind == UpdateKind::Set ? "add" : "remove"},
                                    {"value", ch.Value}});
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
