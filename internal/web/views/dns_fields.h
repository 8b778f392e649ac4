#pragma once

// The DNS provider block of the certificate forms (provider box, credential
// choice, a new credential entered in place) and the error box of the forms
// the page script sends.

#include <span>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/credentials.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The block marked data-dns-fields: provider input "dns_provider" with its
// list, the select "dns_credential_id" when a credential is stored or user
// is an administrator (else a warning with a link to the credentials page),
// for administrators the hidden new-credential box, then the islands
// "quorvane-dns-fields-keys" and "quorvane-dns-providers" and the script.
// Credentials carry names only: no stored value can reach the page.
html::Component dnsFields(const base::Context& ctx, std::vector<DNSProviderOption> providers,
                          std::vector<CredOption> creds, User user);

// The providers as list items, one for one, in the same order.
std::vector<dnsProviderItem> dnsProviderList(std::span<const DNSProviderOption> providers);

// The script that wires every block of the page not wired yet; any number
// of copies on one page wire each block once.
html::Component dnsFieldsScript();

// The hidden, empty error box (data-form-error) into which the page script
// writes a rejected form's answer.
html::Component formError();

}  // namespace quorvane::web::views
