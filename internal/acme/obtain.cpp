#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <utility>

#include "acme/client_internal.h"
#include "acme/dns_lookup.h"
#include "acme/http_challenge_server.h"
#include "acme/obtain_internal.h"
#include "base/duration.h"
#include "base/strings.h"
#include "base/wake.h"
#include "i18n/message.h"
#include "localca/keys.h"
#include "resolvers/resolvers.h"

namespace quorvane::acme {
namespace {

// Suffixes (with their trailing dot) under which a service's delegated
// domain validation places its CNAME targets, and the service's name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> dcvTargets{
    std::pair{std::string_view("dcv.cloudflare.com."), std::string_view("Cloudflare")}};

const base::Clock& ClockOf(const Options& options) {
  return options.Clock != nullptr ? *options.Clock : base::RealClock::Get();
}

// The resolvers of an order's DNS questions: the order's own, else the
// client's. Empty: /etc/resolv.conf.
std::vector<std::string> orderResolvers(const Request& request, const Options& options) {
  std::vector<std::string> chosen = resolvers::Normalize(request.Resolvers);
  return chosen.empty() ? options.DefaultResolvers : chosen;
}

// HTTP-01 through a solver object: the caller's, or a listener of the order's own.
class httpSolverAdapter final : public challengeSolver {
 public:
  explicit httpSolverAdapter(HTTPSolver& solver) : solver_(solver) {}
  explicit httpSolverAdapter(std::unique_ptr<HTTPChallengeServer> own) : solver_(*own), own_(std::move(own)) {}

  std::string_view Type() const override { return kHTTP01; }
  Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override {
    return solver_.Present(ctx, domain, token, key_auth);
  }
  void CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
               std::string_view key_auth) override {
    (void)solver_.CleanUp(ctx, domain, token, key_auth);
  }

 private:
  HTTPSolver& solver_;
  std::unique_ptr<HTTPChallengeServer> own_;
};

// DNS-01 through a provider, with the propagation check before the CA looks.
class dnsSolver final : public challengeSolver {
 public:
  dnsSolver(std::unique_ptr<DNSProvider> provider, DNSLookup lookup, bool chosen_resolvers, const base::Clock& clock)
      : provider_(std::move(provider)), lookup_(std::move(lookup)), chosen_(chosen_resolvers), clock_(clock) {}

  std::string_view Type() const override { return kDNS01; }
  std::chrono::nanoseconds Sequence() const override { return provider_->Timing().Sequence; }

  Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override {
    auto step = [&](Error e) { return i18n::Wrap(std::move(e), "err.acme.present_dns", domain); };
    auto fqdn = lookup_.EffectiveChallengeName(ctx, domain);
    if (!fqdn) return step(std::move(fqdn).error());
    DNSChallenge ch{.Domain = std::string(domain), .Token = std::string(token), .KeyAuth = std::string(key_auth),
                    .FQDN = std::move(*fqdn), .Value = DNS01Value(key_auth), .DNS = &lookup_};
    if (auto r = provider_->Present(ctx, ch); !r) return step(std::move(r).error());
    records_.push_back(std::move(ch));
    return Ok();
  }

  Result<void> Ready(const base::Context& ctx) override {
    for (const auto& rec : records_) QV_RETURN_IF_ERROR(WaitVisible(ctx, rec));
    return Ok();
  }

  void CleanUp(const base::Context& ctx, std::string_view, std::string_view token, std::string_view) override {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.Token == token; });
    if (it == records_.end()) return;
    (void)provider_->CleanUp(ctx, *it);
    records_.erase(it);
  }

 private:
  // The servers that must show the record: the chosen resolvers; without
  // any, the zone's own name servers (the default resolvers when those
  // cannot be found).
  std::vector<std::string> CheckServers(const base::Context& ctx, const DNSChallenge& rec) const {
    if (chosen_) return lookup_.Servers();
    if (auto zone = lookup_.FindZone(ctx, rec.FQDN)) {
      if (auto ns = lookup_.Nameservers(ctx, *zone)) return *ns;
    }
    return lookup_.Servers();
  }

  Result<void> WaitVisible(const base::Context& ctx, const DNSChallenge& rec) const {
    PropagationTiming timing = provider_->Timing();
    base::Time deadline = clock_.Now() + timing.Timeout;
    std::vector<std::string> servers = CheckServers(ctx, rec);
    while (true) {
      std::string missing_at;
      std::string why;
      for (const auto& server : servers) {
        auto txt = lookup_.TXTAt(ctx, server, rec.FQDN);
        if (txt && std::find(txt->begin(), txt->end(), rec.Value) != txt->end()) continue;
        missing_at = server;
        why = txt ? i18n::MsgArg("err.acme.dns_value_missing") : txt.error().Message();
        break;
      }
      if (missing_at.empty()) return Ok();
      if (clock_.Now() >= deadline) {
        return i18n::E("err.acme.dns_not_visible", rec.FQDN, missing_at, base::FormatDuration(timing.Timeout), why);
      }
      if (!base::Pause(ctx, clock_, timing.Interval)) return *ctx.Err();
    }
  }

  std::unique_ptr<DNSProvider> provider_;
  DNSLookup lookup_;
  bool chosen_;
  const base::Clock& clock_;
  std::vector<DNSChallenge> records_;
};

