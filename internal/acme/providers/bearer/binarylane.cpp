// Binary Lane (API v2, api.binarylane.com.au/reference): domains and
// their records, paged with page and per_page ("links.pages.next" names a
// further page); bearer token; errors as problem details.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kBinaryLaneAPI = "https://api.binarylane.com.au/v2";

// Whether the answer's links name a next page.
bool BinaryLaneMore(const nlohmann::json& j, int) {
  return j.contains("links") && j["links"].is_object() && j["links"].contains("pages") &&
         !StringAt(j["links"]["pages"], "next").empty();
}

class binaryLaneProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"name", RelativeName(Dotless(ch.FQDN), zone)}, {"data", ch.Value},
                           {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "list records",
                                        [&](int page) { return RecordsURL(zone) + "?per_page=100&page=" + std::to_string(page); },
                                        "domain_records", "records", BinaryLaneMore));
    return DeleteTXTRecords(ctx, api_, items, {.Value = "data"}, ch.Value,
                            [&](const std::string& n) { return n == rel; },
                            [&](const std::string& id) { return RecordsURL(zone) + "/" + URLEscape(id); });
  }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "find zone",
                                        [&](int page) { return base_ + "/domains?per_page=100&page=" + std::to_string(page); },
                                        "domains", "domains", BinaryLaneMore));
    std::vector<std::string> names;
    for (const auto& d : items) names.push_back(StringAt(d, "name"));
    return FindZoneInListing(api_, fqdn, names);
  }

  std::string RecordsURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone) + "/records"; }
};

}  // namespace

DNSProviderFactory BinaryLaneFactory(const BuiltinOptions& options) {
  return MakeFactory("binarylane", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("BINARYLANE_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "binarylane", "BINARYLANE", {.TTL = 120}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "detail", "title"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<binaryLaneProvider>(b.BaseURL("binarylane", kBinaryLaneAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
