#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::acme {

class DNSLookup;

// One DNS-01 challenge as a provider handles it.
struct DNSChallenge {
  std::string Domain;   // the name being validated; a wildcard's base name
  std::string Token;
  std::string KeyAuth;  // the key authorisation
  std::string FQDN;     // where the TXT record goes: the end of the CNAME chain of "_acme-challenge." + Domain
  std::string Value;    // the TXT record's value
  // The resolvers of this order, for providers that look up the zone.
  const DNSLookup* DNS = nullptr;
};

// How long the client waits for a record to become visible, and how often
// it looks. A provider that keeps one value per name sets Sequence: the
// order then solves its authorisations one at a time (present, check, let
// the CA validate, clean up) with Sequence between them; zero solves them
// all at once.
struct PropagationTiming {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds Interval = std::chrono::seconds(2);
  std::chrono::nanoseconds Sequence{0};
};

// A DNS provider integration: creates and removes the TXT records of
// DNS-01 challenges. Several orders may use their own instances at once.
class DNSProvider {
 public:
  virtual ~DNSProvider() = default;
  virtual Result<void> Present(const base::Context& ctx, const DNSChallenge& challenge) = 0;
  // Removes exactly the value Present created; other values at the name stay.
  virtual Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& challenge) = 0;
  virtual PropagationTiming Timing() const { return {}; }
};

// The values of the variables a provider declares, by name.
using DNSSettings = std::map<std::string, std::string>;

// How a provider is made: its code, the variables it reads (no others ever
// reach it) and the constructor, which fails naming what is missing.
struct DNSProviderFactory {
  std::string Code;
  std::vector<std::string> Variables;
  std::function<Result<std::unique_ptr<DNSProvider>>(const DNSSettings& settings)> New;
};

// Reads one variable of the environment the provider falls back to when a
// credential leaves it out; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment, read at the moment of the call.
EnvLookup ProcessEnv();

// The DNS provider integrations by code. Built before it is shared; reads
// are safe from any thread.
class DNSProviderRegistry {
 public:
  // Adds a provider; codes are unique.
  void Register(DNSProviderFactory factory);

  // The provider with exactly this code, or nullptr.
  const DNSProviderFactory* Find(std::string_view code) const;

  // Builds the provider of code from its declared variables: each takes
  // the credential's value when the credential has one, else the
  // environment's. A credential that names a variable the provider does
  // not declare is refused, so a credential can never set anything else.
  // Fails for an unknown code and with the provider's own error.
  Result<std::unique_ptr<DNSProvider>> New(std::string_view code, const std::map<std::string, std::string>& credential,
                                           const EnvLookup& env) const;

 private:
  std::vector<DNSProviderFactory> factories_;
};

// The registry of the integrations built into this program.
const DNSProviderRegistry& DefaultDNSProviders();

}  // namespace quorvane::acme
