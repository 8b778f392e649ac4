#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct SlapdOptions {
  // "allow bind_anon_dn": a simple bind with a DN and an empty password
  // succeeds as an anonymous session.
  bool AllowBindAnonDN = false;
  // The database's "sizelimit"; 0: slapd's default.
  int SizeLimit = 0;
};

// A private slapd (memberof overlay) on 127.0.0.1 serving ldap:// (with
// StartTLS) and ldaps:// with a certificate of its own test CA, loaded with
// the people below dc=example,dc=test. Groups go in with ldapadd after the
// start, so the overlay writes the members' memberOf.
//
// People (password "<uid>-pw" unless noted): alice (admins, staff), bob
// (staff), carol (no group), dave in ou=ops,ou=people, eve (only in inner,
// which is a member of admins), and "st*r", "pa(ren", "back\slash",
// "jürgen" (password "special-pw").
class Slapd final : public Peer {
 public:
  static Result<std::unique_ptr<Slapd>> Start(const SlapdOptions& options = {});

  static constexpr const char* kBase = "dc=example,dc=test";
  static constexpr const char* kRootDN = "cn=admin,dc=example,dc=test";
  static constexpr const char* kRootPassword = "admin-pw";

  std::string LDAPURL() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }
  std::string LDAPSURL() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }
  // The CA that signed the server's certificate, and one that did not.
  std::filesystem::path CAFile() const { return Dir() / "ssl" / "ca.crt"; }
  std::filesystem::path OtherCAFile() const { return Dir() / "ssl" / "other-ca.crt"; }
  // Adds entries as the root DN, through the running server.
  Result<void> Add(std::string_view ldif);

 private:
  Slapd() : Peer("slapd") {}
  int ldap_port_ = 0;
  int ldaps_port_ = 0;
};

}  // namespace quorvane::peers
