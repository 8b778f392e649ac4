// Catalogue codes that no longer lead to a working service of their own:
// retired ones refuse construction with the reason and what to choose
// instead; aliases build another integration from their own variables.

#include <algorithm>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

struct retiredCode {
  std::string_view Code, Reason, Instead;
};

constexpr retiredCode kRetired[] = {
    // Google Cloud Domains documentation, deprecations: Google Domains as DNS
    // provider deprecated on 19 October 2023, dynamic DNS ended on 22 January
    // 2024; Squarespace support states that all Google Domains registrations
    // have been migrated to it.
    {"googledomains",
     "the Google Domains DNS service and its ACME DNS API ended with the move of Google Domains to Squarespace "
     "(2023/24)",
     "move the zone to a DNS host with an API, for example gcloud or cloudflare"},
    // CloudXNS announced the end of its service; its API no longer answers.
    {"cloudxns", "the CloudXNS service was shut down", "move the zone to another DNS host of this list"},
    // Oracle's Dyn FAQ: the legacy Dyn enterprise services, Managed DNS among
    // them, ended on 31 May 2020; customers move to Oracle Cloud
    // Infrastructure DNS.
    {"dyn", "Dyn Managed DNS was retired by its owner, Oracle", "choose oraclecloud"},
    // DNSPod's documentation marks its token API as the traditional one and
    // points to Tencent Cloud API 3.0 (docs.dnspod.cn/api/api-version/,
    // cloud.tencent.com/document/product/1427: "DNSPod API upgraded to 3.0").
    {"dnspod", "the old DNSPod id,token API gave way to Tencent Cloud API 3.0", "choose tencentcloud"},
    // iwantmyname help centre: the registrar states it offers no API for DNS
    // records any more.
    {"iwantmyname", "the registrar states it has no DNS record API any more",
     "point the domain's name servers to a DNS host of this list"},
    // Brandit merged into Abion; no public API documentation has been
    // published since.
    {"brandit", "no public API documentation has been published since the brand merged into Abion",
     "move the zone to another DNS host of this list"},
};

DNSProviderFactory RetiredFactory(const retiredCode& r, const BuiltinOptions& options) {
  return MakeFactory(r.Code, options, [r](const Build&) -> Result<std::unique_ptr<DNSProvider>> {
    return Error("the DNS provider " + base::Quote(r.Code) + " can no longer be used: " + std::string(r.Reason) +
                 "; " + std::string(r.Instead));
  });
}

}  // namespace

std::vector<std::string> RetiredCodes() {
  std::vector<std::string> out;
  for (const auto& r : kRetired) out.emplace_back(r.Code);
  out.emplace_back("azure");
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<DNSProviderFactory> RetiredOrAliasFactory(std::string_view code, const BuiltinOptions& options) {
  if (code == "azure") return AzureAliasFactory(options);
  for (const auto& r : kRetired) {
    if (r.Code == code) return RetiredFactory(r, options);
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers
