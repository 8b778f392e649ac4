#pragma once

// The pieces of the deploy picker: where its form posts, the run mode it
// opens in, the cards, the settings form of each type and the script that
// connects them; no other package includes this.

#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/forms.h"

namespace quorvane::web::views {

// "/certificates/{CertID}/tasks/{EditTaskID}" while a task is edited, else
// "/certificates/{CertID}/tasks".
std::string formAction(const DeployPickerData& data);

// "agent" when some agent can be chosen, else "server".
std::string_view defaultRunMode(const DeployPickerData& data);

// A selectable card (a button with data-card) for a compatible type, else
// a dimmed block titled by the reason that nothing can choose.
html::Component deployCard(const base::Context& ctx, DeployCard card);

// The hidden settings form of one type (data-fields): per field a label,
// one disabled control without name or value (data-cfg, id type + "_" +
// key) and the help. editing makes secrets say that the stored one stays.
html::Component deployFields(const base::Context& ctx, DeployCard card, bool editing);

// The script that wires every picker of the page not wired yet.
html::Component deployPickerScript();

}  // namespace quorvane::web::views
