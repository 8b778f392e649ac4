#pragma once

// Fixtures of the certificate fragments (fixtures_certs.cpp).

#include "base/context.h"
#include "html/writer.h"

namespace quorvane::e2e {

// The certificate table in a project card, the local CA card and a detail
// section with its problem-report dialog, closed.
void CertsFixture(const base::Context& ctx, html::Writer& w);
// The detail section whose problem-report dialog opens again at load.
void CertsReopenFixture(const base::Context& ctx, html::Writer& w);
// A certificate table of 400 rows, the last with an error and a task.
void CertsLongFixture(const base::Context& ctx, html::Writer& w);

}  // namespace quorvane::e2e
