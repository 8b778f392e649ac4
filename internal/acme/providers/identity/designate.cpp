// OpenStack Designate (DNS API v2) signed in at Keystone v3 or v2.0 by
// password (user by name or id) or by application credential (by id, or
// by name with the user). Follows docs.openstack.org/api-ref/identity/v3/
// ("Authentication and token management"), api-ref/identity/v2/ ("POST
// /v2.0/tokens") and api-ref/dns/ ("Zones", "Recordsets"); the DNS address
// comes from the token's catalogue for OS_REGION_NAME.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"

namespace quorvane::acme::providers {

DNSProviderFactory DesignateFactory(const BuiltinOptions& options) {
  return MakeFactory("designate", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    KeystoneProvider::Config c;
    QV_ASSIGN_OR_RETURN(c.Cred.URL, b.V.Require("OS_AUTH_URL"));
    QV_ASSIGN_OR_RETURN(c.Cred.URL, APIAddress(b, "OS_AUTH_URL", "designate", ""));
    c.Cred.Version = KeystoneVersionOf(c.Cred.URL);
    QV_ASSIGN_OR_RETURN(c.Region, b.V.Require("OS_REGION_NAME"));
    c.Cred.UserName = b.V.Or("OS_USERNAME", "");
    c.Cred.UserID = b.V.Or("OS_USER_ID", "");
    c.Cred.ProjectID = b.V.Or("OS_PROJECT_ID", "");
    c.Cred.ProjectName = b.V.Or("OS_PROJECT_NAME", b.V.Or("OS_TENANT_NAME", ""));
    c.Cred.AppCredentialID = b.V.Or("OS_APPLICATION_CREDENTIAL_ID", "");
    c.Cred.AppCredentialName = b.V.Or("OS_APPLICATION_CREDENTIAL_NAME", "");
    c.Cred.AppCredentialSecret = b.V.Or("OS_APPLICATION_CREDENTIAL_SECRET", "");
    const bool by_user = !c.Cred.UserName.empty() || !c.Cred.UserID.empty();
    if (!c.Cred.AppCredentialSecret.empty()) {
      if (c.Cred.Version == KeystoneVersion::V2) {
        return Error("OS_APPLICATION_CREDENTIAL_SECRET: application credentials need Keystone v3, not " + c.Cred.URL);
      }
      if (c.Cred.AppCredentialID.empty() && c.Cred.AppCredentialName.empty()) {
        return MissingVariables({"OS_APPLICATION_CREDENTIAL_ID", "OS_APPLICATION_CREDENTIAL_NAME"});
      }
      if (c.Cred.AppCredentialID.empty() && !by_user) return MissingVariables({"OS_USERNAME", "OS_USER_ID"});
    } else {
      QV_ASSIGN_OR_RETURN(c.Cred.Password, b.V.Require("OS_PASSWORD"));
      if (!by_user) return MissingVariables({"OS_USERNAME", "OS_USER_ID"});
      if (c.Cred.Version == KeystoneVersion::V2 && c.Cred.UserName.empty()) return MissingVariables({"OS_USERNAME"});
      if (c.Cred.ProjectID.empty() && c.Cred.ProjectName.empty()) {
        return MissingVariables({"OS_PROJECT_ID", "OS_PROJECT_NAME"});
      }
    }
    c.Change = DesignateChange("", b.V.Or("DESIGNATE_ZONE_NAME", ""));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "designate", "DESIGNATE",
                                                        {.TTL = 10, .PropagationTimeout = 600, .PollingInterval = 10}));
    settings.Api.SetErrorText(OAuthErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<KeystoneProvider>(std::move(c), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
