// Technitium DNS Server's HTTP API: TXT records added to and deleted from
// the closest authoritative zone of a name. Follows the server's published
// API document (APIDOCS.md of TechnitiumSoftware/DnsServer: "Add Record",
// "Get Records", "Delete Record", and its response format with "status"
// ok, error or invalid-token). Every call is a form POST, so the token
// travels in the body, never in a URL.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

std::string TechnitiumFailure(const nlohmann::json& j) {
  std::string status = StringAt(j, "status");
  if (status == "ok") return "";
  std::string msg = StringAt(j, "errorMessage");
  if (status == "invalid-token") return "the token was refused (invalid-token): " + msg;
  if (status.empty()) return "the answer has no status: " + Shown(j);
  return msg.empty() ? status : msg;
}

class technitiumProvider final : public RESTProvider {
 public:
  technitiumProvider(std::string base, RESTSettings settings, std::string token)
      : RESTProvider(std::move(base), std::move(settings)), token_(std::move(token)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_RETURN_IF_ERROR(Call(ctx, "add record", "/api/zones/records/add",
                            {{"domain", Dotless(ch.FQDN)}, {"type", "TXT"}, {"ttl", std::to_string(ttl_)},
                             {"text", ch.Value}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string name = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "list records", "/api/zones/records/get", {{"domain", name}}));
    const nlohmann::json* records = j.contains("response") && j["response"].is_object() &&
                                            j["response"].contains("records") && j["response"]["records"].is_array()
                                        ? &j["response"]["records"]
                                        : nullptr;
    if (!records) return api_.Fail("list records", "the answer lists no records: " + Shown(j));
    bool ours = false;
    for (const auto& r : *records) {
      if (!r.is_object() || StringAt(r, "type") != "TXT" || Dotless(StringAt(r, "name")) != name) continue;
      if (r.contains("rData") && StringAt(r["rData"], "text") == ch.Value) ours = true;
    }
    if (!ours) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "/api/zones/records/delete",
                            {{"domain", name}, {"type", "TXT"}, {"text", ch.Value}}));
    return Ok();
  }

 private:
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) const {
    fields.insert(fields.begin(), {"token", token_});
    return api_.JSON(ctx, step, FormRequest(base_ + std::string(path), fields));
  }

  std::string token_;
};

}  // namespace

DNSProviderFactory TechnitiumFactory(const BuiltinOptions& options) {
  return MakeFactory("technitium", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "technitium", "TECHNITIUM_SERVER_BASE_URL"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("TECHNITIUM_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "technitium", "TECHNITIUM", {.TTL = 120}));
    settings.Api.SetAnswerCheck(TechnitiumFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "errorMessage", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<technitiumProvider>(std::move(base), std::move(settings), std::move(token)));
  });
}

}  // namespace quorvane::acme::providers
