// RcodeZero Anycast DNS (API v1): the zone's RRsets, read page by page and
// patched per set with a change type ("update" replaces the set, "delete"
// removes it). The reference at my.rcodezero.at/api-doc was out of reach
// when this was written; the shapes are those of its v1 API: bearer token,
// "rrsets" paged with page and page_size up to "last_page", answers
// {"status": "ok"|"failed", "message"}.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kRcodeZeroAPI = "https://my.rcodezero.at/api/v1";

class rcodezeroProvider final : public RecordSetProvider {
 public:
  using RecordSetProvider::RecordSetProvider;

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return ZoneURL(z); },
                                              [](const nlohmann::json& j, const std::string& z) { return Dotless(StringAt(j, "domain")) == z; }));
    const std::string name = Dotless(ch.FQDN) + ".";
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto sets, ListNumberedPages(
                                             c, api_, "read record set",
                                             [&](int page) { return ZoneURL(zone) + "/rrsets?page_size=100&page=" + std::to_string(page); },
                                             "data", "record sets",
                                             [](const nlohmann::json& j, int page) { return page < IntAt(j, "last_page", 1); }));
          return TXTSetOfRRSets(api_, "read record set", sets, name, ttl_);
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          nlohmann::json records = nlohmann::json::array();
          for (const auto& v : next.Values) records.push_back({{"content", Quoted(v)}, {"disabled", false}});
          nlohmann::json set = {{"name", name}, {"type", "TXT"}, {"ttl", std::max(ttl_, next.TTL)},
                                {"changetype", next.Values.empty() ? "delete" : "update"}, {"records", records}};
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "write record set",
                                                JSONRequest("PATCH", ZoneURL(zone) + "/rrsets", nlohmann::json::array({set}))));
          if (StringAt(j, "status") != "ok") return api_.Fail("write record set", "the change was refused: " + Shown(j));
          return WriteOutcome::Written;
        },
    };
  }

  std::string ZoneURL(const std::string& zone) const { return base_ + "/zones/" + URLEscape(zone); }
};

}  // namespace

DNSProviderFactory RcodeZeroFactory(const BuiltinOptions& options) {
  return MakeFactory("rcodezero", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("RCODEZERO_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "rcodezero", "RCODEZERO",
                                                        {.TTL = 120, .PropagationTimeout = 240, .PollingInterval = 10}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<rcodezeroProvider>(b.BaseURL("rcodezero", kRcodeZeroAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
