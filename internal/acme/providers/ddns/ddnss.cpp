// DDnss through its update URL (https://ddnss.de/info.php): the update key,
// the host name and the TXT value, txtm=1 to set it and txtm=2 to remove
// it; one value per name. The key travels in the query only, so errors
// name the address by scheme and host alone.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory DDnssFactory(const BuiltinOptions& options) {
  return MakeFactory("ddnss", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("DDNSS_KEY"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DDNSS", 60, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "ddnss", "DDNSS", 30));
    std::string url = b.BaseURL("ddnss", "https://ddnss.de/upd.php");
    UpdateService service{
        .Words = {.Success = {{"Updated 1 hostname."}}, .Failure = {{"badauth", true}, {"nohost", true}, {"Error", true}}},
        .Request = [url, key](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          return QueryRequest(url, {{"key", key},
                                    {"host", ChallengeHost(ch)},
                                    {"txtm", kind == UpdateKind::Set ? "1" : "2"},
                                    {"txt", kind == UpdateKind::Set ? ch.Value : ""}});
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
