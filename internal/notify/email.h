#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::notify {

// The recipients of an e-mail channel: text split at commas, semicolons,
// blanks, tabs, CR and LF, empty parts dropped, order kept. Never fails.
std::vector<std::string> Recipients(std::string_view text);

// The bare address of one mailbox: "user@example.com", or a display name
// (plain words or a quoted text) followed by the address in angle brackets.
// nullopt for anything else: no address, several, a control character (CR,
// LF and NUL included), a malformed local part or domain. The address is
// what the e-mail channel sends as its envelope sender and recipients.
std::optional<std::string> ParseMailbox(std::string_view text);

}  // namespace quorvane::notify
