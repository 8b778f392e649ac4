// Civo DNS (API v2): the account's domains and their records. Follows
// civo.com/api/dns ("List domain names", "List DNS records", "Create a new
// DNS record", "Deleting a DNS record"); bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCivoAPI = "https://api.civo.com/v2";

class civoProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto dom, FindDomain(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"name", RelativeName(Dotless(ch.FQDN), dom.Name)},
                           {"value", ch.Value}, {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", RecordsURL(dom.ID), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto dom, FindDomain(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), dom.Name);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(RecordsURL(dom.ID))));
    if (!j.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(j));
    return DeleteTXTRecords(ctx, api_, j.get<std::vector<nlohmann::json>>(), {.Value = "value"}, ch.Value,
                            [&](const std::string& n) { return n == rel; },
                            [&](const std::string& id) { return RecordsURL(dom.ID) + "/" + URLEscape(id); });
  }

 private:
  struct domain {
    std::string ID, Name;
  };

  Result<domain> FindDomain(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/dns")));
    if (!j.is_array()) return api_.Fail("find zone", "the answer lists no domains: " + Shown(j));
    std::vector<std::string> names;
    for (const auto& d : j) names.push_back(StringAt(d, "name"));
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api_, fqdn, names));
    for (const auto& d : j) {
      if (Dotless(StringAt(d, "name")) == zone && !IDOf(d).empty()) return domain{IDOf(d), zone};
    }
    return api_.Fail("find zone", "the domain " + zone + " has no id");
  }

  std::string RecordsURL(const std::string& id) const { return base_ + "/dns/" + URLEscape(id) + "/records"; }
};

}  // namespace

DNSProviderFactory CivoFactory(const BuiltinOptions& options) {
  return MakeFactory("civo", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("CIVO_TOKEN"));
    // Civo takes no TTL below 600 seconds.
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "civo", "CIVO",
                                                        {.TTL = 600, .MinTTL = 600, .PropagationTimeout = 300,
                                                         .PollingInterval = 30}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "reason", "code"); });
    return std::unique_ptr<DNSProvider>(std::make_unique<civoProvider>(b.BaseURL("civo", kCivoAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
