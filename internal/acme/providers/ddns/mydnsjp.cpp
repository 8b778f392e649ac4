// MyDNS.jp through its direct-edit form (https://www.mydns.jp/), signed in
// by Basic auth as the master ID: EDIT_CMD=REGIST adds the domain's
// challenge value, EDIT_CMD=DELETE takes it away, beside the others there.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory MyDNSJPFactory(const BuiltinOptions& options) {
  return MakeFactory("mydnsjp", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string id, b.V.Require("MYDNSJP_MASTER_ID"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("MYDNSJP_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "MYDNSJP", 120, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "mydnsjp", "MYDNSJP", 30));
    api.SetHeader("Authorization", BasicAuth(id, password));
    std::string url = b.BaseURL("mydnsjp", "https://www.mydns.jp/directedit.html");
    UpdateService service{
        .Words = {.Success = {{"OK"}}, .Failure = {{"ERROR", true}, {"NG", true}}},
        .Request = [url](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          return FormRequest(url, {{"CERTBOT_DOMAIN", ChallengeHost(ch)},
                                   {"CERTBOT_VALIDATION", ch.Value},
                                   {"EDIT_CMD", kind == UpdateKind::Set ? "REGIST" : "DELETE"}});
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
