// Gandi LiveDNS (API v5): the TXT record set at a name is read and written
// whole. Follows api.gandi.net/docs/livedns/ ("domains/{fqdn}",
// "domains/{fqdn}/records/{rrset_name}/{rrset_type}": GET, PUT, DELETE) and
// api.gandi.net/docs/authentication/ (personal access tokens as Bearer,
// the older API keys as Apikey).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kGandiLiveDNS = "https://api.gandi.net/v5/livedns";

class gandiV5Provider final : public RecordSetProvider {
 public:
  using RecordSetProvider::RecordSetProvider;

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return base_ + "/domains/" + URLEscape(z); },
                                              [](const nlohmann::json& j, const std::string& z) { return Dotless(StringAt(j, "fqdn")) == z; }));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    const std::string url =
        base_ + "/domains/" + URLEscape(zone) + "/records/" + URLEscape(rel.empty() ? "@" : rel) + "/TXT";
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "read record set", Get(url)));
          if (res.Status == 404) return RecordSet{};
          if (res.Status < 200 || res.Status > 299) return api_.StatusError("read record set", res);
          QV_ASSIGN_OR_RETURN(auto j, ParseJSON("gandiv5", "read record set", res.Body));
          return TXTSetOfValues(api_, "read record set", j, "rrset_values", "rrset_ttl", ttl_);
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          if (next.Values.empty()) {
            QV_RETURN_IF_ERROR(DeleteRecordByID(c, api_, url));
            return WriteOutcome::Written;
          }
          nlohmann::json values = nlohmann::json::array();
          for (const auto& v : next.Values) values.push_back(Quoted(v));
          nlohmann::json body = {{"rrset_ttl", std::max(ttl_, next.TTL)}, {"rrset_values", values}};
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest("PUT", url, body)));
          return WriteOutcome::Written;
        },
    };
  }
};

}  // namespace

DNSProviderFactory GandiV5Factory(const BuiltinOptions& options) {
  return MakeFactory("gandiv5", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    auto pat = b.V.Get("GANDIV5_PERSONAL_ACCESS_TOKEN");
    QV_ASSIGN_OR_RETURN(std::string token, b.V.RequireAny({"GANDIV5_PERSONAL_ACCESS_TOKEN", "GANDIV5_API_KEY"}));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "gandiv5", "GANDIV5",
                                                        {.TTL = 300, .MinTTL = 300, .HTTPTimeout = 10,
                                                         .PropagationTimeout = 1200, .PollingInterval = 20}));
    if (pat) {
      settings.Api.SetBearer(token);
    } else {
      settings.Api.SetToken("Authorization", "Apikey", token);
    }
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "cause"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<gandiV5Provider>(b.BaseURL("gandiv5", kGandiLiveDNS), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
