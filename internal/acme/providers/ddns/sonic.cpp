// Sonic through its dynamic-DNS API (https://public-api.sonic.net/dyndns/):
// a JSON PUT with user ID, API key, host name, value, type and TTL sets the
// one TXT value of a name, a DELETE of the same takes it away; the answer's
// "result" is 200 on success. Key and ID travel in the body.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory SonicFactory(const BuiltinOptions& options) {
  return MakeFactory("sonic", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("SONIC_USER_ID"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("SONIC_API_KEY"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("SONIC_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "SONIC", 60, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "sonic", "SONIC", 10));
    std::string url = b.BaseURL("sonic", "https://public-api.sonic.net/dyndns/api");
    UpdateService service{
        .Words = {},
        .Request = [url, user, key, ttl](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          nlohmann::json body = {{"userid", user}, {"apikey", key}, {"hostname", Dotless(ch.FQDN)},
                                 {"value", ch.Value}, {"ttl", ttl}, {"type", "TXT"}};
          return JSONRequest(kind == UpdateKind::Set ? "PUT" : "DELETE", url, body);
        },
        .Check = [](const API& answer_api, std::string_view step, const httpc::Response& res) -> Result<void> {
          QV_ASSIGN_OR_RETURN(auto j, ParseJSON(answer_api.Provider(), step, res.Body));
          if (j.is_object() && j.contains("result") && j["result"] == 200) return Ok();
          return answer_api.Fail(step, "refused: " + BodySnippet(StringAt(j, "message").empty() ? res.Body
                                                                                        : StringAt(j, "message")));
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
