// Rackspace Cloud DNS v1.0, signed in at Cloud Identity v2.0 with the
// user's API key; the DNS address (with the account's tenant) comes from
// the token's catalogue. Changes answer with jobs, polled to their end.
// Follows docs.rackspace.com/docs/cloud-dns/v1/ ("Authenticate to the
// Rackspace Cloud", "Synchronous and asynchronous responses", "Paginated
// collections", domains "Search domains", records "List", "Add", "Delete")
// and the Cloud Identity v2.0 token operations ("Authenticate as user with
// password or API key").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kRackspaceIdentity = "https://identity.api.rackspacecloud.com/v2.0";
// Cloud DNS refuses shorter TTLs.
constexpr int kRackspaceMinTTL = 300;

// Cloud DNS and Identity faults: {"<fault>": {"code", "message", "details"}}
// or the same members at the top.
std::string RackspaceErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object()) return "";
  const nlohmann::json* fault = &j;
  if (StringAt(j, "message").empty()) {
    for (const auto& [key, value] : j.items()) {
      if (value.is_object() && !StringAt(value, "message").empty()) {
        fault = &value;
        break;
      }
    }
  }
  std::string msg = StringAt(*fault, "message");
  std::string details = StringAt(*fault, "details");
  return details.empty() ? msg : msg + ": " + details;
}

class rackspaceProvider final : public DNSProvider {
 public:
  rackspaceProvider(KeystoneCredential cred, RESTSettings settings, const base::Clock& clock)
      : cred_(std::move(cred)), ttl_(settings.TTL), timing_(settings.Timing), api_(std::move(settings.Api)),
        clock_(clock),
        keeper_(
            api_, clock, [this](const base::Context& ctx) { return KeystoneToken(ctx, api_, cred_); }, SetAuthToken) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return keeper_.Run(ctx, [&](const API& api, const IdentityToken& token) -> Result<void> {
      QV_ASSIGN_OR_RETURN(std::string dns, CatalogURL(api, token, "rax:dns", "", "public", cred_.URL));
      QV_ASSIGN_OR_RETURN(ZoneRef zone, FindDomain(ctx, api, dns, ch.FQDN));
      nlohmann::json body = {
          {"records", {{{"name", Dotless(ch.FQDN)}, {"type", "TXT"}, {"data", ch.Value}, {"ttl", ttl_}}}}};
      QV_ASSIGN_OR_RETURN(auto job, api.JSON(ctx, "create record",
                                             JSONRequest("POST", dns + "/domains/" + URLEscape(zone.ID) + "/records",
                                                         body)));
      return Wait(ctx, api, dns, job, "create record");
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return keeper_.Run(ctx, [&](const API& api, const IdentityToken& token) -> Result<void> {
      QV_ASSIGN_OR_RETURN(std::string dns, CatalogURL(api, token, "rax:dns", "", "public", cred_.URL));
      QV_ASSIGN_OR_RETURN(ZoneRef zone, FindDomain(ctx, api, dns, ch.FQDN));
      const std::string records = dns + "/domains/" + URLEscape(zone.ID) + "/records";
      const std::string name = Dotless(ch.FQDN);
      QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api, "list records",
                                                records + "?type=TXT&name=" + URLEscape(name),
                                                [&](const base::Context& c, const std::string& url) -> Result<Page> {
                                                  QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, "list records", Get(url)));
                                                  QV_ASSIGN_OR_RETURN(auto got,
                                                                      ArrayAt(api, "list records", j, "records", "records"));
                                                  return Page{.Items = std::move(got), .Next = NextOf(j, dns)};
                                                }));
      QV_ASSIGN_OR_RETURN(auto listed, ReadRecords(api, "list records", items, {.Value = "data"}));
      for (const auto& id : TXTRecordIDs(listed, ch.Value, [&](const std::string& n) { return Dotless(n) == name; })) {
        httpc::Request req;
        req.Method = "DELETE";
        req.URL = records + "/" + URLEscape(id);
        QV_ASSIGN_OR_RETURN(auto res, api.Send(ctx, "delete record", std::move(req)));
        if (res.Status == 404) continue;  // gone already
        if (res.Status < 200 || res.Status > 299) return api.StatusError("delete record", res);
        QV_ASSIGN_OR_RETURN(auto job, ParseJSON(api.Provider(), "delete record", res.Body));
        QV_RETURN_IF_ERROR(Wait(ctx, api, dns, job, "delete record"));
      }
      return Ok();
    });
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  // A next page named by the collection's links, within the DNS API.
  static std::optional<std::string> NextOf(const nlohmann::json& j, const std::string& dns) {
    if (!j.contains("links") || !j["links"].is_array()) return std::nullopt;
    for (const auto& l : j["links"]) {
      if (StringAt(l, "rel") == "next" && StringAt(l, "href").starts_with(dns + "/")) return StringAt(l, "href");
    }
    return std::nullopt;
  }

  static Result<ZoneRef> FindDomain(const base::Context& ctx, const API& api, const std::string& dns,
                                    std::string_view fqdn) {
    return SearchZone(ctx, api, fqdn, [&](const std::string& c) { return dns + "/domains?name=" + URLEscape(c); },
                      "domains");
  }

  // Follows the job an asynchronous call answered with, at its status
  // under the DNS API (not wherever its callback address points).
  Result<void> Wait(const base::Context& ctx, const API& api, const std::string& dns, const nlohmann::json& job,
                    std::string_view step) {
    std::string id = StringAt(job, "jobId");
    if (id.empty()) return api.Fail(step, "the answer names no job: " + Shown(job));
    const std::string url = dns + "/status/" + URLEscape(id) + "?showDetails=true";
    return PollJob(ctx, api, clock_, step, timing_.Interval, timing_.Timeout,
                   [&](const base::Context& c) -> Result<JobStatus> {
                     QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url)));
                     std::string status = StringAt(j, "status");
                     JobStatus s;
                     s.Done = status == "COMPLETED";
                     s.Failed = status == "ERROR";
                     if (s.Failed && j.contains("error")) {
                       s.Message = StringAt(j["error"], "message");
                       std::string details = StringAt(j["error"], "details");
                       if (!details.empty()) s.Message += ": " + details;
                     }
                     if (!s.Done && !s.Failed && status != "RUNNING" && status != "INITIALIZED") {
                       return api.Fail(step, "the job's status is unknown: " + Shown(j));
                     }
                     return s;
                   });
  }

  KeystoneCredential cred_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
  const base::Clock& clock_;
  TokenKeeper keeper_;
};

}  // namespace

DNSProviderFactory RackspaceFactory(const BuiltinOptions& options) {
  return MakeFactory("rackspace", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    KeystoneCredential cred;
    cred.Version = KeystoneVersion::V2;
    QV_ASSIGN_OR_RETURN(cred.UserName, b.V.Require("RACKSPACE_USER"));
    QV_ASSIGN_OR_RETURN(cred.APIKey, b.V.Require("RACKSPACE_API_KEY"));
    cred.URL = WithoutTrailingSlash(b.BaseURL("rackspace", kRackspaceIdentity));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "rackspace", "RACKSPACE",
                                                        {.TTL = 300, .MinTTL = kRackspaceMinTTL, .PollingInterval = 3}));
    settings.Api.SetErrorText(RackspaceErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<rackspaceProvider>(std::move(cred), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
