#pragma once

// Sign-in through an Active Directory or other LDAP directory: the account is
// found with a reader account, its password proven by binding as it, and its
// role taken from its groups or organisational units. Also the connection
// test and the group search of the directory settings page.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane::auth {

// The directory settings.
struct LDAPConfig {
  std::string URL;                  // "ldap://host[:port]" or "ldaps://host[:port]"
  bool StartTLS = false;            // on "ldap://", switch to TLS before any bind
  bool InsecureSkipVerify = false;  // accept the directory's certificate unchecked
  std::string BindDN;               // reader account; empty: anonymous searches
  base::Secret BindPassword;
  std::string BaseDN;               // base of every search
  std::string UserFilter;           // "%s" stands for the escaped user name
  std::string AdminGroup;           // DN of a group or container granting "admin"
  std::string ViewerGroup;          // the same for "viewer"
  std::string DefaultRole;          // "viewer" or "none"

  // Trust this CA file instead of the system's roots (tests of TLS against a
  // directory with a test CA).
  std::string CAFileForTest;
  // Replaces the 10 s limit of every operation when positive.
  std::chrono::milliseconds TimeoutForTest{0};
};

// One hit of the group search.
struct Group {
  std::string DN;
  std::string Name;
  bool OU = false;  // the entry is an organisational unit
};

// What Check found out about an account.
struct UserCheck {
  std::string DN;
  std::vector<std::string> Groups;  // its "memberOf" values
  std::string Role;                 // "admin", "viewer" or "none"
  std::string Via;                  // the group or unit that decided; empty: the default role
};

// The outcome of Authenticate: Accepted with a Role of "admin" or "viewer",
// or not accepted (unknown account, wrong password, no role).
struct AuthResult {
  std::string Role;
  bool Accepted = false;
};

// The outcome of Check: a role of "none" still counts as accepted.
struct CheckResult {
  UserCheck User;
  bool Accepted = false;
};

// A directory client. Immutable; every operation opens its own connection
// and closes it before returning, so one value serves any number of
// threads at once. No operation takes longer than 10 s, and each ends as
// soon as the caller's context ends; an error after that names the
// context's error as its cause.
class LDAP {
 public:
  // Proves the password of user and gives its role. A refusal of the
  // directory is no error; failures of the directory are.
  Result<AuthResult> Authenticate(const base::Context& ctx, std::string_view user,
                                  const base::Secret& password) const;
  // The same, with what was found about the account (role "none" included).
  Result<CheckResult> Check(const base::Context& ctx, std::string_view user, const base::Secret& password) const;
  // Connects, binds as the reader and reads the search base.
  Result<void> TestConnection(const base::Context& ctx) const;
  // Groups, groupOfNames entries and organisational units under the base
  // whose "cn" or "ou" contains query (all of them for an empty query), at
  // most 100.
  Result<std::vector<Group>> SearchGroups(const base::Context& ctx, std::string_view query) const;

  const LDAPConfig& Config() const { return cfg_; }

 private:
  friend Result<LDAP> NewLDAP(LDAPConfig cfg);
  explicit LDAP(LDAPConfig cfg);

  LDAPConfig cfg_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
};

// Checks the settings and fills in the defaults. Fails with the localisable
// errors "err.ldap.url" and "err.ldap.base_dn".
Result<LDAP> NewLDAP(LDAPConfig cfg);

// A value for a search filter with the RFC 4515 escapes: NUL, "(", ")", "*",
// "\" and every byte of 0x80 or above as "\" and two lower-case hex digits.
std::string EscapeFilter(std::string_view value);

}  // namespace quorvane::auth
