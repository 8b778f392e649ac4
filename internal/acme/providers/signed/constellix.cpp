// Constellix DNS REST API v1: domains found by exact-name search, the TXT
// record of a name (all its values in one "roundRobin" list) searched,
// created, updated and deleted. Every request carries x-cns-security-token
// of the API key, the base64 HMAC-SHA1 of the epoch milliseconds under the
// secret key, and those milliseconds. Follows the provider's own pages:
// "Constellix DNS API" (api-docs.constellix.com, the Postman collection:
// "Authentication and Security Headers"), the support articles "API Calls
// through Postman: Search for Domains" (/v1/domains/search?exact=) and
// "... Search for Records" (/v1/domains/<id>/records/<type>/search?exact=),
// the TXT record's fields (name, ttl, roundRobin value and disableFlag, the
// value in quotes) as the constellix_txt_record page of Constellix's own
// Terraform documentation gives them, and its Go client for the token and
// the {"errors": [...]} bodies. None of them states the token's time window
// or the words of a refusal, so a refused request whose answer is dated far
// from our clock counts as a refusal of the request time.

#include <memory>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kConstellixAPI = "https://api.dns.constellix.com/v1";

// The messages of an {"errors": [...]} body, joined.
std::string ConstellixErrors(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("errors")) return "";
  const auto& e = j["errors"];
  if (e.is_string()) return e.get<std::string>();
  std::string out;
  if (e.is_array()) {
    for (const auto& m : e) {
      if (!m.is_string()) continue;
      if (!out.empty()) out += "; ";
      out += m.get<std::string>();
    }
  }
  return out.empty() ? "unnamed error" : out;
}

class constellixProvider final : public RecordSetProvider {
 public:
  constellixProvider(std::string base, RESTSettings settings) : RecordSetProvider(std::move(base), std::move(settings)) {}

 private:
  Result<RecordSetIO> SetAt(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    const std::string records = base_ + "/domains/" + URLEscape(zone.ID) + "/records/txt";
    // The id of the record the read found, for the write.
    auto id = std::make_shared<std::string>();
    RecordSetIO io;
    io.Read = [=, this](const base::Context& c) -> Result<RecordSet> {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "read record set", Get(records + "/search?exact=" + URLEscape(rel))));
      RecordSet set;
      id->clear();
      // Nothing at the name is a 404 or an empty list.
      if (res.Status == 404) return set;
      QV_ASSIGN_OR_RETURN(auto j, Answer("read record set", res));
      if (!j.is_array()) return api_.Fail("read record set", "the answer lists no records: " + Shown(j));
      for (const auto& r : j) {
        if (StringAt(r, "name") != rel) continue;
        if (set.Exists) return api_.Fail("read record set", "the TXT record at " + rel + " is listed twice");
        *id = IDOf(r);
        if (id->empty()) return api_.Fail("read record set", "the TXT record at " + rel + " has no id");
        if (!r.contains("roundRobin") || !r["roundRobin"].is_array()) {
          return api_.Fail("read record set", "the TXT record at " + rel + " has no values");
        }
        set.Exists = true;
        set.TTL = static_cast<int>(IntAt(r, "ttl", ttl_));
        for (const auto& v : r["roundRobin"]) {
          if (!v.is_object() || !v.contains("value") || !v["value"].is_string()) {
            return api_.Fail("read record set", "a value of the TXT record at " + rel + " is no text");
          }
          set.Values.push_back(Unquoted(v["value"].get<std::string>()));
        }
      }
      return set;
    };
    io.Write = [=, this](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
      if (next.Exists && next.Values.empty()) {
        httpc::Request req;
        req.Method = "DELETE";
        req.URL = records + "/" + URLEscape(*id);
        QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "write record set", std::move(req)));
        // Gone already is what we wanted.
        if (res.Status == 404) return WriteOutcome::Written;
        QV_RETURN_IF_ERROR(Answer("write record set", res));
        return WriteOutcome::Written;
      }
      nlohmann::json values = nlohmann::json::array();
      for (const auto& v : next.Values) values.push_back({{"value", Quoted(v)}, {"disableFlag", false}});
      nlohmann::json body = {{"name", rel}, {"ttl", next.Exists ? next.TTL : ttl_},
                             {"roundRobin", values}};
      httpc::Request req = next.Exists ? JSONRequest("PUT", records + "/" + URLEscape(*id), body)
                                       : JSONRequest("POST", records, body);
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "write record set", std::move(req)));
      QV_RETURN_IF_ERROR(Answer("write record set", res));
      return WriteOutcome::Written;
    };
    return io;
  }

  // The JSON of a 2xx answer; others, and a 2xx carrying errors, fail.
  Result<nlohmann::json> Answer(std::string_view step, const httpc::Response& res) const {
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api_.Provider(), step, res.Body));
    if (std::string why = ConstellixErrors(j); !why.empty()) {
      return api_.Fail(step, "the provider reports an error: " + BodySnippet(why));
    }
    return j;
  }

  // The domain of fqdn by exact-name searches, longest candidate first.
  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "find zone",
                                              Get(base_ + "/domains/search?exact=" + URLEscape(candidate))));
      if (res.Status == 404) continue;
      QV_ASSIGN_OR_RETURN(auto j, Answer("find zone", res));
      if (!j.is_array()) return api_.Fail("find zone", "the answer lists no domains: " + Shown(j));
      for (const auto& d : j) {
        if (Dotless(StringAt(d, "name")) != candidate) continue;
        if (IDOf(d).empty()) return api_.Fail("find zone", "the domain " + candidate + " has no id");
        return ZoneRef{candidate, IDOf(d)};
      }
    }
    return api_.Fail("find zone", "no domain of this account holds " + Dotless(fqdn));
  }
};

}  // namespace

DNSProviderFactory ConstellixFactory(const BuiltinOptions& options) {
  return MakeFactory("constellix", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("CONSTELLIX_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("CONSTELLIX_SECRET_KEY"));
    // The TXT record's ttl may be anything from 0 up.
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "constellix", "CONSTELLIX",
                                                        {.TTL = 60, .MinTTL = 0, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 60, .PollingInterval = 10}));
    const base::Clock& clock = b.Clock;
    settings.Api.SetSigner([key, secret, &clock](httpc::Request& req) {
      req.Header.emplace_back("x-cns-security-token", ConstellixSecurityToken(key, secret, clock.Now()));
    });
    settings.Api.SetErrorText([](const httpc::Response& res) { return ConstellixErrors(ParseBounded(res.Body)); });
    settings.Api.SetTimeRefusal([&clock](const httpc::Response& res) {
      return (res.Status == 401 || res.Status == 403) && DateFarFrom(res, clock.Now(), std::chrono::minutes(5));
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<constellixProvider>(b.BaseURL("constellix", kConstellixAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
