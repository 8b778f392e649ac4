// freemyip.com through its update URL (https://freemyip.com/help): one TXT
// value per name, set with txt= and removed with delete=yes; the service
// answers OK or ERROR. The token travels in the query only, so errors name
// the address by scheme and host alone.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory FreeMyIPFactory(const BuiltinOptions& options) {
  return MakeFactory("freemyip", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("FREEMYIP_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "FREEMYIP", 60, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "freemyip", "FREEMYIP", 30));
    std::string url = b.BaseURL("freemyip", "https://freemyip.com/update");
    UpdateService service{
        .Words = {.Success = {{"OK"}}, .Failure = {{"ERROR", true}}},
        .Request = [url, token](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          FormFields f = {{"token", token}, {"domain", ChallengeHost(ch)}};
          if (kind == UpdateKind::Set) {
            f.emplace_back("txt", ch.Value);
          } else {
            f.insert(f.end(), {{"txt", ""}, {"delete", "yes"}});
          }
          return QueryRequest(url, f);
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
