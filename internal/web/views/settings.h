#pragma once

// Records of the settings dialog: its frame and section table, the
// configuration editor, the directory page, the web interface's HTTPS
// certificate, the update pane and the account's password and two-factor pages.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/credentials.h"
#include "web/views/frame.h"
#include "web/views/localca.h"

namespace quorvane::web::views {

// The update pane.
struct UpdateStatus {
  std::string Mode;  // "off" without an update manager
  bool Enabled = false;
  bool Container = false;
  std::string Window;
  std::string Current;
  std::string Latest;
  bool Available = false;
  std::string Notes;
  base::Time Checked;
  std::string Error;
  std::string Blocked;
  std::string Installed;
  bool Restarting = false;
  bool Done = false;
  std::optional<NextMajorNotice> NextMajor;
};

// The password change page.
struct PasswordData {
  bool Local = false;
  bool Supported = false;
  bool Forced = false;
  std::int64_t MinLen = 8;
  std::string ErrKey;
};

// A two-factor set-up waiting for confirmation.
struct TwoFactorSetup {
  std::string Secret;
  std::string QRDataURI;  // "data:image/png;base64,..."
};

// One configuration key in the editor.
struct ConfigField {
  std::string Key;
  std::string Kind;  // "text", "int", "listen", "list", "secret", "bool" or "select"
  std::string Value;
  std::vector<std::string> Options;
  std::string Env;
  bool SecretSet = false;
  bool Pending = false;
  bool Wide = false;
};

// One group of the editor.
struct ConfigGroup {
  std::string ID;
  std::vector<ConfigField> Fields;
};

// Result of testing the proxy settings.
struct ProxyTestResult {
  bool OK = false;
  std::string Detail;
  std::string Hint;
};

// The configuration editor.
struct ConfigPageData {
  std::string Path;
  std::vector<ConfigGroup> Groups;
  std::vector<std::string> Pending;
  bool CanRestart = false;
  std::string Flash;
  std::string Error;
  std::optional<ProxyTestResult> ProxyTest;
};

// Result of a directory connection test or user check.
struct LDAPOutcome {
  bool OK = false;
  std::string Message;
  std::string DN;
  std::vector<std::string> Groups;
  std::string Via;
};

// The directory settings page.
struct LDAPPageData {
  bool Active = false;
  bool Editable = false;
  std::map<std::string, std::string> Values;
  std::map<std::string, std::string> Env;
  bool BindPasswordSet = false;
  std::string Flash;
  std::string Error;
  std::optional<LDAPOutcome> Test;
  std::optional<LDAPOutcome> Check;
  std::string CheckUser;
};

// One hit of the directory's group search.
struct LDAPGroupResult {
  std::string DN;
  std::string Name;
  bool OU = false;
};

// One input of the directory page.
struct ldapField {
  std::string Key;
  std::string Kind;  // "text", "bool", "secret" or "select"
  std::string ID;
  bool Wide = false;
  std::vector<std::string> Options;
};

// The connection inputs, in page order.
std::vector<ldapField> ldapConnectionFields();
// The access inputs, in page order.
std::vector<ldapField> ldapAccessFields();

// A certificate read from a file.
struct CertSummary {
  std::string Subject;
  std::vector<std::string> Names;
  std::string Issuer;
  base::Time NotAfter;
};

// A certificate offered for the web interface.
struct CertOption {
  std::string ID;
  std::string Label;
  bool Selected = false;
};

// The web interface's HTTPS (settings section "https").
struct HTTPSSettings {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
  bool Managed = false;
  std::optional<CertSummary> Current;
  std::string ManagedBy;
  std::string ManagedByID;
  std::vector<CertOption> Candidates;
};

// The settings dialog. Besides Section, HasConfig, Version and Flash only
// the shown section's fields are filled.
struct SettingsData {
  std::string Section;
  bool HasConfig = false;
  std::optional<ConfigPageData> Config;
  std::optional<LDAPPageData> LDAP;
  std::optional<views::TwoFactorSetup> TwoFactorSetup;
  std::string LocalAdminUser;
  bool TwoFactorEnabled = false;
  bool TwoFactorPending = false;
  std::string Version;
  UpdateStatus Update;
  std::string Flash;
  std::string Error;
  DNSSettings DNS;
  HTTPSSettings HTTPS;
  CRLSettings CRL;
};

// One row of the settings dialog's section table.
struct SettingsSection {
  std::string_view ID;
  std::string_view Label;  // catalogue key of the navigation label
  bool Config = false;     // a group of the configuration editor
};

// The sections in navigation order. The dialog shows the configuration
// groups only when the configuration file can be edited; "update" always.
inline constexpr std::array<SettingsSection, 13> kSettingsSections{{
    {"update", "settings.nav.update", true},
    {"web", "cfg.g.web", true},
    {"server", "cfg.g.server", true},
    {"https", "settings.nav.https", false},
    {"challenge", "cfg.g.challenge", true},
    {"crl", "settings.nav.crl", false},
    {"dns", "settings.nav.dns", false},
    {"auth", "cfg.g.auth", true},
    {"account", "settings.nav.account", false},
    {"ldap", "settings.nav.ldap", false},
    {"agents", "cfg.g.agents", true},
    {"proxy", "cfg.g.proxy", true},
    {"logging", "cfg.g.logging", true},
}};

// The rows of kSettingsSections the dialog shows: every row that is no
// configuration group, the groups only with an editable configuration
// file, "update" always.
std::vector<SettingsSection> SettingsSections(bool has_config);
// The id of the form the footer's save button submits; empty for none.
std::string settingsFormID(const SettingsData& data);

// The dialog's content: section navigation, banners, the chosen section and
// the footer.
html::Component SettingsBody(const base::Context& ctx, User user, SettingsData data);
// The whole document: the frame with an empty main area and the dialog
// standing open around SettingsBody.
html::Component SettingsPage(const base::Context& ctx, User user, SettingsData data);
// The answer of the directory group search: the error, else the hits with
// buttons that copy their DN into the group fields, else "ldap.no_groups".
html::Component LDAPGroupResults(const base::Context& ctx, std::string error, std::vector<LDAPGroupResult> hits);

// The page shown while the server restarts: it asks every 3 s whether a
// server started after stamp (Unix seconds) answers, and then follows its
// redirect to the configuration editor.
html::Component RestartingPage(const base::Context& ctx, std::string stamp, User user);

}  // namespace quorvane::web::views
