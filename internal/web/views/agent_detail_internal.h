#pragma once

// The cards, rows and forms of the agent detail page. Each writes straight
// into the page being rendered; a failed write stops the writer, which the
// page reports under "agentdetail". No other package includes this.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/agents.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The id of the page's one shared list of certificate options, from which
// the rows' certificate lists are filled when first opened.
inline constexpr std::string_view kAgentCertOptionsID = "agent-cert-options";

// Whether app belongs to the list fold names (see AgentDetail::AppsIn).
bool appInFold(const AgentApp& app, std::string_view fold);

// One row of the identity list; nothing when value is empty.
void identityRow(html::Writer& w, std::string_view label, std::string_view value);
// Label of a deployment; its type when the catalogue has none.
std::string taskLabel(const AgentDeployment& task);

// The removal card; the caller checks the administrator role.
void removeCard(const base::Context& ctx, html::Writer& w, const User& user, const AgentRow& agent);

// The discovered applications card with its folds, scan control, bulk
// form and notes.
void appsCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
              const AgentDetail& detail);
// One folded group ("internal" or "ignored"); nothing when it holds none.
void appFold(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const AgentDetail& detail,
             std::string_view fold, const User& user);
// The bulk set-up form and its script; the caller checks role and count.
void bulkSetupForm(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const User& user);

// One application row.
void appRow(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
            const AgentDetail& detail, const AgentApp& app);
// The kind label and, when set, the application's name.
std::string appTitle(const base::Context& ctx, const AgentApp& app);
// The catalogue's label of the kind, else the handler's label.
std::string appLabel(const base::Context& ctx, const AgentApp& app);
// "renewed by …", or the "unknown" wording.
std::string renewedLabel(const base::Context& ctx, std::string_view renewed_by);

// The ignore or show-again form of an application.
void appIgnoreForm(const base::Context& ctx, html::Writer& w, const User& user, const AgentDetail& detail,
                   const AgentApp& app);
// The deployment form with the matching certificate preselected.
void appDeployForm(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const AgentApp& app);
// A row's certificate list: the placeholder when preselect is empty, else
// the preselected entry alone; the page's script fills in the rest of the
// shared list (certOptions) when the list is first opened, so the page
// grows with rows plus certificates, not their product.
void certSelect(const base::Context& ctx, html::Writer& w, std::string_view preselect, const AgentDetail& detail);
// The shared list the rows' certificate lists are filled from, with its
// script; written once per page.
void certOptions(html::Writer& w, const AgentDetail& detail);

}  // namespace quorvane::web::views
