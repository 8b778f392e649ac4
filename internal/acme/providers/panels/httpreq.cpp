// An operator's HTTP endpoint that creates and removes the records.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

class httpreqProvider final : public DNSProvider {
 public:
  httpreqProvider(std::string endpoint, bool raw, PropagationTiming timing, API api)
      : endpoint_(std::move(endpoint)), raw_(raw), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Call(ctx, "present", ch); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Call(ctx, "cleanup", ch); }
  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<void> Call(const base::Context& ctx, const std::string& action, const DNSChallenge& ch) const {
    nlohmann::json body;
    if (raw_) {
      body = {{"domain", ch.Domain}, {"token", ch.Token}, {"keyAuth", ch.KeyAuth}};
    } else {
      body = {{"fqdn", Dotless(ch.FQDN) + "."}, {"value", ch.Value}};
    }
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, action, JSONRequest("POST", endpoint_ + "/" + action, body)));
    return Ok();
  }

  std::string endpoint_;
  bool raw_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory HTTPReqFactory(const BuiltinOptions& options) {
  return MakeFactory("httpreq", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string endpoint, b.V.Require("HTTPREQ_ENDPOINT"));
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
      return Error("HTTPREQ_ENDPOINT: not an http or https address: " + base::Quote(endpoint));
    }
    while (endpoint.ends_with('/')) endpoint.pop_back();
    std::string mode = b.V.Or("HTTPREQ_MODE", "");
    if (!mode.empty() && mode != "RAW") return Error("HTTPREQ_MODE: must be RAW or empty, not " + base::Quote(mode));
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("HTTPREQ_HTTP_TIMEOUT", 30));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "HTTPREQ", 60, 2));
    API api("httpreq", timeout);
    api.SetSecrets(b.Secrets);
    auto user = b.V.Get("HTTPREQ_USERNAME");
    auto pass = b.V.Get("HTTPREQ_PASSWORD");
    if (user && !pass) return MissingVariables({"HTTPREQ_PASSWORD"});
    if (pass && !user) return MissingVariables({"HTTPREQ_USERNAME"});
    if (user) api.SetBasicAuth(*user, *pass);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<httpreqProvider>(std::move(endpoint), mode == "RAW", timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
