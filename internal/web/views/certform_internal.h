#pragma once

// The certificate form and the field groups it shares with the wizard; no
// other package includes this.
//
// Each component captures its arguments by value and writes in the UI
// language of ctx; it stops at once when the writer has stopped (a failed
// write or a cancelled request), and the writer's Finish reports the first
// error. The names, ids and data- attributes written here are what the
// certificate form handler and the page scripts rely on.

#include <string>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/agents.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The whole certificate form: new (no ID in values, posts to
// "/certificates") or edit (posts to "/certificates/{ID}/edit" and ends
// with the prefill island and certPrefillScript). Text fields are written
// empty; only the key type and the project are preselected by the server.
html::Component createForm(const base::Context& ctx, CertFormValues values, User user,
                           std::vector<ProjectOption> projects, std::vector<DNSProviderOption> providers,
                           std::vector<CredOption> creds, std::vector<HTTPAgentOption> agents);

// The select "challenge" with the five methods and one description each;
// the first method shows, the others are hidden.
html::Component challengeChoice(const base::Context& ctx);

// The wildcard checkbox "wildcard" and the invisible preview of the names.
html::Component wildcardChoice(const base::Context& ctx);

// The block data-sans-field with the input "sans".
html::Component sansField(std::string label, std::string value);
// The empty place beside the field name where the page script shows the
// server's refusal of that field.
html::Component fieldError(std::string name);

// The select "key_type" with the four key types; selected marks its own
// code, an empty one the first, and any other code none.
html::Component keyTypeSelect(const base::Context& ctx, std::string selected);

// The hidden agent block (the select "http_agent_id", or a warning without
// agents; outdated agents disabled) and the hidden web-root block.
html::Component httpWebrootFields(const base::Context& ctx, std::vector<HTTPAgentOption> agents);

// The closed external account binding block with "eab_kid" and "eab_hmac",
// both always empty.
html::Component eabFields(const base::Context& ctx);

// The script that fills the enclosing form from "quorvane-cert-prefill".
html::Component certPrefillScript();

}  // namespace quorvane::web::views
