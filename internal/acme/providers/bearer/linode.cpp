// Linode's API (version 4): domains and their records.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kLinodeAPI = "https://api.linode.com/v4";

std::string LinodeErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  std::string out;
  if (j.is_object() && j.contains("errors") && j["errors"].is_array()) {
    for (const auto& e : j["errors"]) {
      if (!out.empty()) out += "; ";
      out += StringAt(e, "reason");
      if (auto f = StringAt(e, "field"); !f.empty()) out += " (" + f + ")";
    }
  }
  return out;
}

class linodeProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(domain d, FindDomain(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"name", RelativeName(Dotless(ch.FQDN), d.Name)},
                           {"target", ch.Value}, {"ttl_sec", ttl_}};
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "add TXT record", JSONRequest("POST", RecordsURL(d), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(domain d, FindDomain(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), d.Name);
    std::vector<long long> ids;
    QV_RETURN_IF_ERROR(EachPage(ctx, "list records", RecordsURL(d), [&](const nlohmann::json& r) {
      if (StringAt(r, "type") == "TXT" && StringAt(r, "name") == rel && StringAt(r, "target") == ch.Value &&
          r.contains("id") && r["id"].is_number_integer()) {
        ids.push_back(r["id"].get<long long>());
      }
    }));
    for (long long id : ids) {
      QV_RETURN_IF_ERROR(api_.Delete(ctx, "remove TXT record", RecordsURL(d) + "/" + std::to_string(id)));
    }
    return Ok();
  }

 private:
  struct domain {
    long long ID = 0;
    std::string Name;
  };

  std::string RecordsURL(const domain& d) const { return base_ + "/domains/" + std::to_string(d.ID) + "/records"; }

  Result<void> EachPage(const base::Context& ctx, std::string_view step, const std::string& url,
                        const std::function<void(const nlohmann::json&)>& each) const {
    for (int page = 1;; page++) {
      if (page > kMaxPages) return api_.Fail(step, "too many pages");
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, Get(url + "?page=" + std::to_string(page) + "&page_size=500")));
      if (!j.contains("data") || !j["data"].is_array()) return api_.Fail(step, "the answer holds no data list");
      for (const auto& e : j["data"]) each(e);
      int pages = j.contains("pages") && j["pages"].is_number_integer() ? j["pages"].get<int>() : 1;
      if (page >= pages) return Ok();
    }
  }

  Result<domain> FindDomain(const base::Context& ctx, std::string_view fqdn) const {
    std::vector<domain> all;
    QV_RETURN_IF_ERROR(EachPage(ctx, "list domains", base_ + "/domains", [&](const nlohmann::json& d) {
      if (d.contains("id") && d["id"].is_number_integer()) {
        all.push_back({d["id"].get<long long>(), Dotless(StringAt(d, "domain"))});
      }
    }));
    std::vector<std::string> names;
    for (const auto& d : all) names.push_back(d.Name);
    auto best = LongestZone(fqdn, names);
    if (!best) return api_.Fail("find domain", "no domain of this account holds " + Dotless(fqdn));
    for (const auto& d : all) {
      if (d.Name == *best) return d;
    }
    return api_.Fail("find domain", "lost the domain");
  }
};

}  // namespace

DNSProviderFactory LinodeFactory(const BuiltinOptions& options) {
  return MakeFactory("linode", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("LINODE_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings,
                        ReadRESTSettings(b, "linode", "LINODE", {.TTL = 300, .PropagationTimeout = 120, .PollingInterval = 15}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText(LinodeErrorText);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<linodeProvider>(b.BaseURL("linode", kLinodeAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
