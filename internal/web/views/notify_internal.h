#pragma once

// The parts of the notifications page that only its own sources and tests
// use. Each writer function writes into w and reads its arguments only
// while it runs.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/notify.h"

namespace quorvane::web::views {

// One entry of the channel list: icon, name, type and events, state line.
void targetRow(const base::Context& ctx, html::Writer& w, bool selected, const TargetRow& row);
// "State" for PRTG, the preset's name for "all" and "problems", else the number of events.
std::string presetLabel(const base::Context& ctx, const TargetRow& row);
// "user" for a private chat, "users" for any other kind.
std::string_view chatIcon(std::string_view kind);
// The icon of a channel type; "bell" for a type that is not known.
std::string_view typeIcon(std::string_view type);

// The channel form and, for a saved channel, its delete form.
void targetForm(const base::Context& ctx, html::Writer& w, const User& user, const NotificationsData& data);
// "New target", or "Target <name>" for a saved channel.
std::string formTitle(const base::Context& ctx, const TargetForm& form);
// The stages in decimal joined by ", "; empty for none.
std::string stagesText(std::span<const std::int64_t> stages);

// The five connection groups; each is hidden unless it is the form's type.
void emailFields(const base::Context& ctx, html::Writer& w, const TargetForm& form);
void teamsFields(const base::Context& ctx, html::Writer& w, const TargetForm& form);
void telegramFields(const base::Context& ctx, html::Writer& w, const TargetForm& form);
void webhookFields(const base::Context& ctx, html::Writer& w, const TargetForm& form,
                   std::span<const std::string> formats, std::string_view example);
void prtgFields(const base::Context& ctx, html::Writer& w, const TargetForm& form, std::string_view pull_url);

// A labelled input of kind "secret", "address", "number" or "text"; a
// secret never carries a value, whatever Values holds.
void ntfField(const base::Context& ctx, html::Writer& w, std::string_view key, std::string_view kind, bool wide,
              const TargetForm& form);
// A labelled checkbox, ticked when Values holds "true" for key.
void ntfCheck(const base::Context& ctx, html::Writer& w, std::string_view key, const TargetForm& form);
// A labelled select; no option is selected when Values matches none.
void ntfSelect(const base::Context& ctx, html::Writer& w, std::string_view key, std::span<const std::string_view> options,
               const TargetForm& form);
// The numbered set-up steps, one list entry per key.
void ntfSteps(const base::Context& ctx, html::Writer& w, std::span<const std::string_view> keys);
// The placeholder of a secret input: the stored note, else the key's own placeholder or "".
std::string secretHint(const base::Context& ctx, std::string_view key, const TargetForm& form);
// The placeholder of an address input: the stored note with the mask, else the key's own placeholder or "".
std::string addressHint(const base::Context& ctx, std::string_view key, const TargetForm& form);
// The entry of Values for key; empty when there is none.
std::string_view formValue(const TargetForm& form, std::string_view key);
// Whether flags holds true for key; a missing entry is false.
bool flagOf(const std::map<std::string, bool>& flags, std::string_view key);
// "ntf-" + key with every "." made "-".
std::string ntfInputID(std::string_view key);

// The inline script that makes the form follow the user's choices.
void notifyScript(html::Writer& w);

}  // namespace quorvane::web::views