// Whether a failed new order may be down to what an earlier order learned
// of the CA: the account is refused or unknown, or the answer was no error
// document of the CA at all (the endpoint moved).
bool staleSession(const Error& err) {
  return err.Is(ErrAccountDoesNotExist) || err.Is(ErrUnauthorized) || !err.Is(ErrProblem);
}

// The account for the key: the stored key's own, else a new one.
Result<void> registerAccount(const base::Context& ctx, Client& client, bool stored, const Request& request) {
  if (stored && client.LookupAccount(ctx)) return Ok();
  QV_RETURN_IF_ERROR(ctx.Check());
  return client.RegisterAccount(ctx, request.Email, request.EABKID, request.EABHMAC.View());
}

Result<Certificate> obtain(const base::Context& ctx, const Request& request, const Options& options) {
  QV_RETURN_IF_ERROR(ctx.Check());
  QV_ASSIGN_OR_RETURN(accountKeyResult account, accountKey(request.AccountKeyPEM));

  std::shared_ptr<Transport> transport = options.TransportForTest;
  if (!transport) {
    auto t = SharedHTTPTransport(options.CAFile);
    if (!t) return i18n::Wrap(std::move(t).error(), "err.acme.client");
    transport = std::move(*t);
  }
  Client client(*transport, ClockOf(options), options.Poll);
  client.SetKey(account.Material->Signer);
  std::string directory = request.CADirURL.empty() ? std::string(kLetsEncryptProduction) : request.CADirURL;
  if (auto d = client.Discover(ctx, directory); !d) return i18n::Wrap(std::move(d).error(), "err.acme.client");

  QV_ASSIGN_OR_RETURN(std::unique_ptr<challengeSolver> solver, setChallenge(request, options));
  // A stored key's account found by an earlier order is not looked up again;
  // orders with the same key that start together look it up once.
  bool known = account.Stored && client.UseKnownAccount();
  if (!known) {
    std::unique_lock<std::mutex> flight = account.Stored ? client.AccountFlight() : std::unique_lock<std::mutex>();
    known = account.Stored && client.UseKnownAccount();
    if (!known) {
      if (auto r = registerAccount(ctx, client, account.Stored, request); !r) {
        return i18n::Wrap(std::move(r).error(), "err.acme.register");
      }
    }
  }
  if (request.OnAccount) request.OnAccount(account.Material->PEM);
  auto order = client.NewOrder(ctx, request.Domains);
  if (!order && known && staleSession(order.error())) {
    // The CA no longer honours what an earlier order learned of it (a
    // deactivated account, moved endpoints): learn it anew, once.
    client.ForgetSession();
    if (auto d = client.Discover(ctx, directory); !d) return i18n::Wrap(std::move(d).error(), "err.acme.client");
    if (auto r = registerAccount(ctx, client, true, request); !r) {
      return i18n::Wrap(std::move(r).error(), "err.acme.register");
    }
    order = client.NewOrder(ctx, request.Domains);
  }
  auto cert = order ? RunOrder(ctx, client, request, *solver, std::move(*order)) : Result<Certificate>(order.error());
  if (!cert) return obtainError(ctx, std::move(cert).error(), request, DNSLookups(orderResolvers(request, options)));
  cert->AccountKeyPEM = base::Secret(std::string(account.Material->PEM.View()));
  return cert;
}

// Whether the authorisation answers one of the requested names: its DNS
// identifier, or "*." before it when it is a wildcard's (RFC 8555 7.1.3).
bool requestedName(const Authorization& authz, const std::vector<std::string>& domains) {
  if (authz.IdentifierType != "dns" || authz.Identifier.empty()) return false;
  std::string name = authz.Wildcard ? "*." + authz.Identifier : authz.Identifier;
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return base::EqualFoldASCII(base::TrimSpace(d), name); });
}

// One authorisation the order has to solve.
struct openChallenge {
  std::string AuthzURL, Domain, ChallengeURL, Token, KeyAuth;
  bool Presented = false;
};

}  // namespace

