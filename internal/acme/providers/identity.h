#pragma once

// Tokens from identity services kept per provider object, the OpenStack
// Keystone v2.0 and v3 token requests with their service catalogues, and
// the record sets of OpenStack Designate v2, which several clouds share.
// Included by the files of acme/providers only.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acme/providers/common.h"
#include "acme/providers/oauth.h"
#include "acme/providers/records.h"
#include "base/clock.h"

namespace quorvane::acme::providers {

// One endpoint of a service catalogue.
struct CatalogEntry {
  std::string Type, Region, Interface, URL, TenantID;
};

struct IdentityToken {
  std::string Value;
  base::Time Expires{};
  // The answer named no expiry: the token serves one call of the provider.
  bool Once = false;
  std::vector<CatalogEntry> Catalog;
};

// Longer tokens are refused: no identity service issues them, and each
// would travel in every request.
inline constexpr std::size_t kMaxTokenBytes = 64u << 10;

// Keeps the token of one provider object: fetched at its first call,
// fetched again a minute before it expires, and once more after a 401.
class TokenKeeper {
 public:
  using Fetch = std::function<Result<IdentityToken>(const base::Context&)>;
  // How a token goes into the provider's requests.
  using Apply = std::function<void(API&, const IdentityToken&)>;
  TokenKeeper(const API& api, const base::Clock& clock, Fetch fetch, Apply apply)
      : api_(api), clock_(clock), fetch_(std::move(fetch)), apply_(std::move(apply)) {}

  // Runs op with an API that carries a good token. When op fails on HTTP
  // 401, a new token is fetched and op runs once more; a second refusal is
  // op's error.
  Result<void> Run(const base::Context& ctx,
                   const std::function<Result<void>(const API&, const IdentityToken&)>& op);

 private:
  Result<IdentityToken> Token(const base::Context& ctx, bool renew);

  const API& api_;
  const base::Clock& clock_;
  Fetch fetch_;
  Apply apply_;
  std::mutex mu_;
  IdentityToken token_;
};

// A REST provider whose bearer token comes from an identity service, kept
// by a TokenKeeper: subclasses sign in and make one change with it.
class BearerRESTProvider : public RESTProvider {
 public:
  BearerRESTProvider(std::string base, RESTSettings settings, const base::Clock& clock);
  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) final { return Run(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) final { return Run(ctx, ch, false); }

 protected:
  // A new token; called with the keeper's lock held.
  virtual Result<IdentityToken> SignIn(const base::Context& ctx) = 0;
  // Adds (add) or removes ch's value, with api carrying the token.
  virtual Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) = 0;

  const base::Clock& clock_;

 private:
  Result<void> Run(const base::Context& ctx, const DNSChallenge& ch, bool add);

  TokenKeeper keeper_;
};

// A bearer token of an OAuth 2.0 grant as an identity token.
IdentityToken FromGrant(const TokenGrant& grant);

enum class KeystoneVersion { V2, V3 };

// What a Keystone token request says of the user and the scope. Version 3
// takes a password with the user by id or by name (with the user's
// domain), or an application credential by id or by name with the user;
// version 2.0 takes a password, or an API key where the cloud has them.
struct KeystoneCredential {
  std::string URL;  // the identity endpoint (".../v3", ".../v2.0") or its tokens URL
  KeystoneVersion Version = KeystoneVersion::V3;
  std::string UserName, UserID, UserDomainName, UserDomainID, Password;
  std::string AppCredentialID, AppCredentialName, AppCredentialSecret;
  std::string ProjectID, ProjectName, ProjectDomainName, ProjectDomainID;
  std::string APIKey;
};

// The version an identity endpoint speaks by its path: ".../v2.0" is 2.0,
// everything else 3.
KeystoneVersion KeystoneVersionOf(std::string_view url);
// The tokens URL of an identity endpoint.
std::string KeystoneTokensURL(std::string_view url, KeystoneVersion version);

// Requests a token (step "get token"): version 3 reads it from
// X-Subject-Token and the expiry and catalogue from the body, version 2.0
// all from the body.
Result<IdentityToken> KeystoneToken(const base::Context& ctx, const API& api, const KeystoneCredential& cred);

// The URL of the catalogue's endpoint of type in region (any region when
// empty) at interface. It must be an https URL, or http when the identity
// endpoint itself is http (tests, private clouds): the token goes to it.
// Errors ("find DNS endpoint") name the type, region and interface.
Result<std::string> CatalogURL(const API& api, const IdentityToken& token, std::string_view type,
                               std::string_view region, std::string_view interface,
                               std::string_view identity_url);

// An OpenStack Designate v2 API (or one of its shape) at Base, ending in
// "/v2". ZoneFilter is added to zone searches ("type=public"); PinnedZone
// is a zone the user named, used instead of a search.
struct DesignateAPI {
  std::string Base;
  std::string ZoneFilter;
  std::string PinnedZone;
};
// The zone of fqdn by exact-name searches, longest first.
Result<ZoneRef> DesignateZone(const base::Context& ctx, const API& api, const DesignateAPI& d, std::string_view fqdn);
// Adds value to the TXT record set at fqdn, or removes it, keeping the
// set's other values; the set is created with its first value and deleted
// with its last.
Result<void> DesignateTXT(const base::Context& ctx, const API& api, const DesignateAPI& d, const ZoneRef& zone,
                          std::string_view fqdn, std::string_view value, int ttl, SetChange change);

// Signs in at Keystone and changes TXT values at a DNS API: the one Fixed
// names, else the catalogue's public endpoint of Type in Region.
class KeystoneProvider final : public DNSProvider {
 public:
  // Adds (add) or removes ch's value at the API at dns.
  using ChangeFn = std::function<Result<void>(const base::Context& ctx, const API& api, const std::string& dns,
                                              const DNSChallenge& ch, bool add, int ttl, PropagationTiming timing)>;
  struct Config {
    KeystoneCredential Cred;
    std::string Type = "dns", Region, Fixed;
    ChangeFn Change;
  };
  KeystoneProvider(Config c, RESTSettings settings, const base::Clock& clock);
  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, false); }
  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, bool add);

  Config c_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
  TokenKeeper keeper_;
};

// Designate v2 record sets at dns (the service root or its "/v2"), zones
// searched with filter or pinned.
KeystoneProvider::ChangeFn DesignateChange(std::string filter, std::string pinned);
// One record per value, with the record calls calls gives for dns.
KeystoneProvider::ChangeFn PlainRecordsChange(std::function<PlainRecordsAPI(const std::string& dns)> calls);

// The X-Auth-Token header Keystone's services take.
void SetAuthToken(API& api, const IdentityToken& token);

}  // namespace quorvane::acme::providers
