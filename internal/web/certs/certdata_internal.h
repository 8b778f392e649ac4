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

// The uploaded files read for parsing: each at most this many bytes, so a
// larger one reaches the parser one byte too long and is refused as too large.
inline constexpr std::size_t kImportReadBytes = certimport::kMaxFileBytes + 1;
// What a form may hold in memory while it is parsed.
inline constexpr std::size_t kImportFormMemory = 4 << 20;

struct importInputs {
  // One per uploaded file in upload order, then the pasted text.
  std::vector<std::string> Inputs;
  base::Secret Password;
};
// The import form's files, pasted text and password, from a multipart or
// URL-encoded body. "err.import.too_large" past the route's limit,
// "err.invalid_form" for a body that does not parse, "err.import.unreadable"
// for a file that cannot be read.
Result<importInputs> readImportInputs(httpd::Request& r);

// A parsed upload and the record to store for it.
struct importRead {
  certimport::Result Parsed;
  store::Imported Record;
};

// The certificate rows by project, in the projects' order, then the rows
// without a known project (always present when there is no project). The
// rows move into their groups.
std::vector<views::ProjectGroup> projectGroups(const std::vector<views::ProjectOption>& projects,
                                               std::vector<views::CertRow> rows);

}  // namespace quorvane::web