Result<std::unique_ptr<challengeSolver>> setChallenge(const Request& request, const Options& options) {
  const std::string& type = request.ChallengeType;
  if (type == kHTTP01) {
    if (request.HTTPProvider != nullptr) return std::make_unique<httpSolverAdapter>(*request.HTTPProvider);
    return std::make_unique<httpSolverAdapter>(std::make_unique<HTTPChallengeServer>(
        request.HTTPIface, request.HTTPPort.empty() ? std::string("80") : request.HTTPPort));
  }
  if (type == kTLSALPN01) {
    return NewTLSALPNSolver(request.TLSIface, request.TLSPort.empty() ? std::string("443") : request.TLSPort);
  }
  if (type == kDNS01) {
    if (request.DNSProvider.empty()) return i18n::E("err.acme.no_provider");
    const DNSProviderRegistry& registry = options.DNSProviders ? *options.DNSProviders : DefaultDNSProviders();
    auto provider = registry.New(request.DNSProvider, request.DNSEnv, options.Env ? options.Env : ProcessEnv());
    if (!provider) return i18n::Wrap(std::move(provider).error(), "err.acme.dns_provider", request.DNSProvider);
    bool has_chosen = !resolvers::Normalize(request.Resolvers).empty();
    return std::make_unique<dnsSolver>(std::move(*provider), DNSLookup(orderResolvers(request, options)), has_chosen,
                                       ClockOf(options));
  }
  return i18n::E("err.acme.challenge", type);
}

Result<Certificate> RunOrder(const base::Context& ctx, Client& client, const Request& request,
                             challengeSolver& solver, Order order) {
  if (order.Status == "invalid") {
    Error invalid = order.Error ? InvalidOrderError(order.Error) : i18n::E("err.acme.order_is", base::Quote("invalid"));
    return i18n::Wrap(std::move(invalid), "err.acme.new_order");
  }

  std::vector<openChallenge> open;
  for (const auto& url : order.Authorizations) {
    QV_ASSIGN_OR_RETURN(Authorization authz, client.FetchAuthorization(ctx, url));
    // The solvers write files and DNS records for these names: a CA must not
    // bring names in that were not asked for.
    if (!requestedName(authz, request.Domains)) {
      return i18n::E(authz.Wildcard ? "err.acme.foreign_wildcard" : "err.acme.foreign_authorization",
                     base::Quote(CleanText(authz.Identifier)));
    }
    if (authz.Status == "valid") continue;
    if (authz.Status != "pending") {
      return i18n::E("err.acme.authorization_is", authz.Identifier, base::Quote(CleanText(authz.Status)));
    }
    auto ch = std::find_if(authz.Challenges.begin(), authz.Challenges.end(),
                           [&](const Challenge& c) { return c.Type == solver.Type(); });
    if (ch == authz.Challenges.end()) {
      return i18n::E("err.acme.challenge_not_offered", solver.Type(), authz.Identifier);
    }
    open.push_back({.AuthzURL = url, .Domain = authz.Identifier, .ChallengeURL = ch->URL, .Token = ch->Token,
                    .KeyAuth = client.Signer().KeyAuthorization(ch->Token), .Presented = false});
  }

  // Clean-up also runs when the order was canceled, so nothing stays behind.
  base::Context cleanup_ctx = base::WithoutCancel(ctx);
  // Solves the challenges of batch together: present all, wait until they
  // show, let the CA validate, clean up what was presented.
  auto solve = [&](std::span<openChallenge> batch) -> Result<void> {
    auto validate = [&]() -> Result<void> {
      for (auto& c : batch) {
        QV_RETURN_IF_ERROR(solver.Present(ctx, c.Domain, c.Token, c.KeyAuth));
        c.Presented = true;
      }
      QV_RETURN_IF_ERROR(solver.Ready(ctx));
      std::optional<HTTPResponse> first;
      for (const auto& c : batch) {
        QV_ASSIGN_OR_RETURN(HTTPResponse accepted, client.AcceptChallenge(ctx, c.ChallengeURL));
        if (!first) first = std::move(accepted);
      }
      // Only the first poll waits: by then the CA has had time for the others too.
      for (const auto& c : batch) {
        QV_RETURN_IF_ERROR(client.WaitAuthorization(ctx, c.AuthzURL, &c == &batch.front() ? &*first : nullptr));
      }
      return Ok();
    };
    auto validated = validate();
    for (const auto& c : batch) {
      if (c.Presented) solver.CleanUp(cleanup_ctx, c.Domain, c.Token, c.KeyAuth);
    }
    return validated;
  };
  const std::chrono::nanoseconds sequence = solver.Sequence();
  if (sequence <= std::chrono::nanoseconds::zero()) {
    if (!open.empty()) QV_RETURN_IF_ERROR(solve(open));
  } else {
    // A provider that keeps one value per name would overwrite the value of
    // an apex when its wildcard is presented: one name at a time, each
    // record removed before the next is written.
    for (std::size_t i = 0; i < open.size(); i++) {
      if (i > 0 && !base::Pause(ctx, client.Clock(), sequence)) return *ctx.Err();
      QV_RETURN_IF_ERROR(solve(std::span(open).subspan(i, 1)));
    }
  }

  if (order.Status != "pending" && order.Status != "ready") {
    return i18n::E("err.acme.order_not_ready", base::Quote(CleanText(order.Status)));
  }

  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, localca::GenerateKey(keyType(request.KeyType)));
  QV_ASSIGN_OR_RETURN(std::string csr, MakeCSR(*key, request.Domains));
  QV_ASSIGN_OR_RETURN(Order issued, client.Finalize(ctx, order, csr));
  QV_ASSIGN_OR_RETURN(std::string pem, client.DownloadCertificate(ctx, issued.Certificate));
  auto chain = SplitCertificateChain(pem, *key);
  if (!chain) return i18n::Wrap(std::move(chain).error(), "err.acme.download_certificate");
  QV_ASSIGN_OR_RETURN(base::Secret key_pem, localca::EncodeKey(*key));

  Certificate out;
  out.Domain = request.Domains.front();
  out.CertificatePEM = std::move(chain->CertificatePEM);
  out.PrivateKeyPEM = std::move(key_pem);
  out.IssuerPEM = std::move(chain->IssuerPEM);
  out.CertURL = issued.Certificate;
  return out;
}

