// Netnod Primary DNS (primarydnsapi.netnod.se, in the PowerDNS style):
// the zone, named with its trailing dot, holds its RRsets; our TXT set is
// written whole with a REPLACE change, or a DELETE when it empties;
// bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNetnodAPI = "https://primarydnsapi.netnod.se/api/v1";

class netnodProvider final : public RecordSetProvider {
 public:
  using RecordSetProvider::RecordSetProvider;

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return ZoneURL(z); },
                                              [](const nlohmann::json& j, const std::string& z) {
                                                return Dotless(StringAt(j, "name")) == z;
                                              }));
    const std::string name = Dotless(ch.FQDN) + ".";
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read record set", Get(ZoneURL(zone))));
          QV_ASSIGN_OR_RETURN(auto sets, ArrayAt(api_, "read record set", j, "rrsets", "record sets"));
          return TXTSetOfRRSets(api_, "read record set", sets, name, ttl_);
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          nlohmann::json records = nlohmann::json::array();
          for (const auto& v : next.Values) records.push_back({{"content", Quoted(v)}, {"disabled", false}});
          nlohmann::json set = {{"name", name}, {"type", "TXT"}, {"changetype", next.Values.empty() ? "DELETE" : "REPLACE"}};
          if (!next.Values.empty()) {
            set["ttl"] = std::max(ttl_, next.TTL);
            set["records"] = records;
          }
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set",
                                            JSONRequest("PATCH", ZoneURL(zone), {{"rrsets", nlohmann::json::array({set})}})));
          return WriteOutcome::Written;
        },
    };
  }

  std::string ZoneURL(const std::string& zone) const { return base_ + "/zones/" + URLEscape(zone + "."); }
};

}  // namespace

DNSProviderFactory NetnodFactory(const BuiltinOptions& options) {
  return MakeFactory("netnod", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("NETNOD_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "netnod", "NETNOD", {.TTL = 120}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", ""); });
    return std::unique_ptr<DNSProvider>(std::make_unique<netnodProvider>(b.BaseURL("netnod", kNetnodAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
