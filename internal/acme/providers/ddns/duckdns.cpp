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

// The service takes the subname of a domain; a name below it shares its TXT.
std::string DuckDNSDomain(std::string host) {
  if (!host.ends_with(kDuckDNSSuffix)) return host;
  host.resize(host.size() - kDuckDNSSuffix.size());
  auto dot = host.rfind('.');
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

}  // namespace

DNSProviderFactory DuckDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("duckdns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DUCKDNS_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DUCKDNS", 60, 2, 60));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "duckdns", "DUCKDNS", 30));
    std::string url = b.BaseURL("duckdns", kDuckDNSUpdate);
    UpdateService service{
        .Words = {.Success = {{"OK"}}, .Failure = {{"KO"}}},
        .Request = [url, token](const DNSChallenge& ch, UpdateKind kind) -> Result<httpc::Request> {
          FormFields f = {{"domains", DuckDNSDomain(ChallengeHost(ch))}, {"token", token}};
          if (kind == UpdateKind::Set) {
            f.emplace_back("txt", ch.Value);
          } else {
            f.insert(f.end(), {{"txt", ""}, {"clear", "true"}});
          }
          return QueryRequest(url, f);
        },
    };
    return NewUpdateProvider(std::move(service), timing, std::move(api));
  });
}

}  // namespace quorvane::acme::providers
