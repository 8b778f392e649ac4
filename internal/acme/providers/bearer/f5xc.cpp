// F5 Distributed Cloud (XC) DNS: the zone's record-set groups, under the
// tenant's console (https://{tenant}.{server}) and the system namespace;
// the TXT set at a name within the group is read and written whole.
// "Authorization: APIToken". The reference could not be reached from here;
// this follows the shapes of its config API for DNS zones.

#include <memory>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kF5XCServer = "console.ves.volterra.io";

// A host name, or one label of it, that cannot move the request elsewhere:
// letters, digits, hyphens and (for a whole name) dots, nothing else.
bool PlainHost(std::string_view s, bool dots) {
  if (s.empty() || s.front() == '-' || s.front() == '.' || s.back() == '.') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || (dots && c == '.');
    if (!ok) return false;
  }
  return true;
}

class f5xcProvider final : public RecordSetProvider {
 public:
  f5xcProvider(std::string base, RESTSettings settings, std::string group)
      : RecordSetProvider(std::move(base), std::move(settings)), group_(std::move(group)) {}

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string zones = base_ + "/api/config/dns/namespaces/system/dns_zones/";
    QV_ASSIGN_OR_RETURN(std::string zone,
                        api_.ProbeZone(
                            ctx, ch.FQDN, [&](const std::string& z) { return zones + URLEscape(z); },
                            [](const nlohmann::json& j, const std::string& z) {
                              return j.is_object() && Dotless(StringAt(j.value("metadata", nlohmann::json()), "name")) == z;
                            }));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    const std::string group_url = zones + URLEscape(zone) + "/rrsets/" + URLEscape(group_);
    const std::string url = group_url + "/" + URLEscape(rel.empty() ? "@" : rel) + "/TXT";
    // Whether the read found the set: a new one is posted to its group.
    auto existed = std::make_shared<bool>(false);
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "read record set", Get(url)));
          *existed = false;
          if (res.Status == 404) return RecordSet{};
          if (res.Status < 200 || res.Status > 299) return api_.StatusError("read record set", res);
          QV_ASSIGN_OR_RETURN(auto j, ParseJSON("f5xc", "read record set", res.Body));
          const auto rrset = j.is_object() ? j.value("rrset", nlohmann::json()) : nlohmann::json();
          QV_ASSIGN_OR_RETURN(RecordSet set, TXTSetOfValues(api_, "read record set", rrset, "txt_record/values", "ttl", ttl_));
          *existed = true;
          return set;
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          if (next.Values.empty()) {
            QV_RETURN_IF_ERROR(DeleteRecordByID(c, api_, url));
            return WriteOutcome::Written;
          }
          nlohmann::json body = {
              {"dns_zone_name", zone},
              {"group_name", group_},
              {"rrset",
               {{"ttl", std::max(ttl_, next.TTL)}, {"txt_record", {{"name", rel}, {"values", next.Values}}}}}};
          // A set that exists is replaced at its name; a new one is added to the group.
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set",
                                            *existed ? JSONRequest("PUT", url, body) : JSONRequest("POST", group_url, body)));
          return WriteOutcome::Written;
        },
    };
  }

  std::string group_;
};

}  // namespace

DNSProviderFactory F5XCFactory(const BuiltinOptions& options) {
  return MakeFactory("f5xc", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("F5XC_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(std::string tenant, b.V.Require("F5XC_TENANT_NAME"));
    QV_ASSIGN_OR_RETURN(std::string group, b.V.Require("F5XC_GROUP_NAME"));
    const std::string server = b.V.Or("F5XC_SERVER", kF5XCServer);
    // Both end up in the host of every request.
    if (!PlainHost(tenant, false)) return Error("F5XC_TENANT_NAME: not a tenant name: " + base::Quote(tenant));
    if (!PlainHost(server, true)) return Error("F5XC_SERVER: not a host name: " + base::Quote(server));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "f5xc", "F5XC", {.TTL = 120}));
    settings.Api.SetToken("Authorization", "APIToken", token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    return std::unique_ptr<DNSProvider>(std::make_unique<f5xcProvider>(
        b.BaseURL("f5xc", "https://" + tenant + "." + server), std::move(settings), std::move(group)));
  });
}

}  // namespace quorvane::acme::providers
