// Epik's user API v2. Follows docs-userapi.epik.com/v2/ ("Authentication":
// the SIGNATURE query parameter on every call; "DNS Host Records": GET,
// POST with create_host_records_payload, and DELETE with ID, under
// /v2/domains/{domain}/records; answers carry "code" 1000 on success,
// errors an "errors" list). The API takes its signature only in the query
// string, so the signature is one of the API's secrets: errors name such
// URLs by scheme and host only and never show it.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kEpikAPI = "https://usersapiv2.epik.com/v2";

std::string EpikFailure(const nlohmann::json& j) {
  if (!j.is_object()) return "";
  if (j.contains("errors") && j["errors"].is_array() && !j["errors"].empty() && j["errors"][0].is_object()) {
    return MessageAndCode(j["errors"][0].dump(), "description", "");
  }
  return "";
}

class epikProvider final : public RESTProvider {
 public:
  epikProvider(std::string base, RESTSettings settings, std::string signature)
      : RESTProvider(std::move(base), std::move(settings)), signature_(std::move(signature)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string host = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, host, ch.Value));
    if (!ours.empty()) return Ok();
    nlohmann::json body = {{"create_host_records_payload",
                            {{"HOST", host}, {"TYPE", "TXT"}, {"DATA", ch.Value}, {"AUX", 0}, {"TTL", ttl_}}}};
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "create record", JSONRequest("POST", RecordsURL(zone), body)));
    return Succeeded("create record", j);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, RelativeName(Dotless(ch.FQDN), zone), ch.Value));
    for (const auto& id : ours) {
      httpc::Request req;
      req.Method = "DELETE";
      req.URL = RecordsURL(zone) + "&ID=" + URLEscape(id);
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "delete record", std::move(req)));
      QV_RETURN_IF_ERROR(Succeeded("delete record", j));
    }
    return Ok();
  }

 private:
  std::string RecordsURL(const std::string& zone) const {
    return base_ + "/domains/" + URLEscape(zone) + "/records?SIGNATURE=" + URLEscape(signature_);
  }

  Result<void> Succeeded(std::string_view step, const nlohmann::json& j) const {
    if (IntAt(j, "code", 0) != 1000) return api_.Fail(step, "the answer reports no success: " + Shown(j));
    return Ok();
  }

  // The records of zone, or nullopt when the account does not hold it.
  Result<std::optional<std::vector<nlohmann::json>>> List(const base::Context& ctx, std::string_view step,
                                                          const std::string& zone) const {
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, step, Get(RecordsURL(zone))));
    if (res.Status == 404) return std::optional<std::vector<nlohmann::json>>();
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("epik", step, res.Body));
    if (std::string why = api_.FailureIn(j); !why.empty()) return api_.Fail(step, "the provider reports an error: " + why);
    QV_RETURN_IF_ERROR(Succeeded(step, j));
    if (!j.contains("data") || !j["data"].is_object()) return api_.Fail(step, "the answer holds no data: " + Shown(j));
    QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, step, j["data"], "records", "records"));
    return std::optional(std::move(records));
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto records, List(c, "find zone", z));
      return records.has_value();
    });
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const std::string& host,
                                        const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto items, List(ctx, "list records", zone));
    if (!items) return api_.Fail("list records", "the account no longer holds " + zone);
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", *items, {.Value = "data"}));
    return TXTRecordIDs(records, value, [&](const std::string& n) { return n == host || (host.empty() && n == "@"); });
  }

  std::string signature_;
};

}  // namespace

DNSProviderFactory EpikFactory(const BuiltinOptions& options) {
  return MakeFactory("epik", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string signature, b.V.Require("EPIK_SIGNATURE"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "epik", "EPIK", {.TTL = 3600}));
    // Its name does not mark the signature as secret, so it is named here.
    std::vector<std::string> secrets = b.Secrets;
    secrets.push_back(signature);
    settings.Api.SetSecrets(std::move(secrets));
    settings.Api.SetAnswerCheck(EpikFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      return EpikFailure(ParseBounded(res.Body));
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<epikProvider>(b.BaseURL("epik", kEpikAPI), std::move(settings), signature));
  });
}

}  // namespace quorvane::acme::providers