cnameLookups DNSLookups(const std::vector<std::string>& servers) {
  auto lookup = std::make_shared<DNSLookup>(servers);
  return {
      .EffectiveName = [lookup](const base::Context& ctx, std::string_view domain) {
        return lookup->EffectiveChallengeName(ctx, domain);
      },
      .Zone = [lookup](const base::Context& ctx, std::string_view fqdn) { return lookup->FindZone(ctx, fqdn); },
  };
}

std::optional<challengeCNAME> foreignChallengeCNAME(const base::Context& ctx, const std::vector<std::string>& names,
                                                    const cnameLookups& lookups) {
  auto drop_dot = [](std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = base::ToLowerASCII(base::TrimSpace(raw));
    if (name.starts_with("*.")) name.erase(0, 2);
    if (name.empty() || !seen.insert(name).second) continue;
    std::string fqdn = name.back() == '.' ? name : name + ".";
    std::string challenge = "_acme-challenge." + fqdn;
    auto target = lookups.EffectiveName(ctx, name);
    if (!target || base::EqualFoldASCII(*target, challenge)) continue;
    auto zone = lookups.Zone(ctx, fqdn);
    if (!zone) continue;
    auto target_zone = lookups.Zone(ctx, *target);
    if (!target_zone || base::EqualFoldASCII(*zone, *target_zone)) continue;
    challengeCNAME found{.Name = drop_dot(challenge), .Target = drop_dot(*target), .Zone = drop_dot(*target_zone),
                         .Owner = {}};
    std::string lower_target = FQDN(*target);
    for (auto [suffix, owner] : dcvTargets) {
      if (lower_target.ends_with("." + std::string(suffix))) found.Owner = std::string(owner);
    }
    return found;
  }
  return std::nullopt;
}

Error obtainError(const base::Context& ctx, Error cause, const Request& request, const cnameLookups& lookups) {
  if (request.ChallengeType == kDNS01) {
    if (auto c = foreignChallengeCNAME(ctx, request.Domains, lookups)) {
      if (!c->Owner.empty()) {
        return i18n::Wrap(std::move(cause), "err.acme.obtain_cname_dcv", c->Name, c->Target, c->Zone, c->Owner);
      }
      return i18n::Wrap(std::move(cause), "err.acme.obtain_cname", c->Name, c->Target, c->Zone);
    }
  }
  return i18n::Wrap(std::move(cause), "err.acme.obtain");
}

Result<Certificate> Obtain(const base::Context& ctx, const Request& request, const Options& options) {
  if (request.Domains.empty()) return i18n::E("err.acme.no_domain");
  if (std::string name = Discontinued(request.CADirURL); !name.empty()) return i18n::E("err.acme.discontinued", name);
  return obtain(ctx, request, options);
}

Result<void> CheckDNSProvider(std::string_view code, const std::map<std::string, std::string>& values,
                              const Options& options) {
  std::map<std::string, std::string> trimmed;
  for (const auto& [name, value] : values) {
    std::string_view v = base::TrimSpace(value);
    if (!v.empty()) trimmed.emplace(name, std::string(v));
  }
  const DNSProviderRegistry& registry = options.DNSProviders ? *options.DNSProviders : DefaultDNSProviders();
  QV_ASSIGN_OR_RETURN(auto provider, registry.New(code, trimmed, options.Env ? options.Env : ProcessEnv()));
  (void)provider;
  return Ok();
}

}  // namespace quorvane::acme
