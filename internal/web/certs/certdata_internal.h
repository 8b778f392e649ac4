#pragma once

// DNS credentials, certificate imports, resolver settings and project
// pages: the plain helpers their handlers share with the tests. Package
// web only.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "certimport/parse.h"
#include "store/certificate_repo.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/import_read.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// The provider codes the DNS forms mark as popular.
inline constexpr std::array<std::string_view, 16> popularProviders{
    "hetzner", "cloudflare", "route53", "azuredns", "gcloud",   "digitalocean", "desec",  "inwx",
    "netcup",  "godaddy",    "ionos",   "ovh",      "namecheap", "vultr",       "linode", "scaleway"};

// Every catalogue provider by display name, then "manual" named in ctx's language.
std::vector<views::DNSProviderOption> dnsProviderOptions(const base::Context& ctx);

// The secrets of a credential's text: one KEY=value per line (blank lines
// and "#" comments skipped; a later KEY replaces an earlier one) and bare
// values, which only a provider with exactly one required variable can
// take. Errors name variables, never values.
Result<dnsSecrets> parseCredentialSecrets(std::string_view code, std::string_view text);

// The certificate rows by project, in the projects' order, then the rows
// without a known project (always present when there is no project). The
// rows move into their groups; rows keeps its array, of moved-from rows.
std::vector<views::ProjectGroup> projectGroups(const std::vector<views::ProjectOption>& projects,
                                               std::vector<views::CertRow>& rows);

}  // namespace quorvane::web
