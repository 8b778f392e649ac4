// Duck DNS through its update URL (https://www.duckdns.org/spec.jsp): one
// TXT value per domain, set with txt= and removed with clear=true; the
// service answers OK or KO. The token can only travel in the query, so
// errors name the address by scheme and host alone.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDuckDNSUpdate = "https://www.duckdns.org/update";
constexpr std::string_view kDuckDNSSuffix = ".duckdns.org";

const AnswerWords& DuckDNSWords() {
  static const AnswerWords words{.Success = {{"OK"}}, .Failure = {{"KO"}}};
  return words;
}

// The service takes the subname of a domain; a name below it shares its TXT.
std::string DuckDNSDomain(std::string host) {
  if (!host.ends_with(kDuckDNSSuffix)) return host;
  host.resize(host.size() - kDuckDNSSuffix.size());
  auto dot = host.rfind('.');
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

class duckdnsProvider final : public DNSProvider {
 public:
  duckdnsProvider(std::string url, std::string token, PropagationTiming timing, API api)
      : url_(std::move(url)), token_(std::move(token)), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_RETURN_IF_ERROR(SendUpdate(
        ctx, api_, "set TXT record",
        QueryRequest(url_, {{"domains", DuckDNSDomain(ChallengeHost(ch))}, {"token", token_}, {"txt", ch.Value}}),
        DuckDNSWords()));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_RETURN_IF_ERROR(SendUpdate(ctx, api_, "clear TXT record",
                                  QueryRequest(url_, {{"domains", DuckDNSDomain(ChallengeHost(ch))},
                                                      {"token", token_},
                                                      {"txt", ""},
                                                      {"clear", "true"}}),
                                  DuckDNSWords()));
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  std::string url_, token_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory DuckDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("duckdns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DUCKDNS_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("DUCKDNS_HTTP_TIMEOUT", 30));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DUCKDNS", 60, 2, 60));
    API api("duckdns", timeout);
    api.SetSecrets(b.Secrets);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<duckdnsProvider>(b.BaseURL("duckdns", kDuckDNSUpdate), token, timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
