// ISPConfig 3's Dynamic DNS module: a token made in the panel ("DNS" >
// "Dynamic DNS" > "Tokens", limited to zones, record types and names)
// adds or deletes one TXT value. No vendor reference of the module's
// requests could be found (only the panel's download page names the
// module), so the calls are the plain shape of that description: a form
// POST to /ddns/update.php with action add or delete, the record's full
// name, type TXT and the value; the token in the Authorization header,
// never in a URL; answers as JSON {"status": "ok" | "error", "message"}.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

std::string ISPConfigDDNSFailure(const nlohmann::json& j) {
  if (!j.is_object()) return "the answer is no object: " + Shown(j);
  const std::string status = StringAt(j, "status");
  if (status == "ok") return "";
  const std::string msg = StringAt(j, "message");
  if (status.empty()) return "the answer has no status: " + Shown(j);
  return msg.empty() ? status : msg;
}

class ispconfigddnsProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Call(ctx, "add record", "add", ch);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    // Deleting a value that is gone already is the module's "ok" too.
    return Call(ctx, "delete record", "delete", ch);
  }

 private:
  Result<void> Call(const base::Context& ctx, std::string_view step, std::string action,
                    const DNSChallenge& ch) const {
    QV_RETURN_IF_ERROR(api_.JSON(ctx, step,
                                 FormRequest(base_ + "/ddns/update.php",
                                             {{"action", std::move(action)}, {"record", Dotless(ch.FQDN)},
                                              {"type", "TXT"}, {"data", ch.Value}, {"ttl", std::to_string(ttl_)}})));
    return Ok();
  }
};

}  // namespace

DNSProviderFactory ISPConfigDDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("ispconfigddns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "ispconfigddns", "ISPCONFIG_DDNS_SERVER_URL"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("ISPCONFIG_DDNS_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ispconfigddns", "ISPCONFIG_DDNS", {.TTL = 3600}));
    settings.Api.SetBearer(token);
    settings.Api.SetAnswerCheck(ISPConfigDDNSFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(std::make_unique<ispconfigddnsProvider>(std::move(base), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
