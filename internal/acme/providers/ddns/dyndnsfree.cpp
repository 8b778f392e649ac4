// DynDnsFree.de through its ACME update URL (https://www.dyndnsfree.de):
// user name, password, host name and TXT value; an empty value takes it
// away. One value per name. User and password travel in the query, so
// errors name the address by scheme and host alone.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory DynDnsFreeFactory(const BuiltinOptions& options) {
  return MakeFactory("dyndnsfree", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("DYNDNSFREE_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("DYNDNSFREE_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DYNDNSFREE", 60, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "dyndnsfree", "DYNDNSFREE", 30));
    std::string url = b.BaseURL("dyndnsfree", "https://dynup.de/acme.php");
    UpdateService service{
        .Words = {.Success = {{"success"}}, .Failure = {{"error", true}, {"badauth", true}}},
        .Request = [url, user, password](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          return QueryRequest(url, {{"username", user},
                                    {"password", password},
                                    {"hostname", ChallengeHost(ch)},
                                    {"txt", kind == UpdateKind::Set ? ch.Value : ""}});
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
