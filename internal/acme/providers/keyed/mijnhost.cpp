// mijn.host API v2: the domain's whole DNS record list is read and
// replaced at once; the key in the API-Key header. Follows the issue's
// description of the API (mijn.host/api/doc could not be reached from
// here): GET domains (data.domains), GET and PUT domains/{domain}/dns
// (data.records with type, name, value, ttl), answers with "status" and
// "status_description".

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kMijnHostAPI = "https://mijn.host/api/v2";

class mijnHostProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/domains")));
    QV_ASSIGN_OR_RETURN(auto domains, ArrayAt(api_, "find zone", j, "data/domains", "domains"));
    QV_ASSIGN_OR_RETURN(ZoneRef zone, DistinctZoneFromListing(api_, ch.FQDN, domains, "domain", "domain"));
    const std::string name = Dotless(ch.FQDN) + ".";
    const std::string url = base_ + "/domains/" + URLEscape(zone.Name) + "/dns";
    WholeZoneIO io{
        .Read = [&](const base::Context& c) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto got, api_.JSON(c, "read zone", Get(url)));
          QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, "read zone", got, "data/records", "records"));
          for (const auto& r : records) QV_RETURN_IF_ERROR(RequireText(api_, "read zone", r, {"type", "name", "value"}));
          return records;
        },
        .Ours = [&](const nlohmann::json& r, std::string_view value) {
          return StringAt(r, "type") == "TXT" && base::EqualFoldASCII(StringAt(r, "name"), name) &&
                 Unquoted(StringAt(r, "value")) == value;
        },
        .Make = [&](std::string_view value) {
          return nlohmann::json{{"type", "TXT"}, {"name", name}, {"value", value}, {"ttl", ttl_}};
        },
        .Write = [&](const base::Context& c, const std::vector<nlohmann::json>& records) -> Result<void> {
          QV_RETURN_IF_ERROR(api_.JSON(c, "write zone", JSONRequest("PUT", url, {{"records", records}})));
          return Ok();
        },
    };
    return RewriteZone(ctx, api_, io, ch.Value, change);
  }
};

}  // namespace

DNSProviderFactory MijnHostFactory(const BuiltinOptions& options) {
  return MakeFactory("mijnhost", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("MIJNHOST_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "mijnhost", "MIJNHOST",
                                                        {.TTL = 120, .MinTTL = 0, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 60, .PollingInterval = 2,
                                                         .Sequence = 60}));
    settings.Api.SetKeyHeaders({{"API-Key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) {
      return MessageAndCode(res.Body, "status_description", "");
    });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      if (!j.is_object() || !j.contains("status") || j["status"] == 200) return std::string();
      return NoSuccess(j, "status_description");
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<mijnHostProvider>(b.BaseURL("mijnhost", kMijnHostAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
