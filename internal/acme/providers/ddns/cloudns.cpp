// ClouDNS through its HTTP API (https://www.cloudns.net/wiki/article/42/,
// TTLs: https://www.cloudns.net/wiki/article/188/): JSON answers whose
// "status" says Success or Failed. The API takes its parameters by POST
// too, so the password travels in the body rather than the address.

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kClouDNSAPI = "https://api.cloudns.net";
// The only TTLs the service accepts.
constexpr std::array<int, 13> kClouDNSTTLs = {60,     300,    900,    1800,   3600,    21600,  43200,
                                              86400,  172800, 259200, 604800, 1209600, 2419200};

int ClouDNSTTL(int ttl) {
  for (int allowed : kClouDNSTTLs) {
    if (ttl <= allowed) return allowed;
  }
  return kClouDNSTTLs.back();
}

bool ClouDNSFailed(const nlohmann::json& j) { return j.is_object() && StringAt(j, "status") == "Failed"; }

class cloudnsProvider final : public RESTProvider {
 public:
  cloudnsProvider(std::string base, FormFields auth, RESTSettings settings)
      : RESTProvider(std::move(base), std::move(settings)),
        auth_(std::move(auth)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string host = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto existing, Records(ctx, zone, host));
    for (const auto& [id, value] : existing) {
      if (value == ch.Value) return Ok();
    }
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "/dns/add-record.json",
                            {{"domain-name", zone}, {"record-type", "TXT"}, {"host", host}, {"record", ch.Value},
                             {"ttl", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto existing, Records(ctx, zone, RelativeName(Dotless(ch.FQDN), zone)));
    for (const auto& [id, value] : existing) {
      if (value != ch.Value) continue;
      QV_RETURN_IF_ERROR(
          Call(ctx, "delete record", "/dns/delete-record.json", {{"domain-name", zone}, {"record-id", id}}));
    }
    return Ok();
  }

 private:
  Result<nlohmann::json> Send(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    fields.insert(fields.begin(), auth_.begin(), auth_.end());
    return SendForJSON(ctx, api_, step, FormRequest(base_ + std::string(path), fields));
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    QV_ASSIGN_OR_RETURN(auto j, Send(ctx, step, path, std::move(fields)));
    if (ClouDNSFailed(j)) return api_.Fail(step, "refused: " + BodySnippet(StringAt(j, "statusDescription")));
    if (StringAt(j, "status") != "Success") return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
    return j;
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto j, Send(ctx, "find zone", "/dns/get-zone-info.json", {{"domain-name", candidate}}));
      if (ClouDNSFailed(j)) {
        std::string why = StringAt(j, "statusDescription");
        // A wrong login fails every candidate the same way: say so at once.
        if (why.find("authentication") != std::string::npos) return api_.Fail("find zone", "refused: " + BodySnippet(why));
        continue;
      }
      if (Dotless(StringAt(j, "name")) == candidate) return candidate;
      return api_.Fail("find zone", "unexpected answer: " + BodySnippet(j.dump()));
    }
    return api_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
  }

  // The TXT records at host: id and value.
  Result<std::vector<std::pair<std::string, std::string>>> Records(const base::Context& ctx, const std::string& zone,
                                                                  const std::string& host) {
    QV_ASSIGN_OR_RETURN(auto j, Send(ctx, "list records", "/dns/records.json",
                                     {{"domain-name", zone}, {"host", host}, {"type", "TXT"}}));
    if (ClouDNSFailed(j)) return api_.Fail("list records", "refused: " + BodySnippet(StringAt(j, "statusDescription")));
    std::vector<std::pair<std::string, std::string>> out;
    // An empty listing is an empty array; otherwise records keyed by their ID.
    if (j.is_array() && j.empty()) return out;
    if (!j.is_object()) return api_.Fail("list records", "unexpected answer: " + BodySnippet(j.dump()));
    for (const auto& [key, r] : j.items()) {
      if (!r.is_object()) return api_.Fail("list records", "unexpected answer: " + BodySnippet(j.dump()));
      if (StringAt(r, "type") != "TXT" || Dotless(StringAt(r, "host")) != host) continue;
      std::string id = StringAt(r, "id");
      out.emplace_back(id.empty() ? key : id, StringAt(r, "record"));
    }
    return out;
  }

  FormFields auth_;
};

}  // namespace

DNSProviderFactory ClouDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("cloudns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    FormFields auth;
    if (auto id = b.V.Get("CLOUDNS_AUTH_ID")) {
      auth.emplace_back("auth-id", *id);
    } else if (auto sub = b.V.Get("CLOUDNS_SUB_AUTH_ID")) {
      auth.emplace_back("sub-auth-id", *sub);
    } else {
      return MissingVariables({"CLOUDNS_AUTH_ID", "CLOUDNS_SUB_AUTH_ID"});
    }
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("CLOUDNS_AUTH_PASSWORD"));
    auth.emplace_back("auth-password", password);
    QV_ASSIGN_OR_RETURN(auto settings,
                        ReadRESTSettings(b, "cloudns", "CLOUDNS", {.TTL = 60, .PropagationTimeout = 180, .PollingInterval = 10}));
    settings.TTL = ClouDNSTTL(settings.TTL);
    settings.Api.SetErrorText(
        [](const httpc::Response& res) { return MessageAndCode(res.Body, "statusDescription", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<cloudnsProvider>(b.BaseURL("cloudns", kClouDNSAPI), std::move(auth), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
