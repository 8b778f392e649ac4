#pragma once

// What the settings handlers keep of a request, so that an answer finished
// later (after a password check waited for a place) needs no request; and
// the form helpers the settings sections share. The administration only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "httpd/values.h"
#include "web/core/wing.h"

namespace quorvane::config {
struct SettingsView;
}
namespace quorvane::auth {
class LDAP;
}
namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

struct settingsRequest {
  base::Context ctx = base::Context::Background();  // the request's, with its language
  CurrentUser user;
  bool bodyOnly = false;  // HX-Target "set-body": the dialog's body alone
  httpd::Values query;
  std::string remote;
  std::string token;  // the session cookie's value
};

// Splits at commas, blanks and tabs, drops empty pieces, joins with ",".
std::string normalizeForm(std::string_view value);

// The values and new secrets of one catalogue section's keys in the form.
struct configFormResult {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> secrets;
};
// Keys the environment sets are skipped; bool keys give "true" or "false";
// a secret only when a value is typed (new) or "clear:KEY" is "1" (empty);
// other keys, trimmed, only when the form holds them.
configFormResult configForm(const httpd::Values& form, const config::SettingsView& view, std::string_view section);

// The directory form without an address; ldapError shows it as "ldap.not_configured".
inline constexpr Sentinel errNoDirectoryAddress{"no directory address entered"};

// What the directory form asks for: its values, its new secrets and the
// directory settings as the server would load them with the form laid over.
struct ldapForm {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> secrets;
  config::LDAP record;
  // The form names the saved address and reader: the stored password may
  // go there when the form's password field was left empty.
  bool savedReader = false;
};

// The chosen entries of the resolver form, or the first unusable custom entry.
struct dnsSelection {
  std::vector<std::string> Entries;
  std::optional<std::string> Unusable;
};
dnsSelection dnsFormSelection(const httpd::Request& r);

// The text of a directory error in ctx's language.
std::string ldapError(const base::Context& ctx, const Error& err);

}  // namespace quorvane::web
