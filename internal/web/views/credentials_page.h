#pragma once

// The DNS credentials page: the stored credentials with the names of their
// entries, the administrators' form, and the ACME accounts.

#include <optional>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/credentials.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The page body inside Layout ("DNS credentials"). Administrators get the
// actions column, the form card (editing edit when set) and the provider
// script; everyone sees the credentials and the accounts. The records carry
// entry names only: no stored value can reach the page.
html::Component CredentialsPage(const base::Context& ctx, User user, std::vector<CredentialRow> credentials,
                                std::optional<CredentialEdit> edit, std::vector<DNSProviderOption> providers,
                                std::vector<AccountRow> accounts);

// The island "quorvane-dns-keys" of the providers' keys and the script that
// defines quorvaneProviderChanged for the credential form.
html::Component credentialProviderScript(std::vector<DNSProviderOption> providers);

}  // namespace quorvane::web::views
