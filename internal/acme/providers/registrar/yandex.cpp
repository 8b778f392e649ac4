// Yandex PDD (the domain-mail API of Yandex.Connect), its DNS part.
// Follows yandex.com/dev/domain/doc/reference/ ("dns-list": GET
// /api2/admin/dns/list?domain=; "dns-add": POST /api2/admin/dns/add with
// domain, type, content, subdomain and ttl as a form; "dns-del": POST
// /api2/admin/dns/del with domain and record_id), each with the PddToken
// header and an answer whose "success" is "ok" or "error" beside an
// "error" code.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kYandexPDD = "https://pddimp.yandex.ru";
// Record TTLs the API takes.
constexpr int kYandexMinTTL = 900;
constexpr int kYandexMaxTTL = 1209600;

// The error code of an answer whose success is not "ok".
std::string YandexFailure(const nlohmann::json& j) {
  if (!j.is_object() || StringAt(j, "success") == "ok") return "";
  std::string code = StringAt(j, "error");
  return code.empty() ? "the answer reports no success: " + Shown(j) : code;
}

// Error codes of a domain this token does not manage.
bool NotOurDomain(std::string_view code) { return code == "bad_domain" || code == "not_allowed"; }

class yandexProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, zone, ch));
    if (!ids.empty()) return Ok();
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_RETURN_IF_ERROR(api_.JSON(ctx, "create record",
                                 FormRequest(base_ + "/api2/admin/dns/add",
                                             {{"domain", zone}, {"type", "TXT"}, {"content", ch.Value},
                                              {"subdomain", rel.empty() ? "@" : rel}, {"ttl", std::to_string(ttl_)}})));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, zone, ch));
    for (const auto& id : ids) {
      QV_RETURN_IF_ERROR(api_.JSON(ctx, "delete record",
                                   FormRequest(base_ + "/api2/admin/dns/del", {{"domain", zone}, {"record_id", id}})));
    }
    return Ok();
  }

 private:
  Result<nlohmann::json> List(const base::Context& ctx, std::string_view step, const std::string& domain) const {
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, step, Get(base_ + "/api2/admin/dns/list?domain=" + URLEscape(domain))));
    return ParseJSON("yandex", step, res.Body);
  }

  // The longest name of fqdn whose records the token may list.
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto j, List(c, "find zone", z));
      std::string failure = YandexFailure(j);
      if (NotOurDomain(failure)) return false;
      if (!failure.empty()) return api_.Fail("find zone", "the provider reports an error: " + BodySnippet(failure));
      return true;
    });
  }

  // The ids of our value's records at our name.
  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const DNSChallenge& ch) const {
    QV_ASSIGN_OR_RETURN(auto j, List(ctx, "list records", zone));
    if (std::string failure = YandexFailure(j); !failure.empty()) {
      return api_.Fail("list records", "the provider reports an error: " + BodySnippet(failure));
    }
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, "list records", j, "records", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "record_id", .Name = "fqdn", .Type = "type", .Value = "content",
                                                   .TTL = "", .Nest = ""}));
    const std::string fqdn = Dotless(ch.FQDN);
    return TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return Dotless(n) == fqdn; });
  }
};

}  // namespace

DNSProviderFactory YandexFactory(const BuiltinOptions& options) {
  return MakeFactory("yandex", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("YANDEX_PDD_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "yandex", "YANDEX",
                                                        {.TTL = 21600, .MinTTL = kYandexMinTTL, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.TTL = std::min(settings.TTL, kYandexMaxTTL);
    settings.Api.SetKeyHeaders({{"PddToken", token}});
    settings.Api.SetAnswerCheck(YandexFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return YandexFailure(ParseBounded(res.Body)); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<yandexProvider>(b.BaseURL("yandex", kYandexPDD), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
