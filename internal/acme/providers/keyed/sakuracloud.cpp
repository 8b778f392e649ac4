// Sakura Cloud DNS: each zone is a common service item of the DNS class
// whose settings hold the zone's whole record list; a change writes the
// list back whole. Basic auth with access token and secret. Follows
// manual.sakura.ad.jp/cloud-api/1.1/ ("commonserviceitem": GET with a
// Filter on Provider.Class, From and Count; GET and PUT
// commonserviceitem/{id}; Settings.DNS.ResourceRecordSets with Name,
// Type, RData, TTL; error bodies with error_code and error_msg).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kSakuraAPI = "https://secure.sakura.ad.jp/cloud/zone/is1a/api/cloud/1.1";
constexpr int kSakuraPage = 100;

// The record list of a DNS item, or nullopt when the item lacks one.
const nlohmann::json* RecordSetsOf(const nlohmann::json& item) {
  if (!item.is_object() || !item.contains("Settings")) return nullptr;
  const auto& s = item["Settings"];
  if (!s.is_object() || !s.contains("DNS") || !s["DNS"].is_object()) return nullptr;
  const auto& dns = s["DNS"];
  if (!dns.contains("ResourceRecordSets") || !dns["ResourceRecordSets"].is_array()) return nullptr;
  return &dns["ResourceRecordSets"];
}

class sakuraProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    if (rel.empty()) rel = "@";
    const std::string url = base_ + "/commonserviceitem/" + URLEscape(zone.ID);
    WholeZoneIO io{
        .Read = [&](const base::Context& c) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read zone", Get(url)));
          const nlohmann::json* sets = j.is_object() && j.contains("CommonServiceItem") ? RecordSetsOf(j["CommonServiceItem"]) : nullptr;
          if (!sets) return api_.Fail("read zone", "the answer holds no record list: " + Shown(j));
          std::vector<nlohmann::json> records;
          for (const auto& r : *sets) {
            QV_RETURN_IF_ERROR(RequireText(api_, "read zone", r, {"Name", "Type", "RData"}));
            records.push_back(r);
          }
          return records;
        },
        .Ours = [&](const nlohmann::json& r, std::string_view value) {
          return StringAt(r, "Type") == "TXT" && base::EqualFoldASCII(StringAt(r, "Name"), rel) &&
                 Unquoted(StringAt(r, "RData")) == value;
        },
        .Make = [&](std::string_view value) {
          return nlohmann::json{{"Name", rel}, {"Type", "TXT"}, {"RData", value}, {"TTL", ttl_}};
        },
        .Write = [&](const base::Context& c, const std::vector<nlohmann::json>& records) -> Result<void> {
          nlohmann::json body = {{"CommonServiceItem", {{"Settings", {{"DNS", {{"ResourceRecordSets", records}}}}}}}};
          QV_RETURN_IF_ERROR(api_.JSON(c, "write zone", JSONRequest("PUT", url, body)));
          return Ok();
        },
    };
    return RewriteZone(ctx, api_, io, ch.Value, change);
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    const std::string filter = URLEscape(R"({"Filter":{"Provider.Class":"dns"},"Count":)" + std::to_string(kSakuraPage) + ",\"From\":");
    QV_ASSIGN_OR_RETURN(auto items,
                        ListPages(ctx, api_, "find zone", "0", [&](const base::Context& c, const std::string& from) -> Result<Page> {
                          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "find zone", Get(base_ + "/commonserviceitem?" + filter + from + "%7D")));
                          QV_ASSIGN_OR_RETURN(auto got, ArrayAt(api_, "find zone", j, "CommonServiceItems", "zones"));
                          Page p{.Items = {}, .Next = std::nullopt};
                          for (const auto& item : got) {
                            std::string name = item.is_object() && item.contains("Status") ? StringAt(item["Status"], "Zone") : "";
                            p.Items.push_back({{"name", name}, {"id", item.is_object() ? item.value("ID", nlohmann::json()) : nlohmann::json()}});
                          }
                          long long next = std::stoll(from) + static_cast<long long>(got.size());
                          if (!got.empty() && next < IntAt(j, "Total", 0)) p.Next = std::to_string(next);
                          return p;
                        }));
    return DistinctZoneFromListing(api_, fqdn, items, "name", "id");
  }
};

}  // namespace

DNSProviderFactory SakuraCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("sakuracloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("SAKURACLOUD_ACCESS_TOKEN"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("SAKURACLOUD_ACCESS_TOKEN_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "sakuracloud", "SAKURACLOUD",
                                                        {.TTL = 120, .MinTTL = 0, .HTTPTimeout = 10,
                                                         .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.Api.SetBasicAuth(token, secret);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error_msg", "error_code"); });
    // A failure may come with status 200, marked is_fatal or not is_ok.
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      if (!j.is_object()) return std::string();
      bool failed = (j.contains("is_fatal") && j["is_fatal"] == true) || (j.contains("is_ok") && j["is_ok"] == false);
      if (!failed) return std::string();
      return NoSuccess(j, "error_msg");
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<sakuraProvider>(b.BaseURL("sakuracloud", kSakuraAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
