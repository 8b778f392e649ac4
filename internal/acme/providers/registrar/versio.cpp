// Versio's REST API v1. Follows www.versio.nl/RESTapidoc/ ("Authentication":
// HTTP Basic; "Domains": GET /domains/{domain} with show_dns_records=true
// gives the domain's whole record list, POST /domains/{domain}/update with
// dns_records replaces it; errors as {"error": {"code", "message"}}). The
// list is written whole, so each change reads it, edits our values alone
// and writes it back, then reads it again.

#include <memory>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kVersioAPI = "https://www.versio.nl/api/v1";

std::string VersioFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  return MessageAndCode(j["error"].dump(), "message", "");
}

class versioProvider final : public RecordSetProvider {
 public:
  using RecordSetProvider::RecordSetProvider;

 private:
  std::string DomainURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone); }

  // The domain's whole record list.
  Result<std::vector<nlohmann::json>> Records(const base::Context& ctx, std::string_view step,
                                              const std::string& zone) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, Get(DomainURL(zone) + "?show_dns_records=true")));
    if (!j.contains("domainInfo") || !j["domainInfo"].is_object()) {
      return api_.Fail(step, "the answer holds no domainInfo: " + Shown(j));
    }
    QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, step, j["domainInfo"], "dns_records", "records"));
    for (const auto& r : records) {
      if (!r.is_object() || !r.contains("name") || !r["name"].is_string() || !r.contains("type") || !r["type"].is_string()) {
        return api_.Fail(step, "a record without name or type: " + Shown(r));
      }
    }
    return records;
  }

  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(std::string zone,
                        FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
                          QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "find zone", Get(DomainURL(z))));
                          if (res.Status == 404) return false;
                          if (res.Status < 200 || res.Status > 299) return api_.StatusError("find zone", res);
                          return true;
                        }));
    auto ours = [fqdn](const nlohmann::json& r) {
      return StringAt(r, "type") == "TXT" && Dotless(StringAt(r, "name")) == fqdn;
    };
    // The list as last read: the write keeps all of it but our name's TXT values.
    // Every record the read found: the write sends them all back.
    auto all = std::make_shared<std::vector<nlohmann::json>>();
    return RecordSetIO{
        .Read = [=, this](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(*all, Records(c, "read records", zone));
          RecordSet set{.Exists = false, .Values = {}, .ETag = "", .TTL = ttl_};
          for (const auto& r : *all) {
            if (ours(r)) set.Values.push_back(Unquoted(StringAt(r, "value")));
          }
          set.Exists = !set.Values.empty();
          return set;
        },
        .Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          nlohmann::json out = nlohmann::json::array();
          std::vector<std::string> kept;
          for (const auto& r : *all) {
            if (ours(r)) {
              std::string v = Unquoted(StringAt(r, "value"));
              if (std::find(next.Values.begin(), next.Values.end(), v) == next.Values.end()) continue;
              kept.push_back(v);
            }
            out.push_back(r);
          }
          for (const auto& v : next.Values) {
            if (std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
            out.push_back({{"type", "TXT"}, {"name", fqdn}, {"value", v}, {"prio", 0}, {"ttl", ttl_}});
          }
          QV_RETURN_IF_ERROR(api_.JSON(c, "write records",
                                       JSONRequest("POST", DomainURL(zone) + "/update", {{"dns_records", out}})));
          return WriteOutcome::Written;
        }};
  }
};

}  // namespace

DNSProviderFactory VersioFactory(const BuiltinOptions& options) {
  return MakeFactory("versio", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("VERSIO_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("VERSIO_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "VERSIO_ENDPOINT", "versio", kVersioAPI));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "versio", "VERSIO",
                                                        {.TTL = 300, .PropagationTimeout = 60, .PollingInterval = 5,
                                                         .Sequence = 60}));
    settings.Api.SetBasicAuth(user, password);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      return VersioFailure(ParseBounded(res.Body));
    });
    settings.Api.SetAnswerCheck(VersioFailure);
    return std::unique_ptr<DNSProvider>(std::make_unique<versioProvider>(base, std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
