#pragma once

// The pieces of the first-certificate wizard: the CA cards, the step
// badges and the script that leads through the steps; no other package
// includes this.

#include <cstdint>
#include <string>

#include "base/context.h"
#include "html/writer.h"

namespace quorvane::web::views {

// One CA choice: a label around a visually hidden radio "ca" with value
// (checked when preselected) and a card with the logo, the name
// (data-ca-name) and the hint (data-ca-hint) that follows the radio's state.
html::Component caCard(std::string value, std::string logo_code, std::string name, std::string hint, bool preselected);

// One entry of the step bar (data-step-badge with the number), muted until
// the script marks the current step.
html::Component wizardStepBadge(std::int64_t step, std::string label);

// The empty review list (data-wizard-summary) that the script fills, with
// its row labels in the data-l- attributes.
html::Component wizardSummary(const base::Context& ctx);

// The script that wires every wizard of the page not wired yet.
html::Component wizardScript();

}  // namespace quorvane::web::views
