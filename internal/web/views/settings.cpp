#include "web/views/settings.h"

namespace quorvane::web::views {

std::vector<ldapField> ldapConnectionFields() {
  return {
      {.Key = "auth.ldap.url", .Kind = "text", .ID = "ldap-url", .Wide = true},
      {.Key = "auth.ldap.start_tls", .Kind = "bool", .ID = "ldap-starttls"},
      {.Key = "auth.ldap.insecure_skip_verify", .Kind = "bool", .ID = "ldap-insecure"},
      {.Key = "auth.ldap.bind_dn", .Kind = "text", .ID = "ldap-binddn"},
      {.Key = "auth.ldap.bind_password", .Kind = "secret", .ID = "ldap-bindpw"},
      {.Key = "auth.ldap.base_dn", .Kind = "text", .ID = "ldap-basedn"},
      {.Key = "auth.ldap.user_filter", .Kind = "text", .ID = "ldap-filter"},
  };
}

std::vector<ldapField> ldapAccessFields() {
  return {
      {.Key = "auth.ldap.admin_group", .Kind = "text", .ID = "ldap-admin", .Wide = true},
      {.Key = "auth.ldap.viewer_group", .Kind = "text", .ID = "ldap-viewer", .Wide = true},
      {.Key = "auth.ldap.default_role", .Kind = "select", .ID = "ldap-default", .Options = {"none", "viewer"}},
  };
}

}  // namespace quorvane::web::views
