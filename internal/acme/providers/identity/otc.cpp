// Open Telekom Cloud DNS: record sets in the Designate v2 shape, public or
// private zones, signed in at its IAM (Keystone v3) by password with the
// user's domain and a project. Follows the OTC "Domain Name Service API
// Reference" (docs.otc.t-systems.com/domain-name-service/api-ref/:
// "Querying Zones", "Creating a Record Set", "Modifying a Record Set",
// "Deleting a Record Set") and the IAM API reference ("Obtaining a User
// Token"); the DNS address comes from the token's catalogue.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"

namespace quorvane::acme::providers {

namespace {
constexpr std::string_view kOTCIdentity = "https://iam.eu-de.otc.t-systems.com:443/v3/auth/tokens";
}  // namespace

DNSProviderFactory OTCFactory(const BuiltinOptions& options) {
  return MakeFactory("otc", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    KeystoneProvider::Config c;
    QV_ASSIGN_OR_RETURN(c.Cred.UserName, b.V.Require("OTC_USER_NAME"));
    QV_ASSIGN_OR_RETURN(c.Cred.Password, b.V.Require("OTC_PASSWORD"));
    QV_ASSIGN_OR_RETURN(c.Cred.ProjectName, b.V.Require("OTC_PROJECT_NAME"));
    QV_ASSIGN_OR_RETURN(c.Cred.UserDomainName, b.V.Require("OTC_DOMAIN_NAME"));
    c.Cred.ProjectDomainName = c.Cred.UserDomainName;
    QV_ASSIGN_OR_RETURN(c.Cred.URL, APIAddress(b, "OTC_IDENTITY_ENDPOINT", "otc", kOTCIdentity));
    QV_ASSIGN_OR_RETURN(bool private_zone, b.V.Bool("OTC_PRIVATE_ZONE", false));
    c.Change = DesignateChange(private_zone ? "type=private" : "type=public", "");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "otc", "OTC",
                                                        {.TTL = 300, .HTTPTimeout = 10, .Sequence = 60}));
    settings.Api.SetErrorText(OAuthErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<KeystoneProvider>(std::move(c), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
