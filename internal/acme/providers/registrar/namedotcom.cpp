// Name.com's API v4. Follows docs.name.com/docs/api-reference ("Authentication":
// HTTP Basic with the user name and API token; "Pagination": page and
// perPage with nextPage in the answer; "Domains: ListDomains"; "DNS:
// ListRecords, CreateRecord, DeleteRecord" with host, type, answer and
// ttl, whose least value is 300; errors with "message" and "details").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNameComAPI = "https://api.name.com";

// Every item at key of a listing that answers nextPage while more follow.
Result<std::vector<nlohmann::json>> NameComPages(const base::Context& ctx, const API& api, std::string_view step,
                                                 const std::string& url, std::string_view key, std::string_view what) {
  return ListPages(ctx, api, step, "1", [&](const base::Context& c, const std::string& page) -> Result<Page> {
    const char* sep = url.find('?') == std::string::npos ? "?" : "&";
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url + sep + "perPage=1000&page=" + page)));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, key, what));
    Page p{.Items = std::move(items), .Next = std::nullopt};
    if (long long next = IntAt(j, "nextPage", 0); next > 0) p.Next = std::to_string(next);
    return p;
  });
}

}  // namespace

DNSProviderFactory NameDotComFactory(const BuiltinOptions& options) {
  return MakeFactory("namedotcom", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("NAMECOM_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("NAMECOM_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "namedotcom", "NAMECOM",
                                                        {.TTL = 300, .MinTTL = 300, .HTTPTimeout = 10,
                                                         .PropagationTimeout = 900, .PollingInterval = 20}));
    settings.Api.SetBasicAuth(user, token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "details"); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("namedotcom", kNameComAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/v4/domains/" + URLEscape(z.Name) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(auto domains, NameComPages(ctx, api, "find zone", base + "/v4/domains", "domains", "domains"));
          return ZoneFromListing(api, fqdn, domains, "domainName", "domainName");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z), {{"host", rel}, {"type", "TXT"}, {"answer", value}, {"ttl", ttl}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          return NameComPages(ctx, api, "list records", records(z), "records", "records");
        },
        .Fields = {.Name = "host", .Value = "answer"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
