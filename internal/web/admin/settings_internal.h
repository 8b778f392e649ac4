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
#include "config/settings.h"
#include "httpd/values.h"
#include "web/admin/server_settings.h"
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

// A section of the settings dialog that edits configuration-file keys.
bool isConfigSection(std::string_view section);

// Splits at commas, blanks and tabs, drops empty pieces, joins with ",".
std::string normalizeForm(std::string_view value);

// The form's values that differ from what the file shows (compared by
// normalizeForm), and every typed secret but the proxy password.
std::map<std::string, std::string> changedValues(const std::map<std::string, std::string>& values,
                                                 const std::map<std::string, std::string>& secrets,
                                                 const config::SettingsView& current);

// The pseudo-key of the proxy password, kept sealed outside the file.
inline constexpr std::string_view kProxyPasswordKey = "proxy.password";

// The values and new secrets of one catalogue section's keys in the form.
struct configFormResult {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> secrets;
};
// Reads the keys of section's group, or of every group but "ldap" for an
// empty section. Keys the environment sets are skipped; bool keys give
// "true" or "false"; a listen key "host:port" from KEY:host and KEY:port
// (only with a port input; a host with ":" bracketed); a secret only when a
// value is typed (new) or "clear:KEY" is "1" (empty); other keys, trimmed,
// only when the form holds them. The proxy password (kProxyPasswordKey)
// is read as a secret for an empty section and "proxy", unless the
// environment sets proxy.url.
configFormResult configForm(const httpd::Values& form, const config::SettingsView& view, std::string_view section);

// The form field "s" when it names a section that edits configuration
// keys, else empty.
std::string configSection(const httpd::Request& r);
// The text of a proxy test's outcome in ctx's language.
std::string proxyCheckDetail(const base::Context& ctx, const ProxyCheck& check);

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
