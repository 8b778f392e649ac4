// The certificates the agent detail page's pickers offer, asked for when a
// picker is opened or typed into, so the page carries none of them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/casefold.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "web/agents/agentlist_internal.h"
#include "web/agents/agentpages.h"
#include "web/agents/plan_cache_internal.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

// The most certificates one answer names; a picker says there are more and
// the user narrows the search.
constexpr std::size_t kCertOptionsPerAnswer = 50;

// Whether the picker named list offers cert: "all" every certificate, CA
// certificates too; "templates" those without an HTTP-01 web root, which
// the bulk set-up can copy; "" every one but the CA certificates, of which
// only the picker's selected one is offered, at its place in the order.
bool offeredIn(std::string_view list, const store::Certificate& cert, std::string_view selected) {
  if (list == "all") return true;
  if (list == "templates") return cert.HTTPWebroot.empty();
  return !cert.IsCA || cert.ID == selected;
}

}  // namespace

void AgentPages::handleAgentCertOptions(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) return uiError(w, r, 503, "err.agents_unavailable");
  const std::string_view list = r.Query().Get("list");
  if (list != "" && list != "all" && list != "templates") return uiError(w, r, 400, "err.cert_list_unknown");
  const std::string_view typed = base::TrimSpace(r.Query().Get("q"));
  if (typed.size() > kMaxCertOptionsQuery) return uiError(w, r, 400, "err.cert_search_too_long");
  if (!base::ValidUTF8(typed)) return uiError(w, r, 400, "err.cert_search_invalid");

  if (!pathAgent(w, r)) return;

  // The names the plans keep, in their order (by common name), as the page's
  // lists had them; an unchanged store reads only their change counter.
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  bool more = false;
  if (deps_.certs != nullptr) {
    const std::shared_ptr<const planCerts> names = planCerts_->Current(r.Context(), *deps_.certs);
    const std::string needle = i18n::ToLower(typed);
    const std::string_view selected = r.Query().Get("selected");
    for (const store::Certificate& c : names->Certs) {
      if (!offeredIn(list, c, selected)) continue;
      if (!needle.empty() && !containsLowered(c.CommonName, needle)) continue;
      if (options.size() == kCertOptionsPerAnswer) {
        more = true;
        break;
      }
      options.push_back({{"value", c.ID}, {"label", c.CommonName}});
    }
  }
  writeJSON(w, 200, {{"options", std::move(options)}, {"more", more}});
}

std::string AgentPages::pickedCert(const base::Context& ctx, std::string_view id, std::string_view typed) const {
  if (deps_.certs == nullptr) return "";
  const std::string want = i18n::ToLower(typed);
  if (!id.empty()) {
    auto cert = deps_.certs->Get(ctx, std::string(id));
    if (cert && (want.empty() || i18n::ToLower(cert->CommonName) == want)) return cert->ID;
  }
  if (want.empty()) return "";
  const std::shared_ptr<const planCerts> names = planCerts_->Current(ctx, *deps_.certs);
  for (const store::Certificate& c : names->Certs) {
    if (i18n::ToLower(c.CommonName) == want) return c.ID;
  }
  return "";
}

}  // namespace quorvane::web
