#pragma once

// The parts of the found-certificates page; only the page and its tests
// use them.

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/found.h"

namespace quorvane::web::views {

// The network scan panel: a fold with the running or last-scan state, and
// the form that saves the ranges or starts a scan.
void foundScanPanel(const base::Context& ctx, html::Writer& w, const User& user, const FoundData& data);
// One table row: status and rollout, names, issuer, expiry, uses by agent
// and the one action left.
void foundRow(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
              const FoundCert& cert);
// One li for a use that is not deployed.
void foundOpenUse(const base::Context& ctx, html::Writer& w, const User& user, const FoundUse& use);
// The deployed uses of a group, kind by kind, as inline content.
void foundDeployedUses(const base::Context& ctx, html::Writer& w, const FoundUseGroup& group);

}  // namespace quorvane::web::views
