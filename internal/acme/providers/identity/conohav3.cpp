// ConoHa (v3 cloud) DNS API with a token from its Identity v3 (API user
// id, password, project), at the region's endpoints. Follows
// doc.conoha.jp/api-vps3/ ("identity-post_tokens-v3",
// "dnsaas-get_domains_list-v3", "dnsaas-get_records_list-v3",
// "dnsaas-create_record-v3", "dnsaas-delete_record-v3"): domains and
// records keyed by "uuid".

#include "acme/providers/builtin_internal.h"
#include "acme/providers/conoha.h"

namespace quorvane::acme::providers {

DNSProviderFactory ConoHaV3Factory(const BuiltinOptions& options) {
  return MakeFactory("conohav3", options, [](const Build& b) {
    return MakeConoHa(b, {.Code = "conohav3", .Prefix = "CONOHAV3", .Version = KeystoneVersion::V3,
                          .UserVar = "_API_USER_ID", .Region = "c3j1", .IDKey = "uuid"});
  });
}

}  // namespace quorvane::acme::providers
