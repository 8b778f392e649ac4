#pragma once

// The start page: figure tiles, the health meter of all certificates, the
// newest certificates and every deployment task, failures first. Every text
// comes from the catalogue in ctx's UI language; every value is escaped.
// The components hold their arguments, so they may outlive them.

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The segments of the health meter: active, pending (neither active nor
// error) and error, only those with a count above 0, each with its share
// of Total as a CSS width. Empty when Total is below 1.
std::vector<MeterSegment> HealthSegments(const DashboardData& data);

// The whole page inside the page frame with the title "Dashboard"; clock
// dates the expiry column of the recent certificates.
html::Component DashboardPage(const base::Context& ctx, const base::Clock& clock, DashboardData data, User user);

}  // namespace quorvane::web::views
