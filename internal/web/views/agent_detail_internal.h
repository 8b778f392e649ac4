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
// Which box a certificate picker is drawn in: the narrow one of a row (and
// of the bulk set-up), or one as wide as its place.
enum class PickerBox { Row, Wide };

// A certificate picker: a text box that shows the chosen certificate's name
// and, when opened or typed into, the certificates the page's script asks
// the server for (GET /agents/{id}/certificates/options with list and the
// search), and a hidden field named Name that posts the chosen ID.
struct certPick {
  std::string_view Name;
  // The text box's own field name, for a form whose handler takes a typed
  // name as the certificate of that name; none when empty.
  std::string_view TextName;
  // "all", "templates" or "" (see the options route).
  std::string_view List;
  // The chosen certificate and its name; both empty for none.
  std::string_view ID;
  std::string_view Label;
  // The text box's id for a label of the page; without one it is labelled
  // "Choose certificate".
  std::string_view InputID;
  // The id of the refusal shown beside the box: the box is then marked
  // invalid and described by it.
  std::string_view ErrorID;
  PickerBox Box = PickerBox::Wide;
  bool Required = false;
};
void certPicker(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const certPick& pick);
// A row's certificate picker (field "cert", deployable certificates),
// starting with the certificate the row matched (its ID and common name),
// else empty. The page carries no list of certificates, so it grows with
// its rows alone.
void rowCertPicker(const base::Context& ctx, html::Writer& w, std::string_view preselect, std::string_view name,
                   const AgentDetail& detail);
// The pickers' script; written once per page that has pickers.
void certPickerScript(html::Writer& w);

}  // namespace quorvane::web::views
