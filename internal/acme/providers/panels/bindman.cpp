// Bindman-DNS: the manager's REST API in front of a BIND server, which
// keeps one record per name and type. Follows the project's own
// documentation of the manager API (labbsr0x/bindman-dns-webhook:
// GET, POST and PUT /records, GET and DELETE /records/{name}/{type}; no
// authentication). Another value at our name is never overwritten: the
// change fails instead, and orders for one name solve one at a time.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class bindmanProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto now, Current(ctx, ch));
    if (now && *now == ch.Value) return Ok();
    if (now) {
      return api_.Fail("create record", "the name holds another TXT value, and the manager keeps one value per name");
    }
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "create record", JSONRequest("POST", base_ + "/records", {
        {"name", Dotless(ch.FQDN)}, {"value", ch.Value}, {"type", "TXT"}})));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto now, Current(ctx, ch));
    if (!now || *now != ch.Value) return Ok();
    QV_RETURN_IF_ERROR(api_.Delete(ctx, "delete record", URL(ch)));
    return Ok();
  }

 private:
  std::string URL(const DNSChallenge& ch) const { return base_ + "/records/" + URLEscape(Dotless(ch.FQDN)) + "/TXT"; }

  // The TXT value at the name, or nullopt for none.
  Result<std::optional<std::string>> Current(const base::Context& ctx, const DNSChallenge& ch) const {
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "read record", Get(URL(ch))));
    if (res.Status == 404) return std::optional<std::string>();
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("read record", res);
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("bindman", "read record", res.Body));
    if (!j.is_object() || !j.contains("value") || !j["value"].is_string() || StringAt(j, "type") != "TXT") {
      return api_.Fail("read record", "the answer is no TXT record: " + Shown(j));
    }
    return std::optional<std::string>(Unquoted(j["value"].get<std::string>()));
  }
};

}  // namespace

DNSProviderFactory BindmanFactory(const BuiltinOptions& options) {
  return MakeFactory("bindman", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "bindman", "BINDMAN_MANAGER_ADDRESS"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "bindman", "BINDMAN", {.HTTPTimeout = 60, .Sequence = 60}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(std::make_unique<bindmanProvider>(std::move(base), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
