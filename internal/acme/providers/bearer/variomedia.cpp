// Variomedia's customer API (JSON:API): DNS records of a domain, created
// and deleted asynchronously through queue jobs polled to their end.
// Follows api.variomedia.de/docs/ (authentication "Authorization: token",
// versioning by Accept, "Job Queue", "Domains", "DNS-Einträge"). The pages
// name the job states "pending" and "done" only; any other state ends the
// wait as a failure carrying the job's message.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kVariomediaAPI = "https://api.variomedia.de";
constexpr std::string_view kVariomediaType = "application/vnd.api+json";

std::string VariomediaErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("errors") || !j["errors"].is_array() || j["errors"].empty()) return "";
  const auto& e = j["errors"][0];
  std::string title = StringAt(e, "title"), detail = StringAt(e, "detail");
  return detail.empty() ? title : title.empty() ? detail : title + ": " + detail;
}

class variomediaProvider final : public RESTProvider {
 public:
  variomediaProvider(std::string base, RESTSettings settings, const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"data",
                            {{"type", "dns-record"},
                             {"attributes",
                              {{"record_type", "TXT"}, {"name", RelativeName(Dotless(ch.FQDN), zone)}, {"domain", zone},
                               {"data", ch.Value}, {"ttl", ttl_}}}}}};
    QV_ASSIGN_OR_RETURN(auto job, CreateRecord(ctx, api_, Request("POST", base_ + "/dns-records", body.dump())));
    return Wait(ctx, "create record", job);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    const std::string first = base_ + "/dns-records?filter[domain]=" + URLEscape(zone);
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", first,
                                              [&](const base::Context& c, const std::string& url) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "list records", Request("GET", url, "")));
                                                QV_ASSIGN_OR_RETURN(auto data, ArrayAt(api_, "list records", j, "data", "records"));
                                                Page p{.Items = std::move(data), .Next = std::nullopt};
                                                if (j.contains("links")) p.Next = SameAPI(StringAt(j["links"], "next"));
                                                return p;
                                              }));
    QV_ASSIGN_OR_RETURN(auto records,
                        ReadRecords(api_, "list records", items,
                                    {.Name = "name", .Type = "record_type", .Value = "data", .Nest = "attributes"}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "delete record",
                                              Request("DELETE", base_ + "/dns-records/" + URLEscape(id), "")));
      if (res.Status == 404) continue;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("delete record", res);
      QV_ASSIGN_OR_RETURN(auto job, ParseJSON("variomedia", "delete record", res.Body));
      QV_RETURN_IF_ERROR(Wait(ctx, "delete record", job));
    }
    return Ok();
  }

 private:
  httpc::Request Request(std::string method, std::string url, std::string body) const {
    httpc::Request req;
    req.Method = std::move(method);
    req.URL = std::move(url);
    req.Header.emplace_back("Accept", "application/vnd.variomedia.v1+json");
    if (!body.empty()) {
      req.Header.emplace_back("Content-Type", std::string(kVariomediaType));
      req.Body = std::move(body);
    }
    return req;
  }

  // Links are followed only within the API.
  std::optional<std::string> SameAPI(const std::string& url) const {
    if (url.starts_with(base_ + "/")) return url;
    return std::nullopt;
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "find zone", Request("GET", base_ + "/domains/" + URLEscape(z), "")));
      if (res.Status == 404) return false;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("find zone", res);
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("variomedia", "find zone", res.Body));
      if (!j.contains("data") || Dotless(IDOf(j["data"])) != z) {
        return api_.Fail("find zone", "the answer names no domain: " + Shown(j));
      }
      return true;
    });
  }

  // Polls the queue job of an answer until it is done.
  Result<void> Wait(const base::Context& ctx, std::string_view step, const nlohmann::json& answer) const {
    std::string id = answer.contains("data") ? IDOf(answer["data"]) : "";
    if (id.empty() || !answer["data"].is_object() || StringAt(answer["data"], "type") != "queue-job") {
      return api_.Fail(step, "the answer holds no job: " + Shown(answer));
    }
    const std::string url = base_ + "/queue-jobs/" + URLEscape(id);
    return PollJob(ctx, api_, clock_, step, timing_.Interval, timing_.Timeout,
                   [&](const base::Context& c) -> Result<JobStatus> {
                     QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "check job", Request("GET", url, "")));
                     const auto* attrs = j.contains("data") && j["data"].is_object() && j["data"].contains("attributes")
                                             ? &j["data"]["attributes"]
                                             : nullptr;
                     if (!attrs) return api_.Fail("check job", "the answer holds no job: " + Shown(j));
                     std::string status = StringAt(*attrs, "status");
                     if (status == "done") return JobStatus{.Done = true};
                     if (status == "pending") return JobStatus{};
                     return JobStatus{.Failed = true, .Message = StringAt(*attrs, "message")};
                   });
  }

  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory VariomediaFactory(const BuiltinOptions& options) {
  return MakeFactory("variomedia", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("VARIOMEDIA_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "variomedia", "VARIOMEDIA",
                                                        {.TTL = 300, .MinTTL = 300, .Sequence = 60}));
    settings.Api.SetToken("Authorization", "token", token);
    settings.Api.SetErrorText(VariomediaErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<variomediaProvider>(
        b.BaseURL("variomedia", kVariomediaAPI), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
