// netcup's CCP DNS API (JSON): a session per operation; records are
// changed through the zone's record set.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNetcupAPI = "https://ccp.netcup.net/run/webservice/servers/endpoint.php?JSON";

class netcupProvider final : public DNSProvider {
 public:
  netcupProvider(std::string url, std::string customer, std::string key, std::string password,
                 PropagationTiming timing, API api)
      : url_(std::move(url)), customer_(std::move(customer)), key_(std::move(key)), password_(std::move(password)),
        timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return InSession(ctx, [&](const std::string& session) -> Result<void> {
      QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, session, ch.FQDN));
      nlohmann::json rec = {{"hostname", Host(ch.FQDN, domain)}, {"type", "TXT"}, {"destination", ch.Value}};
      QV_RETURN_IF_ERROR(Action(ctx, "updateDnsRecords", session,
                                {{"domainname", domain}, {"dnsrecordset", {{"dnsrecords", {rec}}}}}));
      return Ok();
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return InSession(ctx, [&](const std::string& session) -> Result<void> {
      QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, session, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto data, Action(ctx, "infoDnsRecords", session, {{"domainname", domain}}));
      nlohmann::json gone = nlohmann::json::array();
      std::string host = Host(ch.FQDN, domain);
      if (data.contains("dnsrecords") && data["dnsrecords"].is_array()) {
        for (auto r : data["dnsrecords"]) {
          if (StringAt(r, "hostname") != host || StringAt(r, "type") != "TXT" ||
              Unquoted(StringAt(r, "destination")) != ch.Value) {
            continue;
          }
          r["deleterecord"] = true;
          gone.push_back(r);
        }
      }
      if (gone.empty()) return Ok();
      QV_RETURN_IF_ERROR(Action(ctx, "updateDnsRecords", session,
                                {{"domainname", domain}, {"dnsrecordset", {{"dnsrecords", gone}}}}));
      return Ok();
    });
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  static std::string Host(std::string_view fqdn, const std::string& domain) {
    std::string rel = RelativeName(Dotless(fqdn), domain);
    return rel.empty() ? "@" : rel;
  }

  // The answer's responsedata when status is "success"; the API answers
  // HTTP 200 also for failures.
  Result<nlohmann::json> Action(const base::Context& ctx, const std::string& action, const std::string& session,
                                nlohmann::json param) const {
    param["customernumber"] = customer_;
    param["apikey"] = key_;
    if (!session.empty()) param["apisessionid"] = session;
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, action, JSONRequest("POST", url_, {{"action", action}, {"param", param}})));
    if (StringAt(j, "status") != "success") {
      std::string code = j.contains("statuscode") && j["statuscode"].is_number_integer()
                             ? std::to_string(j["statuscode"].get<int>()) : "?";
      std::string msg = StringAt(j, "shortmessage");
      if (auto l = StringAt(j, "longmessage"); !l.empty()) msg += " " + l;
      return api_.Fail(action, "status " + code + (msg.empty() ? "" : ": " + msg));
    }
    return j.contains("responsedata") ? j["responsedata"] : nlohmann::json::object();
  }

  Result<void> InSession(const base::Context& ctx, const std::function<Result<void>(const std::string&)>& work) const {
    QV_ASSIGN_OR_RETURN(auto login, Action(ctx, "login", "", {{"apipassword", password_}}));
    std::string session = StringAt(login, "apisessionid");
    if (session.empty()) return api_.Fail("login", "the answer holds no session");
    auto result = work(session);
    (void)Action(ctx, "logout", session, nlohmann::json::object());
    return result;
  }

  Result<std::string> FindDomain(const base::Context& ctx, const std::string& session, std::string_view fqdn) const {
    std::optional<Error> last;
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      auto zone = Action(ctx, "infoDnsZone", session, {{"domainname", candidate}});
      if (zone) return candidate;
      last = std::move(zone).error();
    }
    return Wrap("netcup: find domain of " + Dotless(fqdn), last ? *last : Error("no candidate"));
  }

  std::string url_, customer_, key_, password_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory NetcupFactory(const BuiltinOptions& options) {
  return MakeFactory("netcup", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string customer, b.V.Require("NETCUP_CUSTOMER_NUMBER"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NETCUP_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("NETCUP_API_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("NETCUP_HTTP_TIMEOUT", 10));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "NETCUP", 900, 30));
    return std::unique_ptr<DNSProvider>(std::make_unique<netcupProvider>(
        b.BaseURL("netcup", kNetcupAPI), customer, key, password, timing, API("netcup", timeout)));
  });
}

}  // namespace quorvane::acme::providers
