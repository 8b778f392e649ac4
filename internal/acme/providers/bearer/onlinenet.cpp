// Online.net (Scaleway Dedibox) DNS API v1 (console.online.net/en/api,
// "Domain": zone versions): records are read from the active version and
// patched into it per name and type, our TXT set with REPLACE (all its
// values) or DELETE when it empties; bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kOnlineNetAPI = "https://api.online.net/api/v1";

class onlineNetProvider final : public RecordSetProvider {
 public:
  using RecordSetProvider::RecordSetProvider;

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return ActiveURL(z); },
                                              [](const nlohmann::json& j, const std::string&) { return !IDOf(j, "uuid_ref").empty(); }));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read record set", Get(ActiveURL(zone) + "/zone")));
          if (!j.is_array()) return api_.Fail("read record set", "the answer lists no records: " + Shown(j));
          QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "read record set", j.get<std::vector<nlohmann::json>>(),
                                                        {.Value = "data"}));
          RecordSet set;
          for (const auto& r : records) {
            if (r.Type != "TXT" || !base::EqualFoldASCII(r.Name, rel.empty() ? "@" : rel)) continue;
            set.Exists = true;
            set.Values.push_back(r.Value);
          }
          return set;
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          const std::string name = rel.empty() ? "@" : rel;
          nlohmann::json records = nlohmann::json::array();
          for (const auto& v : next.Values) {
            records.push_back({{"name", name}, {"type", "TXT"}, {"priority", 0}, {"ttl", ttl_}, {"data", Quoted(v)}});
          }
          nlohmann::json patch = {{"name", name}, {"type", "TXT"},
                                  {"changeType", next.Values.empty() ? "DELETE" : "REPLACE"}, {"records", records}};
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set",
                                            JSONRequest("PATCH", ActiveURL(zone), nlohmann::json::array({patch}))));
          return WriteOutcome::Written;
        },
    };
  }

  std::string ActiveURL(const std::string& zone) const { return base_ + "/domain/" + URLEscape(zone) + "/version/active"; }
};

}  // namespace

DNSProviderFactory OnlineNetFactory(const BuiltinOptions& options) {
  return MakeFactory("onlinenet", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("ONLINENET_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "onlinenet", "ONLINENET",
                                                        {.TTL = 120, .PropagationTimeout = 240, .PollingInterval = 15}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error_description", "error"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<onlineNetProvider>(b.BaseURL("onlinenet", kOnlineNetAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
