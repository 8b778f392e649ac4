// Domain Offensive (do.de) through its Let's Encrypt endpoint
// (https://www.do.de/wiki/LetsEncrypt_-_Entwickler): token, domain and
// value set the one TXT value of a name, action=delete removes it; the
// answer is JSON with a success flag. The token travels in the query only,
// so errors name the address by scheme and host alone.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {

DNSProviderFactory DoDeFactory(const BuiltinOptions& options) {
  return MakeFactory("dode", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DODE_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DODE", 60, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "dode", "DODE", 30));
    std::string url = b.BaseURL("dode", "https://www.do.de/api/letsencrypt");
    UpdateService service{
        .Words = {},
        .Request = [url, token](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          FormFields f = {{"token", token}, {"domain", Dotless(ch.FQDN)}};
          if (kind == UpdateKind::Set) {
            f.emplace_back("value", ch.Value);
          } else {
            f.emplace_back("action", "delete");
          }
          return QueryRequest(url, f);
        },
        .Check = [](const API& answer_api, std::string_view step, const httpc::Response& res) -> Result<void> {
          QV_ASSIGN_OR_RETURN(auto j, ParseJSON(answer_api.Provider(), step, res.Body));
          if (j.is_object() && j.contains("success") && j["success"] == true) return Ok();
          std::string why = StringAt(j, "error");
          return answer_api.Fail(step, "refused: " + BodySnippet(why.empty() ? res.Body : why));
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
