// WEDOS WAPI over JSON. Follows kb.wedos.com "WAPI – základy komunikace,
// autentizace" (a POST with the form field request to
// https://api.wedos.com/wapi/json; auth is sha1 of the login, the sha1 of
// the WAPI password and the current hour in Europe/Prague, CET in winter
// and CEST in summer), "WAPI – WDNS" and its command pages dns-domains-list,
// dns-rows-list, dns-row-add, dns-row-delete and dns-domain-commit (changes
// take effect once the domain is committed), and "WAPI – Response Codes"
// (1xxx success; 2050 authentication failure, 2051 address not allowed).

#include "acme/providers/wedos.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {

int PragueHour(base::Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year y = year_month_day(day).year();
  // Both switches happen at 01:00 UTC on the last Sunday of their month.
  const sys_seconds summer_from = sys_days(y / March / Sunday[last]) + hours(1);
  const sys_seconds summer_until = sys_days(y / October / Sunday[last]) + hours(1);
  const auto at = floor<seconds>(t);
  const bool summer = at >= summer_from && at < summer_until;
  const auto local = at + hours(summer ? 2 : 1);
  return static_cast<int>(duration_cast<hours>(local - floor<days>(local)).count());
}

std::string WedosAuth(std::string_view login, std::string_view password, base::Time t) {
  return Hex(SHA1Digest(fmt::format("{}{}{:02d}", login, Hex(SHA1Digest(password)), PragueHour(t))));
}

namespace {

constexpr std::string_view kWedosAPI = "https://api.wedos.com/wapi/json";

class wedosProvider final : public RESTProvider {
 public:
  wedosProvider(std::string base, RESTSettings settings, std::string user, std::string password,
                const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)),
        clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, rel, ch.Value));
    if (!ours.empty()) return Ok();
    QV_RETURN_IF_ERROR(Command(ctx, "add record", "dns-row-add",
                               {{"domain", zone}, {"name", rel}, {"ttl", ttl_}, {"type", "TXT"}, {"rdata", ch.Value}}));
    return Commit(ctx, zone);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, RelativeName(Dotless(ch.FQDN), zone), ch.Value));
    if (ours.empty()) return Ok();
    for (const auto& id : ours) {
      QV_RETURN_IF_ERROR(Command(ctx, "delete record", "dns-row-delete", {{"domain", zone}, {"row_id", id}}));
    }
    return Commit(ctx, zone);
  }

 private:
  // The answer's data; any code outside 1xxx is a failure with the API's words.
  Result<nlohmann::json> Command(const base::Context& ctx, std::string_view step, std::string_view command,
                                 nlohmann::json data) const {
    nlohmann::json request = {{"user", user_},
                              {"auth", WedosAuth(user_, password_, clock_.Now())},
                              {"command", command},
                              {"data", std::move(data)}};
    httpc::Request req{.Method = "POST", .URL = base_};
    req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.Body = FormBody({{"request", nlohmann::json({{"request", request}}).dump()}});
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, std::move(req)));
    if (!j.is_object() || !j.contains("response") || !j["response"].is_object()) {
      return api_.Fail(step, "the answer is no WAPI response: " + Shown(j));
    }
    const auto& res = j["response"];
    // The examples give the code as a number; a code in text is read too.
    long long code = IntAt(res, "code", -1);
    if (auto text = StringAt(res, "code"); code < 0 && !text.empty()) {
      auto n = ParseBounded(text);
      if (n.is_number_integer()) code = n.get<long long>();
    }
    if (code < 1000 || code > 1999) {
      std::string text = StringAt(res, "result");
      return api_.Fail(step, BodySnippet((text.empty() ? std::string("the request failed") : text) + " (code " +
                                         (code < 0 ? std::string("missing") : std::to_string(code)) + ")"));
    }
    return res.contains("data") ? res["data"] : nlohmann::json::object();
  }

  Result<void> Commit(const base::Context& ctx, const std::string& zone) const {
    QV_RETURN_IF_ERROR(Command(ctx, "commit domain", "dns-domain-commit", {{"name", zone}}));
    return Ok();
  }

  // The objects data lists: under its member key (an array, or one
  // alone, as the XML form repeats the element), or as members of their
  // own, as the JSON template of dns-domains-list shows ("domain1": {...}).
  Result<std::vector<nlohmann::json>> Items(std::string_view step, const nlohmann::json& data, const char* key) const {
    if (data.is_array() && data.empty()) return std::vector<nlohmann::json>{};
    if (!data.is_object()) return api_.Fail(step, "the answer's data is no object");
    std::vector<nlohmann::json> out;
    if (!data.contains(key)) {
      for (const auto& [name, v] : data.items()) {
        if (!v.is_object()) return api_.Fail(step, "the answer's data holds " + BodySnippet(name) + ", which is no object");
        out.push_back(v);
      }
      return out;
    }
    const auto& v = data[key];
    if (v.is_object()) return std::vector<nlohmann::json>{v};
    if (!v.is_array()) return api_.Fail(step, std::string("the answer's ") + key + " is no list");
    return std::vector<nlohmann::json>(v.begin(), v.end());
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto data, Command(ctx, "find zone", "dns-domains-list", nlohmann::json::object()));
    QV_ASSIGN_OR_RETURN(auto domains, Items("find zone", data, "domain"));
    std::vector<std::string> names;
    for (const auto& d : domains) {
      if (StringAt(d, "type") != "secondary") names.push_back(Dotless(StringAt(d, "name")));
    }
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const std::string& rel,
                                        const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto data, Command(ctx, "list records", "dns-rows-list", {{"domain", zone}}));
    QV_ASSIGN_OR_RETURN(auto rows, Items("list records", data, "row"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", rows,
                                                  {.ID = "ID", .Name = "name", .Type = "rdtype", .Value = "rdata", .TTL = ""}));
    return TXTRecordIDs(records, value, [&](const std::string& n) { return Dotless(n) == rel; });
  }

  std::string user_, password_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory WedosFactory(const BuiltinOptions& options) {
  return MakeFactory("wedos", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("WEDOS_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("WEDOS_WAPI_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "wedos", "WEDOS",
                                                        {.TTL = 300, .HTTPTimeout = 30, .PropagationTimeout = 600,
                                                         .PollingInterval = 10}));
    return std::unique_ptr<DNSProvider>(std::make_unique<wedosProvider>(b.BaseURL("wedos", kWedosAPI),
                                                                        std::move(settings), user, password, b.Clock));
  });
}

}  // namespace quorvane::acme::providers
