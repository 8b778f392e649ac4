#pragma once

// The settings section "dns": the resolvers of the DNS checks.

#include "base/context.h"
#include "html/writer.h"
#include "web/views/credentials.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The resolver presets and custom resolvers in the form "dns-form", with the
// test button and the probe results.
html::Component dnsSection(const base::Context& ctx, User user, DNSSettings settings);
// The result badge of one probed resolver: its time in the ok tone, else
// its failure in the interface language.
html::Component dnsProbe(const base::Context& ctx, const DNSProbe* probe);

}  // namespace quorvane::web::views
