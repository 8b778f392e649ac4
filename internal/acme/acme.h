#pragma once

// Ordering certificates from an ACME CA (RFC 8555): account by key,
// registration with or without external account binding, HTTP-01,
// TLS-ALPN-01 and DNS-01 challenges, finalisation and download.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/dns_provider.h"
#include "acme/http_solver.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane::acme {

class Transport;

// Key type names of certificate keys, in the order forms offer them.
inline constexpr std::array<std::string_view, 4> KeyTypes{"ec256", "ec384", "rsa2048", "rsa4096"};

// A key type name; the ok flag says whether it is one of KeyTypes.
struct ParsedKeyType {
  std::string KeyType;
  bool OK = false;
};
// Trims and lower-cases text; the empty text gives "ec256". A name outside
// KeyTypes comes back normalised with OK false.
ParsedKeyType ParseKeyType(std::string_view text);

// Challenge type names.
inline constexpr std::string_view kHTTP01 = "http-01";
inline constexpr std::string_view kDNS01 = "dns-01";
inline constexpr std::string_view kTLSALPN01 = "tls-alpn-01";

// Directories known by value.
inline constexpr std::string_view kLetsEncryptProduction = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kLetsEncryptStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kBuypassProduction = "https://api.buypass.com/acme/directory";
inline constexpr std::string_view kBuypassTest = "https://api.test4.buypass.no/acme/directory";

// "Buypass" for Buypass's two directories (exact comparison), else empty.
std::string Discontinued(std::string_view directory_url);
// Whether the directory is Let's Encrypt's staging or Buypass's test directory.
bool IsStaging(std::string_view directory_url);

// One order.
struct Request {
  std::string CADirURL;                // empty: Let's Encrypt production
  std::string Email;                   // account contact
  std::vector<std::string> Domains;    // cleaned names; the first is the main name
  std::string KeyType;                 // of the certificate key
  std::string ChallengeType;           // "http-01", "dns-01" or "tls-alpn-01"
  std::string DNSProvider;             // provider code for DNS-01
  std::map<std::string, std::string> DNSEnv;  // a stored credential's variables; may be empty
  std::vector<std::string> Resolvers;  // recursive resolvers for propagation checks; may be empty
  std::string HTTPIface;               // own HTTP-01 listener, used without HTTPProvider
  std::string HTTPPort;                // empty: "80"
  HTTPSolver* HTTPProvider = nullptr;  // not owned; none: the own listener
  std::string TLSIface;                // TLS-ALPN-01 listener
  std::string TLSPort;                 // empty: "443"
  std::string EABKID;                  // external account binding key identifier
  base::Secret EABHMAC;                // its HMAC key as the CA issued it (base64url)
  base::Secret AccountKeyPEM;          // the stored account key; empty: none yet
  // Called once the CA knows the account (found or just registered), with
  // its key, before the order is placed; may be empty.
  std::function<void(const base::Secret& account_key_pem)> OnAccount;
};

// One issued certificate.
struct Certificate {
  std::string Domain;          // main name
  std::string CertificatePEM;  // leaf first, then the issuer certificates
  base::Secret PrivateKeyPEM;  // the certificate's new key, PKCS#8
  std::string IssuerPEM;       // the issuer certificates
  std::string CertURL;         // where the CA serves the certificate
  base::Secret AccountKeyPEM;  // the account key used, "EC PRIVATE KEY"
};

// How often the client asks whether an authorisation or an order is done:
// the CA's Retry-After when it gives one (at least one second and Initial,
// at most RetryAfterMax), else Initial doubling up to Max; Limit bounds the
// whole wait. A CA that validates at once is not kept waiting, and one that
// takes seconds without saying how long is asked about once a second after
// its first (after 0.05, 0.15, 0.35, 0.75, 1.55, 2.55, 3.55 s ...), so its
// answer is seen within a second of being ready.
struct PollPolicy {
  std::chrono::nanoseconds Initial = std::chrono::milliseconds(50);
  std::chrono::nanoseconds Max = std::chrono::seconds(1);
  std::chrono::nanoseconds RetryAfterMax = std::chrono::seconds(30);
  std::chrono::nanoseconds Limit = std::chrono::minutes(5);
};

// The client's own settings, the same for every order of a program.
struct Options {
  // Trust the CA's HTTPS certificate through this file only (a test CA);
  // empty: the system's trust store.
  std::string CAFile;
  // Resolvers for the DNS questions of DNS-01 orders that name none of their
  // own (challenge names, zones, propagation checks and the explanation of
  // a failed order): "host:port"; empty: /etc/resolv.conf.
  std::vector<std::string> DefaultResolvers;
  // Provider integrations for DNS-01; null: DefaultDNSProviders().
  const DNSProviderRegistry* DNSProviders = nullptr;
  // The environment a DNS provider reads what a credential leaves out;
  // empty: ProcessEnv().
  EnvLookup Env;
  PollPolicy Poll;
  // Null: the real clock.
  const base::Clock* Clock = nullptr;
  // Replaces the HTTP client (tests of the protocol against a fake CA).
  std::shared_ptr<Transport> TransportForTest;
};

// Orders one certificate. Failures of the order itself are localisable
// errors with keys "err.acme.*"; a canceled context ends the order with its
// error. Safe to call from many threads at once.
Result<Certificate> Obtain(const base::Context& ctx, const Request& request, const Options& options = {});

// Given when a credential check could not run. Nothing holds it back any
// more, so CheckDNSProvider never returns it; callers still treat it as a pass.
inline constexpr Sentinel ErrCheckSkipped{"dns provider check skipped: an issuance is running"};

// Whether the provider of code accepts these variables (blank values count
// as absent). Builds the provider and nothing more; fails with its error.
Result<void> CheckDNSProvider(std::string_view code, const std::map<std::string, std::string>& values,
                              const Options& options = {});

}  // namespace quorvane::acme
