#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace quorvane::store {

// Status values of a certificate row.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusRevoked = "revoked";

// Source values: ordered from an ACME CA, taken from a file, or issued by the local CA.
inline constexpr std::string_view kSourceACME = "acme";
inline constexpr std::string_view kSourceImported = "imported";
inline constexpr std::string_view kSourceInternal = "internal";

// The default key type; an empty KeyType means it.
inline constexpr std::string_view kDefaultKeyType = "ec256";

// What the renewal rule reads of a candidate row. The texts are views: into
// the row being read while the store hands it out, or into the Certificate
// it was taken from.
struct RenewalCandidate {
  std::string_view ID;
  std::string_view Status;
  std::int64_t RenewBeforeDays = 0;
  base::Time NotAfter;
  base::Time NextAttemptAt;
  base::Time LastRenewedAt;
  // Zero when no renewal time is kept.
  base::Time RenewAt;
};

// One row of the certificates table: definition and state. The certificate,
// its chain and its key are the separate Material of CertificateRepo.
struct Certificate {
  std::string ID;
  std::string CommonName;
  std::vector<std::string> SANs;
  std::string Status;
  std::string KeyType;
  std::string ChallengeType;
  std::string CADirURL;
  std::string AccountEmail;
  std::string DNSProvider;
  std::string HTTPIface;
  std::string HTTPPort;
  std::string HTTPWebroot;
  std::string HTTPAgentID;
  std::string TLSIface;
  std::string TLSPort;
  std::string DNSCredentialID;
  std::string ProjectID;
  bool DNSFromProject = false;
  std::int64_t RenewBeforeDays = 0;
  std::string EABKID;
  // Plain in the record; sealed in the column when the repository has a sealer.
  std::string EABHMAC;
  base::Time NotAfter;
  std::string LastError;
  std::string LastErrorMsg;
  std::int64_t RetryCount = 0;
  base::Time NextAttemptAt;
  base::Time LastRenewedAt;
  // When the renewal of an active certificate is due, as the scheduler
  // worked it out and the store keeps it; zero when not known (yet).
  base::Time RenewAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Source;
  bool IsCA = false;
  std::string Issuer;
  std::string LocalCAID;
  std::int64_t ValidityDays = 0;
  std::string Purpose;
  bool RevokeSuperseded = false;

  // The renewal rule's fields of this record, valid while it lives unchanged.
  RenewalCandidate Candidate() const {
    return {.ID = ID, .Status = Status, .RenewBeforeDays = RenewBeforeDays, .NotAfter = NotAfter,
            .NextAttemptAt = NextAttemptAt, .LastRenewedAt = LastRenewedAt, .RenewAt = RenewAt};
  }
  // Source is exactly "imported".
  bool Imported() const { return Source == kSourceImported; }
  // Source is exactly "internal".
  bool Internal() const { return Source == kSourceInternal; }
  // Whether the scheduler may renew it: ACME (or no source), or issued by the
  // local CA and not a CA's own row. Imported certificates never renew.
  bool Renewable() const;
  // CleanDomains of the common name followed by the SANs.
  std::vector<std::string> Domains() const;
  // Whether both definitions yield the same issuance: the same CA directory
  // (byte for byte), the same key type (empty = ec256) and the same set of
  // cleaned names. No other field matters. Symmetric.
  bool SameIssuance(const Certificate& other) const;
};

// Cleans a list of names: trimmed, one trailing "." removed, lower case;
// empty names and repeats dropped; a name one label under a wildcard's base
// dropped (wherever the wildcard stands in the list). Keeps input order.
std::vector<std::string> CleanDomains(const std::vector<std::string>& names);

}  // namespace quorvane::store
