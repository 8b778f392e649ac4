// Hostinger's DNS zone API (developers.hostinger.com, "DNS: Zone": get
// records, update records, delete records). Records are grouped by name
// and type. An update with "overwrite" off adds values; deleting works
// only by name and type, which would take every TXT value at the name, so
// our value leaves by rewriting the group without it ("overwrite" on), and
// the filter delete is used only when ours was the last value.

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kHostingerAPI = "https://developers.hostinger.com";

class hostingerProvider final : public RecordSetProvider {
 public:
  using RecordSetProvider::RecordSetProvider;

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return ZoneURL(z); },
                                              [](const nlohmann::json& j, const std::string&) { return j.is_array(); }, {404, 422}));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    if (rel.empty()) rel = "@";
    // What was read, for the write that follows.
    auto read = std::make_shared<RecordSet>();
    return RecordSetIO{
        .Read = [this, zone, rel, read](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read record set", Get(ZoneURL(zone))));
          if (!j.is_array()) return api_.Fail("read record set", "the answer lists no records: " + Shown(j));
          RecordSet set;
          for (const auto& group : j) {
            if (StringAt(group, "type") != "TXT" || !base::EqualFoldASCII(StringAt(group, "name"), rel)) continue;
            set.Exists = true;
            set.TTL = static_cast<int>(IntAt(group, "ttl", ttl_));
            if (!group.contains("records") || !group["records"].is_array()) {
              return api_.Fail("read record set", "a record group has no records: " + Shown(group));
            }
            for (const auto& r : group["records"]) {
              if (!r.is_object() || !r.contains("content") || !r["content"].is_string()) {
                return api_.Fail("read record set", "a record has no text content");
              }
              set.Values.push_back(Unquoted(r["content"].get<std::string>()));
            }
          }
          *read = set;
          return set;
        },
        .Write = [this, zone, rel, read](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          if (next.Values.empty()) {
            nlohmann::json body = {{"filters", {{{"name", rel}, {"type", "TXT"}}}}};
            QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest("DELETE", ZoneURL(zone), body)));
            return WriteOutcome::Written;
          }
          // Adding sends only the new value; removing sends what stays.
          const bool adding = next.Values.size() > read->Values.size();
          nlohmann::json records = nlohmann::json::array();
          for (const auto& v : next.Values) {
            if (!adding || std::find(read->Values.begin(), read->Values.end(), v) == read->Values.end()) {
              records.push_back({{"content", v}});
            }
          }
          nlohmann::json body = {
              {"overwrite", !adding},
              {"zone", {{{"name", rel}, {"type", "TXT"}, {"ttl", std::max(ttl_, next.TTL)}, {"records", records}}}}};
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest("PUT", ZoneURL(zone), body)));
          return WriteOutcome::Written;
        },
    };
  }

  std::string ZoneURL(const std::string& zone) const { return base_ + "/api/dns/v1/zones/" + URLEscape(zone); }
};

}  // namespace

DNSProviderFactory HostingerFactory(const BuiltinOptions& options) {
  return MakeFactory("hostinger", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("HOSTINGER_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "hostinger", "HOSTINGER", {.TTL = 120}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<hostingerProvider>(b.BaseURL("hostinger", kHostingerAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
