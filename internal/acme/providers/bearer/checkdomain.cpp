// Checkdomain (api.checkdomain.de, REST v1): the domain's id by name
// ("List domains" with query), then its nameserver records, paged by
// number, created under the domain. Records carry no id of their own; the
// "_links" "self" of a record names it, and ours is deleted there. The
// delete itself is not in the part of the reference that could be read;
// bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCheckdomainAPI = "https://api.checkdomain.de";
constexpr int kCheckdomainPage = 100;

// The last path segment of a record's self link, percent-decoded: its
// identifier; empty when the record has no such link.
std::string CheckdomainID(const nlohmann::json& r) {
  std::string href;
  if (r.is_object() && r.contains("_links") && r["_links"].is_object()) {
    href = StringAt(r["_links"].value("self", nlohmann::json()), "href");
  }
  auto slash = href.rfind('/');
  if (slash == std::string::npos) return "";
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = slash + 1; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && hex(href[i + 1]) >= 0 && hex(href[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(href[i + 1]) * 16 + hex(href[i + 2])));
      i += 2;
    } else {
      out.push_back(href[i]);
    }
  }
  return out;
}

}  // namespace

DNSProviderFactory CheckdomainFactory(const BuiltinOptions& options) {
  return MakeFactory("checkdomain", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("CHECKDOMAIN_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "checkdomain", "CHECKDOMAIN",
                                                        {.TTL = 300, .PropagationTimeout = 300, .PollingInterval = 7}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "CHECKDOMAIN_ENDPOINT", "checkdomain", kCheckdomainAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/v1/domains/" + URLEscape(z.ID) + "/nameservers/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) {
          return SearchZone(ctx, api, fqdn,
                            [&](const std::string& c) { return base + "/v1/domains?limit=100&query=" + URLEscape(c); },
                            "_embedded/domains");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"name", rel.empty() ? "@" : rel}, {"value", value}, {"ttl", ttl}, {"priority", 0},
                              {"type", "TXT"}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(
              auto items,
              ListNumberedPages(
                  ctx, api, "list records",
                  [&](int page) {
                    return records(z) + "?type=TXT&limit=" + std::to_string(kCheckdomainPage) +
                           "&page=" + std::to_string(page);
                  },
                  "_embedded/records", "records",
                  [](const nlohmann::json& j, int page) { return page < IntAt(j, "pages", 0); }));
          for (auto& r : items) {
            if (r.is_object()) r["id"] = CheckdomainID(r);
          }
          return items;
        },
        .Fields = {.Value = "value"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
