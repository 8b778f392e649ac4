#pragma once

// Shared by the agent CA's files only.

#include <string>
#include <vector>
#include <string_view>

#include "agentca/ca.h"
#include "localca/x509_build.h"
#include "ossl/ossl.h"

namespace quorvane::agentca {

// A random serial from 0 to 2^128 - 1.
Result<ossl::BNPtr> randSerial();

// What an agent CA certificate says beyond its key.
struct Profile {
  std::string CommonName;
  std::vector<localca::KeyUsage> Usages;
  std::vector<localca::ExtKeyUsage> ExtUsages;
  bool IsCA = false;
  localca::AltNames Names;
};

// Issues a certificate of profile for public_key, valid from an hour before
// now for days, signed by signer; issuer null makes it self-signed.
Result<ossl::X509Ptr> IssueProfile(const base::Clock& clock, const Profile& profile, const BIGNUM& serial,
                                      const EVP_PKEY& public_key, const X509* issuer, const EVP_PKEY& signer,
                                      int days);

// The machine's host name as the system gives it; empty when it cannot tell.
std::string machineHostName();

// The text of every IPv4 and IPv6 address of the machine's interfaces;
// empty when they cannot be listed.
std::vector<std::string> machineAddresses();

}  // namespace quorvane::agentca
