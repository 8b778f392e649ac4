#pragma once

// The settings sections' shared form pieces and the account section, for the
// settings sources of this package.

#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// A hidden input.
void settingsHidden(html::Writer& w, std::string_view name, std::string_view value);
// A label of class "label" for the input with id for_id.
void settingsLabel(html::Writer& w, std::string_view for_id, std::string_view text);
// The error box in the crit tone, then the confirmation box in the accent
// tone; each only when its text is not empty.
void settingsNotices(html::Writer& w, std::string_view error, std::string_view flash);

// The account section: the password link and the two-factor block in the
// state data gives.
html::Component accountSection(const base::Context& ctx, User user, const SettingsData& data);
// A just started set-up: its QR image, its manual key and the code form.
html::Component twoFactorSetup(const base::Context& ctx, TwoFactorSetup setup, User user);
// The reminder of a started set-up with its code form ("pending_code").
html::Component twoFactorPending(const base::Context& ctx, User user);
// The form that confirms a set-up; id names its code input.
html::Component twoFactorCodeForm(const base::Context& ctx, std::string id, User user);
// The form that starts, restarts or switches off the second factor.
html::Component twoFactorChange(const base::Context& ctx, User user, const SettingsData& data);

}  // namespace quorvane::web::views
